/*
 * Turns a run's validation events into what the dashboard shows: progress and metrics from the
 * event data, three timeline rows driven by step ids, test results, live issues, node addresses
 * and isolation findings. The expected order is reset() at a run's start, apply() for each event
 * in arrival order, then finishStream() or failStream() once the stream ends. A completion event
 * is only stored by apply() and is judged by finishStream(). Test results sit in a vector with
 * tombstones and a hash index, compacted lazily when read. The shown issue list mirrors the live
 * issues until setIssues() or a run's end replaces it; the next live issue restores the mirror.
 */
#include "engine/run_view_model.h"

#include <cstdio>
#include <string_view>

#include "model/event_readers.h"
#include "model/json_decode.h"

#include <algorithm>

namespace velto {

namespace {

// Parallel to kRowNames; resetTimeline reads three entries of each, so both arrays must keep three
// entries in the same order.
const char *const kRowIds[] = {"Step1", "Step2", "Step3"};
const char *const kRowNames[] = {"Pre-flight Health Check", "AI Workloads", "Stress Testing"};

// Gives nullopt for non-object data, an absent key or a non-number, so finishStream can keep the
// live value with value_or.
std::optional<double> numberAt(const Json &data, const char *key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// The index key of a test on a node; equal keys are told apart by the slots' own texts.
std::size_t resultHash(const std::string &testId, const std::string &node) {
    const std::size_t a = std::hash<std::string_view>{}(testId);
    const std::size_t b = std::hash<std::string_view>{}(node);
    // Mixes the two string hashes so that equal texts give equal keys. Different pairs may
    // collide; recordTestResult and the index tell them apart by comparing the slot's own test id
    // and node, so a collision only lengthens the equal_range scan.
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// msecsTo is negative when `to` lies before `from`, so a clock that goes back gives a negative
// duration.
std::chrono::milliseconds between(const QDateTime &from, const QDateTime &to) {
    return std::chrono::milliseconds(from.msecsTo(to));
}

}  // namespace

// Both raw step ids and row ids map to rows: "R3" gives "Step2", "Step2" gives itself, and
// "inventory" gives "", which apply() takes as no row.
std::string timelineRowFor(const std::string &stepId) {
    if (stepId == "R1" || stepId == "Step1") return "Step1";
    if (stepId == "R2" || stepId == "R3" || stepId == "Step2") return "Step2";
    if (stepId == "R4" || stepId == "R5" || stepId == "Step3") return "Step3";
    return {};
}

// Only the last step of a row (R1, R3, R5) or the row id itself closes it. Results of R2 and R4
// leave the row running and can only record a first failure.
bool closesTimelineRow(const std::string &stepId) {
    return stepId == "R1" || stepId == "R3" || stepId == "R5" || stepId == "Step1" ||
           stepId == "Step2" || stepId == "Step3";
}

// Builds the pending rows at once, so timelineSteps() has three rows before the first reset().
RunViewModel::RunViewModel(Clock clock) : m_clock(std::move(clock)) { resetTimeline(); }

// An empty clock falls back to the wall clock; an injected one makes start and elapsed times
// predictable.
QDateTime RunViewModel::now() const {
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

void RunViewModel::resetTimeline() {
    m_timelineSteps.clear();
    // Fields in declaration order: id, name, "pending", empty message and isolation, no start or
    // elapsed, no failed message, no isolated nodes.
    for (int i = 0; i < 3; ++i)
        m_timelineSteps.push_back(TimelineStep{kRowIds[i], kRowNames[i], "pending", "", "", {}, {}, "", {}});
}

// The round, the used-round flag, the failed-round count and the support prompt are left as they
// are, so these carry across runs.
void RunViewModel::reset() {
    m_status = "ACTIVE";
    m_progress = m_throughput = m_tflops = m_networkBandwidth = 0.0;
    m_liveIssues.clear();
    m_liveIssueIndex.clear();
    m_testResults.clear();
    m_removed.clear();
    m_testResultIndex.clear();
    m_tombstones = 0;
    m_liveResults = 0;
    m_runStartedAt = now();
    m_elapsed = std::chrono::milliseconds(0);
    m_issues.clear();
    // Both lists are now empty and therefore equal, which is what the mirror flag promises
    // putLiveIssue.
    m_issuesMirrorLive = true;
    m_isFetchingSuggestions = false;
    m_completion.reset();
    m_nodeAddresses.clear();
    m_isolationLines.clear();
    m_isolationIssues.clear();
    resetTimeline();
}

std::string nodeKey(const std::string &id) {
    static const std::string kPrefix = "gpu-node-";
    // Only the prefix followed by 1 to 9 characters qualifies, which keeps stoull well inside its
    // range. "gpu-node-" alone and "gpu-node-0123456789" come back unchanged.
    if (id.size() <= kPrefix.size() || id.size() > kPrefix.size() + 9 || id.compare(0, kPrefix.size(), kPrefix) != 0)
        return id;
    for (std::size_t i = kPrefix.size(); i < id.size(); ++i)
        if (id[i] < '0' || id[i] > '9') return id;
    // Leading zeros drop through the number: "gpu-node-007" gives "gpu-node-7", and "gpu-node-0"
    // stays "gpu-node-0".
    return kPrefix + std::to_string(std::stoull(id.substr(kPrefix.size())));
}

std::optional<std::string> RunViewModel::addressOf(const std::string &nodeId) const {
    // The lookup canonicalises as well, so "gpu-node-04" finds an address announced for
    // "gpu-node-4".
    auto it = m_nodeAddresses.find(nodeKey(nodeId));
    if (it == m_nodeAddresses.end()) return std::nullopt;
    return it->second;
}

ResolutionIssue RunViewModel::issueFrom(const Json &entry,
                                        const std::optional<std::string> &fallbackTestId) {
    return issueFrom(TestResult::fromData(entry, fallbackTestId));
}

ResolutionIssue RunViewModel::issueFrom(const TestResult &result) {
    ResolutionIssue issue;
    // One id per test and node, so a repeated failure of the same pair replaces its card in
    // putLiveIssue instead of adding another.
    issue.id = "ISS-" + result.testId + "-" + result.node;
    issue.category = "validation";
    issue.error = result.failureText();
    issue.nodes = {result.node};
    return issue;
}

RunViewModel::ApplyResult RunViewModel::apply(const ValidationEvent &event) {
    ApplyResult result;
    const Json &data = event.data;

    if (event.type == EventType::validationComplete) {
        // Its progress and metrics are the run's final values and are applied when the stream
        // ends; applying them here first would let a failed run's lower final progress replace
        // the higher one already shown.
        m_completion = event;
        result.changes |= completionReceived;
        return result;
    }

    // Keys with non-number values are ignored. Progress is clamped to [0, 1], so 1.3 gives 1.0 and
    // -0.2 gives 0.0. The addresses are taken after the loop.
    if (data.is_object()) {
        // One pass over the data's keys (each appears once in a map).
        const Json *addresses = nullptr;
        for (const auto &[key, value] : data.get_ref<const Json::object_t &>()) {
            if (value.is_number()) {
                if (key == "progress") {
                    m_progress = std::clamp(value.get<double>(), 0.0, 1.0);
                    result.changes |= progressChanged;
                } else if (key == "throughput") {
                    m_throughput = value.get<double>();
                    result.changes |= metricsChanged;
                } else if (key == "tflops") {
                    m_tflops = value.get<double>();
                    result.changes |= metricsChanged;
                } else if (key == "networkBandwidth") {
                    m_networkBandwidth = value.get<double>();
                    result.changes |= metricsChanged;
                }
            } else if (value.is_object() && key == "addresses") {
                addresses = &value;
            }
        }
        if (addresses) {
            // Non-string and empty addresses are skipped, and a later address for the same
            // canonical node overwrites the earlier one. addressesChanged is set whenever the map
            // was present, even when it added nothing.
            for (auto it = addresses->begin(); it != addresses->end(); ++it)
                if (it.value().is_string() && !it.value().get_ref<const std::string &>().empty())
                    m_nodeAddresses[nodeKey(it.key())] = it.value().get<std::string>();
            result.changes |= addressesChanged;
        }
    }

    const std::string rowId = event.step ? timelineRowFor(*event.step) : std::string();
    if (!rowId.empty()) {
        auto row = std::find_if(m_timelineSteps.begin(), m_timelineSteps.end(),
                                [&](const TimelineStep &s) { return s.id == rowId; });
        if (row != m_timelineSteps.end()) {
            if (event.type == EventType::stepStart) {
                // A repeated start of a running row keeps its first start time. A row already
                // closed starts again with a new start time and no elapsed time.
                if (row->status != "running") {
                    row->status = "running";
                    row->message = event.message;
                    row->startTime = now();
                    row->elapsed.reset();
                    result.changes |= timelineChanged;
                }
            } else if (event.type == EventType::stepResult && closesTimelineRow(*event.step)) {
                // A missing status counts as a pass. Example: R2 fails with "X", storing
                // failedMessage "X"; R3 then passes, so Step2 closes as "fail" with message "X".
                row->status = event.status.value_or("pass");
                row->message = event.message;
                // A stage whose earlier step failed has failed, whatever its last step says.
                if (row->status == "pass" && !row->failedMessage.empty()) {
                    row->status = "fail";
                    row->message = row->failedMessage;
                }
                // A row closed without a start event gets no elapsed time.
                if (row->startTime) row->elapsed = between(*row->startTime, now());
                result.changes |= timelineChanged;
            } else if (event.type == EventType::stepResult && event.status == std::optional<std::string>("fail") &&
                       row->failedMessage.empty()) {
                row->failedMessage = event.message;
            }
        }
    }

    // Runs after the timeline update, so the same event can change both the timeline and the
    // results or isolation.
    if (event.type == EventType::testResult) recordTestResult(event, result);
    if (event.type == EventType::bisection) recordIsolation(event, result);
    return result;
}

void RunViewModel::recordIsolation(const ValidationEvent &event, ApplyResult &result) {
    const Json &data = event.data;
    // The data is read as one of four shapes, in this order: a forecast, a node named by halving,
    // a search round, or evidence. Any other data changes nothing. Only the forecast and round
    // shapes reach the row update at the end.
    if (!data.is_object()) return;
    const auto forecast = data.find("forecast");
    const std::optional<IsolationRound> round = isolationRoundOf(event);
    const auto evidence = data.find("evidence");
    const std::string step = event.step.value_or("");
    std::string text;
    // Whole values print without decimals (12.0 gives "12"), others with one decimal (3.47 gives
    // "3.5"), and a missing or non-number value gives "?".
    auto number = [](const Json &object, const char *key) {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_number()) return std::string("?");
        const double value = it->get<double>();
        char out[32];
        std::snprintf(out, sizeof out, value == static_cast<double>(static_cast<long long>(value)) ? "%.0f" : "%.1f", value);
        return std::string(out);
    };
    if (forecast != data.end() && forecast->is_object()) {
        // A failure between IPs takes a longer course, with figures of its own (none before they
        // were forecast).
        const std::string nodes = number(*forecast, "rounds") + " rounds, about " + number(*forecast, "minutes") + " min";
        const bool pairCourse = forecast->contains("pair_rounds");
        const std::string between = pairCourse ? number(*forecast, "pair_rounds") + " rounds, about " +
                                                     number(*forecast, "pair_minutes") + " min if the fault lies between IPs"
                                               : std::string();
        std::string expected = pairCourse ? nodes + "; " + between : nodes;
        const auto actual = data.find("actual");
        if (actual != data.end() && actual->is_object()) {
            // Against the course the search took.
            if (pairCourse) expected = actual->value("between", false) ? between : nodes;
            text = "Isolation: " + number(*actual, "rounds") + " rounds in " + number(*actual, "minutes") +
                   " min (forecast " + expected + ")";
            m_isolationLines.push_back(step + ": isolation took " + number(*actual, "rounds") + " rounds, " +
                                       number(*actual, "minutes") + " min, " + number(*actual, "group_runs") +
                                       " group runs, " + number(*actual, "node_minutes") + " node-minutes (forecast " +
                                       expected + ")");
        } else {
            text = "Isolation: forecast " + expected;
        }
    } else if (const auto isolated = halvingIsolatedNodeOf(event)) {
        // The halving search names one node per failing branch: the row lists them all, each
        // with its address when the run announced one.
        // The report's isolation findings: one line per node named.
        m_isolationLines.push_back(step + ": " + event.message);
        const std::string rowId = timelineRowFor(step);
        for (auto &row : m_timelineSteps) {
            if (row.id != rowId) continue;
            const std::string &node = *isolated;
            // A node named twice is listed once. The line is rebuilt from the whole list each
            // time, so addresses announced since the earlier naming show up.
            if (std::find(row.isolatedNodes.begin(), row.isolatedNodes.end(), node) == row.isolatedNodes.end())
                row.isolatedNodes.push_back(node);
            std::string named;
            for (const auto &id : row.isolatedNodes) {
                if (!named.empty()) named += ", ";
                named += id;
                if (const auto address = addressOf(id)) named += " (" + *address + ")";
            }
            const std::string line = (row.isolatedNodes.size() == 1 ? "Isolated failing IP: " : "Isolated failing IPs: ") + named;
            // The change flag is set only when the text really differs, so a repeated naming emits
            // no notification.
            if (row.isolation != line) {
                row.isolation = line;
                result.changes |= timelineChanged;
            }
        }
        return;
    } else if (round) {
        // Example: round 2 of a forecast of 5, not between IPs, gives "Isolation: round 2 of about
        // 5".
        text = "Isolation: round " + std::to_string(round->round) + " of about " + std::to_string(round->forecastRounds) +
               (round->between ? " (the fault lies between IPs)" : "");
    } else if (evidence != data.end() && evidence->is_string()) {
        // The report line is added before the pair and marginal checks, so evidence that names
        // neither still leaves a line, though no card.
        m_isolationLines.push_back(step + ": " + event.message + " (" + evidence->get<std::string>() + ")");
        // A pair or a marginal node has no failed result of its own to show it: a card of its own.
        ResolutionIssue issue;
        issue.category = "validation";
        issue.error = event.message + " (" + evidence->get<std::string>() + ")";
        const auto pair = data.find("isolated_pair");
        const auto marginal = data.find("marginal_node");
        if (pair != data.end() && pair->is_array() && pair->size() == 2 && (*pair)[0].is_string() &&
            (*pair)[1].is_string()) {
            issue.nodes = {(*pair)[0].get<std::string>(), (*pair)[1].get<std::string>()};
            // The step is part of the id, so the same pair found in two steps gives two cards,
            // while a repeat within one step replaces its card.
            issue.id = "ISS-" + step + ".pair-" + issue.nodes[0] + "-" + issue.nodes[1];
        } else if (marginal != data.end() && marginal->is_string()) {
            issue.nodes = {marginal->get<std::string>()};
            issue.id = "ISS-" + step + ".marginal-" + issue.nodes[0];
        } else {
            return;
        }
        m_isolationIssues.push_back(issue);
        putLiveIssue(std::move(issue));
        result.changes |= issuesChanged;
        return;
    } else {
        return;
    }
    // Shared by the forecast and round shapes; the flag is again set only when the row's text
    // changes.
    const std::string rowId = timelineRowFor(step);
    for (auto &row : m_timelineSteps)
        if (row.id == rowId && row.isolation != text) {
            row.isolation = text;
            result.changes |= timelineChanged;
        }
}

void RunViewModel::recordTestResult(const ValidationEvent &event, ApplyResult &result) {
    TestResult record = TestResult::of(event);

    // Replace-and-move: the earlier entry of the same test and node (at most one, since the
    // index keeps them unique) becomes a tombstone; the new entry goes to the end.
    const std::size_t hash = resultHash(record.testId, record.node);
    auto [first, last] = m_testResultIndex.equal_range(hash);
    auto found = std::find_if(first, last, [&](const auto &entry) {
        const TestResult &slot = m_testResults[entry.second];
        return slot.testId == record.testId && slot.node == record.node;
    });
    if (found != last) {
        m_removed[found->second] = true;  // tombstone
        ++m_tombstones;
        --m_liveResults;
    }
    // Read before the record is moved into the vector.
    const bool failed = record.failed();
    if (failed) putLiveIssue(issueFrom(record));
    m_testResults.push_back(std::move(record));
    m_removed.push_back(false);
    // Reusing the index entry keeps exactly one entry per test and node.
    if (found != last) found->second = m_testResults.size() - 1;
    else m_testResultIndex.emplace(hash, m_testResults.size() - 1);
    ++m_liveResults;
    // Compacts only past 64 tombstones and only when they outnumber the live entries; 65
    // tombstones with 60 live entries compacts. This keeps the cost per result constant on
    // average.
    if (m_tombstones > 64 && m_tombstones > m_liveResults) compactTestResults();
    // A compaction moves entries but keeps their order, so the new entry is still last. The
    // pointer becomes invalid at the next apply or read of testResults.
    result.testResult = &m_testResults.back();  // the live entry stays last through a compaction
    result.changes |= testResultsChanged;

    if (failed) {
        result.changes |= issuesChanged;
        // The caller is expected to set the fetching flag once it starts the poll; until then each
        // failure asks again.
        if (!m_isFetchingSuggestions) result.startSuggestions = true;
    }
}

void RunViewModel::putLiveIssue(ResolutionIssue issue) {
    // Indexes in m_liveIssueIndex point into both lists. This holds because m_issues is made a
    // copy of m_liveIssues before it is written in step with it.
    if (!m_issuesMirrorLive) {
        // The issue list was replaced from outside (suggestions, completion): it becomes the
        // live issues again, which carry no suggestions.
        m_issues = m_liveIssues;
        m_issuesMirrorLive = true;
    }
    auto found = m_liveIssueIndex.find(issue.id);
    if (found != m_liveIssueIndex.end()) {
        m_liveIssues[found->second] = issue;
        m_issues[found->second] = std::move(issue);
    } else {
        m_liveIssueIndex.emplace(issue.id, m_liveIssues.size());
        m_liveIssues.push_back(issue);
        m_issues.push_back(std::move(issue));
    }
}

// Const so that testResults() can compact, which is why the storage fields are mutable. The index
// is rebuilt from scratch because every slot number may have shifted.
void RunViewModel::compactTestResults() const {
    if (m_tombstones == 0) return;
    std::vector<TestResult> kept;
    kept.reserve(m_testResults.size() - m_tombstones);
    for (std::size_t i = 0; i < m_testResults.size(); ++i)
        if (!m_removed[i]) kept.push_back(std::move(m_testResults[i]));
    m_testResults = std::move(kept);
    m_removed.assign(m_testResults.size(), false);
    m_testResultIndex.clear();
    m_testResultIndex.reserve(m_testResults.size());
    for (std::size_t i = 0; i < m_testResults.size(); ++i)
        m_testResultIndex.emplace(resultHash(m_testResults[i].testId, m_testResults[i].node), i);
    m_tombstones = 0;
}

const std::vector<TestResult> &RunViewModel::testResults() const {
    // Compacts before returning, so callers never see tombstoned slots.
    compactTestResults();
    return m_testResults;
}

// Drops the mirror. The next live issue of a run replaces this list with the live issues, losing
// any suggestions attached to it.
void RunViewModel::setIssues(std::vector<ResolutionIssue> issues) {
    m_issues = std::move(issues);
    m_issuesMirrorLive = false;
}

RunEnd RunViewModel::finishStream() {
    RunEnd end;
    // Without a completion event, progress and metrics stay as shown and the round does not
    // advance. Suggestions start only when live issues exist.
    if (!m_completion) {
        end.outcome = RunOutcome::noCompletion;
        end.logLine = "No completion event (" + std::to_string(m_issues.size()) + " live issues)";
        end.startSuggestions = !m_issues.empty();
        return end;
    }
    const Json &data = m_completion->data;
    std::vector<ResolutionIssue> finalIssues;
    if (data.is_object()) {
        auto it = data.find("issues");
        if (it != data.end() && it->is_array())
            for (const auto &entry : *it)
                if (entry.is_object()) finalIssues.push_back(issueFrom(entry));
    }
    // Isolation cards are kept unless the completion already lists an issue with the same id.
    for (const auto &issue : m_isolationIssues)
        if (std::none_of(finalIssues.begin(), finalIssues.end(), [&](const ResolutionIssue &i) { return i.id == issue.id; }))
            finalIssues.push_back(issue);
    // Values the completion leaves out keep the live ones.
    const double finalProgress = numberAt(data, "progress").value_or(m_progress);
    m_throughput = numberAt(data, "throughput").value_or(m_throughput);
    m_tflops = numberAt(data, "tflops").value_or(m_tflops);
    m_networkBandwidth = numberAt(data, "networkBandwidth").value_or(m_networkBandwidth);

    // A passing run takes the final progress even when it is lower, clears the issues and does not
    // advance the round. m_roundUsed stays set, so the next beginRound moves on.
    if (m_completion->passed()) {
        end.outcome = RunOutcome::passed;
        m_issues.clear();
        m_issuesMirrorLive = false;
        m_shouldShowSupportPrompt = false;
        m_progress = finalProgress;
        return end;
    }
    end.outcome = RunOutcome::failed;
    end.startSuggestions = true;
    end.logLine = "[suggestions] Normal completion path: " + std::to_string(finalIssues.size()) +
                  " issues, calling _fetchSuggestions";
    m_issues = std::move(finalIssues);
    m_issuesMirrorLive = false;
    // A failed run never lowers the progress shown.
    m_progress = std::max(m_progress, finalProgress);
    // The round advances and is marked unused, so the next beginRound hands it out as it is.
    // Example: a failure in round 1 sets the round to 2, and beginRound returns 2.
    m_round += 1;
    m_roundUsed = false;
    // The prompt says "2+ failed rounds": it appears once the operator has had two, not after
    // the first.
    m_failedRounds += 1;
    m_shouldShowSupportPrompt = m_failedRounds >= 2;
    return end;
}

std::int64_t RunViewModel::beginRound() {
    // Example: after a run in round 1 that passed or stopped, the flag is set, so this returns 2.
    // Called twice without a run in between, it still advances each time.
    if (m_roundUsed) m_round += 1;
    m_roundUsed = true;
    return m_round;
}

// The run state is left untouched: the round does not advance, and the used flag makes the next
// beginRound take a new one.
RunEnd RunViewModel::failStream(const std::string &errorText) {
    RunEnd end;
    end.outcome = RunOutcome::streamError;
    end.logLine = "Validation stream error (" + std::to_string(m_issues.size()) +
                  " live issues): " + errorText;
    end.startSuggestions = !m_issues.empty();
    return end;
}

void RunViewModel::tick() {
    // Without a run start (before reset or after stop) the elapsed time stays as it was.
    if (m_runStartedAt) m_elapsed = between(*m_runStartedAt, now());
}

void RunViewModel::stop() {
    resetTimeline();
    // Clearing the start makes later ticks leave the elapsed time at zero.
    m_runStartedAt.reset();
    m_elapsed = std::chrono::milliseconds(0);
}

}  // namespace velto
