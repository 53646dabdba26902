#include "engine/run_view_model.h"

#include "model/json_decode.h"

#include <algorithm>

namespace velto {

namespace {

const char *const kRowIds[] = {"Step1", "Step2", "Step3"};
const char *const kRowNames[] = {"Pre-flight Health Check", "AI Workloads", "Stress Testing"};

std::optional<double> numberAt(const Json &data, const char *key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

using json_decode::textAt;

std::string resultKey(const std::string &testId, const std::string &node) {
    std::string key;
    key.reserve(testId.size() + node.size() + 1);
    key += testId;
    key += '\0';
    key += node;
    return key;
}

std::chrono::milliseconds between(const QDateTime &from, const QDateTime &to) {
    return std::chrono::milliseconds(from.msecsTo(to));
}

}  // namespace

std::string timelineRowFor(const std::string &stepId) {
    if (stepId == "R1" || stepId == "Step1") return "Step1";
    if (stepId == "R2" || stepId == "R3" || stepId == "Step2") return "Step2";
    if (stepId == "R4" || stepId == "R5" || stepId == "Step3") return "Step3";
    return {};
}

bool closesTimelineRow(const std::string &stepId) {
    return stepId == "R1" || stepId == "R3" || stepId == "R5" || stepId == "Step1" ||
           stepId == "Step2" || stepId == "Step3";
}

RunViewModel::RunViewModel(Clock clock) : _clock(std::move(clock)) { resetTimeline(); }

QDateTime RunViewModel::now() const {
    return _clock ? _clock() : QDateTime::currentDateTime();
}

void RunViewModel::resetTimeline() {
    _timelineSteps.clear();
    for (int i = 0; i < 3; ++i)
        _timelineSteps.push_back(TimelineStep{kRowIds[i], kRowNames[i], "pending", "", {}, {}});
}

void RunViewModel::reset() {
    _status = "ACTIVE";
    _progress = _throughput = _tflops = _networkBandwidth = 0.0;
    _liveIssues.clear();
    _liveIssueIndex.clear();
    _testResults.clear();
    _testResultIndex.clear();
    _tombstones = 0;
    _liveResults = 0;
    _runStartedAt = now();
    _elapsed = std::chrono::milliseconds(0);
    _issues.clear();
    _issuesMirrorLive = true;
    _isFetchingSuggestions = false;
    _completion.reset();
    resetTimeline();
}

ResolutionIssue RunViewModel::issueFrom(const Json &entry,
                                        const std::optional<std::string> &fallbackTestId) {
    std::string testId = textAt(entry, "test_id").value_or(fallbackTestId.value_or("unknown-test"));
    std::string node = textAt(entry, "node").value_or("unknown-node");
    std::string error = textAt(entry, "error").value_or(testId + " failed on " + node);
    ResolutionIssue issue;
    issue.id = "ISS-" + testId + "-" + node;
    issue.category = "validation";
    issue.error = std::move(error);
    issue.nodes = {std::move(node)};
    return issue;
}

RunViewModel::ApplyResult RunViewModel::apply(const ValidationEvent &event) {
    ApplyResult result;
    const Json &data = event.data;

    if (event.type == "validation_complete") {
        // Its progress and metrics are the run's final values and are applied when the stream
        // ends; applying them here first would let a failed run's lower final progress replace
        // the higher one already shown.
        _completion = event;
        result.changes |= completionReceived;
        return result;
    }

    if (auto p = numberAt(data, "progress")) {
        _progress = std::clamp(*p, 0.0, 1.0);
        result.changes |= progressChanged;
    }
    if (auto v = numberAt(data, "throughput")) {
        _throughput = *v;
        result.changes |= metricsChanged;
    }
    if (auto v = numberAt(data, "tflops")) {
        _tflops = *v;
        result.changes |= metricsChanged;
    }
    if (auto v = numberAt(data, "networkBandwidth")) {
        _networkBandwidth = *v;
        result.changes |= metricsChanged;
    }

    const std::string rowId = event.step ? timelineRowFor(*event.step) : std::string();
    if (!rowId.empty()) {
        auto row = std::find_if(_timelineSteps.begin(), _timelineSteps.end(),
                                [&](const TimelineStep &s) { return s.id == rowId; });
        if (row != _timelineSteps.end()) {
            if (event.type == "step_start") {
                if (row->status != "running") {
                    row->status = "running";
                    row->message = event.message;
                    row->startTime = now();
                    row->elapsed.reset();
                    result.changes |= timelineChanged;
                }
            } else if (event.type == "step_result" && closesTimelineRow(*event.step)) {
                row->status = event.status.value_or("pass");
                row->message = event.message;
                if (row->startTime) row->elapsed = between(*row->startTime, now());
                result.changes |= timelineChanged;
            }
        }
    }

    if (event.type == "test_result") recordTestResult(event, result);
    return result;
}

void RunViewModel::recordTestResult(const ValidationEvent &event, ApplyResult &result) {
    const Json &data = event.data;
    std::string status = textAt(data, "status").value_or("");
    std::string testId = textAt(data, "test_id").value_or(event.testId.value_or("unknown-test"));
    std::string node = textAt(data, "node").value_or("unknown-node");
    Json metrics = Json::object();
    if (data.is_object()) {
        auto it = data.find("metrics");
        if (it != data.end() && it->is_object()) metrics = *it;
    }
    std::string raw = textAt(data, "raw_output").value_or("");

    // Replace-and-move: the earlier entry of the same test and node (at most one, since the
    // index keeps them unique) becomes a tombstone; the new entry goes to the end.
    std::string key = resultKey(testId, node);
    auto found = _testResultIndex.find(key);
    if (found != _testResultIndex.end()) {
        _testResults[found->second] = Json();  // tombstone
        ++_tombstones;
        --_liveResults;
    }
    Json entry = Json::object();
    entry["test_id"] = testId;
    entry["node"] = node;
    entry["status"] = status;
    entry["metrics"] = std::move(metrics);
    entry["raw_output"] = std::move(raw);
    _testResults.push_back(std::move(entry));
    _testResultIndex[std::move(key)] = _testResults.size() - 1;
    ++_liveResults;
    if (_tombstones > 64 && _tombstones > _liveResults) compactTestResults();
    result.changes |= testResultsChanged;

    if (status == "FAILED" || status == "ERROR") {
        ResolutionIssue issue;
        issue.id = "ISS-" + testId + "-" + node;
        issue.category = "validation";
        issue.error = textAt(data, "error").value_or(testId + " failed on " + node);
        issue.nodes = {node};
        putLiveIssue(std::move(issue));
        result.changes |= issuesChanged;
        if (!_isFetchingSuggestions) result.startSuggestions = true;
    }
}

void RunViewModel::putLiveIssue(ResolutionIssue issue) {
    if (!_issuesMirrorLive) {
        // The issue list was replaced from outside (suggestions, completion): it becomes the
        // live issues again, which carry no suggestions.
        _issues = _liveIssues;
        _issuesMirrorLive = true;
    }
    auto found = _liveIssueIndex.find(issue.id);
    if (found != _liveIssueIndex.end()) {
        _liveIssues[found->second] = issue;
        _issues[found->second] = std::move(issue);
    } else {
        _liveIssueIndex.emplace(issue.id, _liveIssues.size());
        _liveIssues.push_back(issue);
        _issues.push_back(std::move(issue));
    }
}

void RunViewModel::compactTestResults() const {
    if (_tombstones == 0) return;
    std::vector<Json> kept;
    kept.reserve(_testResults.size() - _tombstones);
    for (auto &entry : _testResults)
        if (!entry.is_null()) kept.push_back(std::move(entry));
    _testResults = std::move(kept);
    _testResultIndex.clear();
    _testResultIndex.reserve(_testResults.size());
    for (std::size_t i = 0; i < _testResults.size(); ++i)
        _testResultIndex.emplace(resultKey(_testResults[i]["test_id"].get<std::string>(),
                                           _testResults[i]["node"].get<std::string>()),
                                 i);
    _tombstones = 0;
}

const std::vector<Json> &RunViewModel::testResults() const {
    compactTestResults();
    return _testResults;
}

void RunViewModel::setIssues(std::vector<ResolutionIssue> issues) {
    _issues = std::move(issues);
    _issuesMirrorLive = false;
}

RunEnd RunViewModel::finishStream() {
    RunEnd end;
    if (!_completion) {
        end.outcome = RunOutcome::noCompletion;
        end.logLine = "No completion event (" + std::to_string(_issues.size()) + " live issues)";
        end.startSuggestions = !_issues.empty();
        return end;
    }
    const Json &data = _completion->data;
    std::vector<ResolutionIssue> finalIssues;
    if (data.is_object()) {
        auto it = data.find("issues");
        if (it != data.end() && it->is_array())
            for (const auto &entry : *it)
                if (entry.is_object()) finalIssues.push_back(issueFrom(entry));
    }
    const double finalProgress = numberAt(data, "progress").value_or(_progress);
    _throughput = numberAt(data, "throughput").value_or(_throughput);
    _tflops = numberAt(data, "tflops").value_or(_tflops);
    _networkBandwidth = numberAt(data, "networkBandwidth").value_or(_networkBandwidth);

    if (_completion->status && *_completion->status == "pass") {
        end.outcome = RunOutcome::passed;
        _issues.clear();
        _issuesMirrorLive = false;
        _shouldShowSupportPrompt = false;
        _progress = finalProgress;
        return end;
    }
    end.outcome = RunOutcome::failed;
    end.startSuggestions = true;
    end.logLine = "[suggestions] Normal completion path: " + std::to_string(finalIssues.size()) +
                  " issues, calling _fetchSuggestions";
    _issues = std::move(finalIssues);
    _issuesMirrorLive = false;
    _progress = std::max(_progress, finalProgress);
    _round += 1;
    _shouldShowSupportPrompt = true;
    return end;
}

RunEnd RunViewModel::failStream(const std::string &errorText) {
    RunEnd end;
    end.outcome = RunOutcome::streamError;
    end.logLine = "Validation stream error (" + std::to_string(_issues.size()) +
                  " live issues): " + errorText;
    end.startSuggestions = !_issues.empty();
    return end;
}

void RunViewModel::tick() {
    if (_runStartedAt) _elapsed = between(*_runStartedAt, now());
}

void RunViewModel::stop() {
    resetTimeline();
    _runStartedAt.reset();
    _elapsed = std::chrono::milliseconds(0);
}

}  // namespace velto
