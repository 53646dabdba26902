#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QDateTime>

#include "model/resolution_issue.h"
#include "model/json.h"
#include "model/validation_event.h"

namespace velto {

// One row of the waterfall timeline.
struct TimelineStep {
    std::string id;       // "Step1", "Step2", "Step3"
    std::string name;     // "Pre-flight Health Check", "AI Workloads", "Stress Testing"
    std::string status;   // "pending", "running", "pass", "fail" (or whatever a step result said)
    std::string message;  // latest message of the stage, may be empty
    // The isolation of a failed step: the nodes the halving named, or the adaptive search's
    // forecast, round against it and actual; may be empty.
    std::string isolation;
    std::optional<QDateTime> startTime;
    std::optional<std::chrono::milliseconds> elapsed;
    // The message of a failed step that leaves the row running (inference before training):
    // the row closes failed with it even when the closing step passes.
    std::string failedMessage;
    // Nodes the halving search named in this row's steps, in the order it named them.
    std::vector<std::string> isolatedNodes;

    bool operator==(const TimelineStep &) const = default;
};

// One key per node id however its number is written: "gpu-node-04" and "gpu-node-4" are one
// node ("gpu-node-4"); any other text is its own key.
std::string nodeKey(const std::string &id);

// Step id to timeline row id; empty when the step has no row (e.g. "inventory").
std::string timelineRowFor(const std::string &stepId);
// Whether a step_result of this step closes its timeline row.
bool closesTimelineRow(const std::string &stepId);

// How a run ended. The page maps it onto its action states:
//   passed       runValidation completed, generateReport available, contactSupport locked
//   failed       runValidation failed, contactSupport available
//   noCompletion runValidation failed, contactSupport available
//   streamError  runValidation failed, contactSupport available
enum class RunOutcome { passed, failed, noCompletion, streamError };

struct RunEnd {
    RunOutcome outcome = RunOutcome::noCompletion;
    // The caller starts the suggestion poll (which guards itself against running twice).
    bool startSuggestions = false;
    // Console line to write ("" when none).
    std::string logLine;
};

// The view model of the current validation run: everything the dashboard shows about a run,
// fed by the run's validation events in arrival order. Plain C++ without Qt signals; the page
// controller holds one and emits its property notifications from the change flags that
// apply() answers. Applying n events costs O(n) time overall.
class RunViewModel {
public:
    using Clock = std::function<QDateTime()>;

    // What an applied event changed, so the caller knows which notifications to emit.
    enum Change : unsigned {
        noChange = 0,
        progressChanged = 1u << 0,
        metricsChanged = 1u << 1,
        timelineChanged = 1u << 2,
        testResultsChanged = 1u << 3,
        issuesChanged = 1u << 4,
        completionReceived = 1u << 5,
        addressesChanged = 1u << 6,
    };

    struct ApplyResult {
        unsigned changes = noChange;
        // A FAILED/ERROR test result arrived while no suggestion poll was running: the caller
        // starts the poll without waiting for it.
        bool startSuggestions = false;
        // The test result a test_result event carried, as recorded; valid until the next apply.
        const TestResult *testResult = nullptr;
    };

    // The clock gives "now" for the run start, timeline start times and elapsed times.
    explicit RunViewModel(Clock clock = {});

    // Start of a run: status "ACTIVE"; progress and metrics 0; live issues, issues and test
    // results emptied; the run start set to now and the elapsed time to zero; the suggestion
    // flag cleared; every timeline row back to pending. The round is kept.
    void reset();

    // Applies one event of the stream, in arrival order.
    ApplyResult apply(const ValidationEvent &event);

    // The stream ended normally: judged by the last completion event, if any.
    RunEnd finishStream();
    // The stream (or its opening) failed with this error text.
    RunEnd failStream(const std::string &errorText);

    // Elapsed-time tick: elapsed = now - run start (no change without a run start).
    void tick();
    // Stop pressed: rows back to pending, run start cleared, elapsed zero. Issues, metrics and
    // round stay.
    void stop();

    // Read access.
    const std::vector<ResolutionIssue> &issues() const { return m_issues; }
    // The test results in their order: a later result for the same test and node replaced the
    // earlier one and moved to the end.
    const std::vector<TestResult> &testResults() const;
    std::size_t testResultCount() const { return m_liveResults; }
    const std::vector<TimelineStep> &timelineSteps() const { return m_timelineSteps; }
    double progress() const { return m_progress; }
    double throughput() const { return m_throughput; }
    double tflops() const { return m_tflops; }
    double networkBandwidth() const { return m_networkBandwidth; }
    std::int64_t round() const { return m_round; }
    bool shouldShowSupportPrompt() const { return m_shouldShowSupportPrompt; }
    bool isFetchingSuggestions() const { return m_isFetchingSuggestions; }
    const std::string &status() const { return m_status; }
    const std::optional<QDateTime> &runStartedAt() const { return m_runStartedAt; }
    std::chrono::milliseconds elapsed() const { return m_elapsed; }
    const std::optional<ValidationEvent> &completionEvent() const { return m_completion; }
    // The address each node id of this run stands for, as the run announced it (canonical ids,
    // see nodeKey); empty until then.
    const std::map<std::string, std::string> &nodeAddresses() const { return m_nodeAddresses; }
    // The address of a node id of this run, or nothing when the run named none for it.
    std::optional<std::string> addressOf(const std::string &nodeId) const;
    // One line per adaptive isolation of this run, for the report: the step, forecast against
    // actual, and each finding with its evidence.
    const std::vector<std::string> &isolationLines() const { return m_isolationLines; }

    // Writes of the page outside the run flow.
    // The suggestion poll replaces the issue list (with suggestions attached).
    void setIssues(std::vector<ResolutionIssue> issues);
    void setFetchingSuggestions(bool fetching) { m_isFetchingSuggestions = fetching; }
    void setShouldShowSupportPrompt(bool show) { m_shouldShowSupportPrompt = show; }
    void setStatus(std::string status) { m_status = std::move(status); }
    // The round a new run submits its results under. The service keeps one submission per step and
    // round, so a round that already carried a run (passed, stopped or broken off; a failed one has
    // raised the round already) is not handed out again: the next run gets the next round, and its
    // results are stored instead of refused as a conflicting resubmission.
    std::int64_t beginRound();

    // A ResolutionIssue built from a completion issue entry (read as TestResult::fromData) or a
    // test result: id "ISS-<test>-<node>", the result's failure text, its node.
    static ResolutionIssue issueFrom(const Json &entry,
                                     const std::optional<std::string> &fallbackTestId = {});
    static ResolutionIssue issueFrom(const TestResult &result);

private:
    QDateTime now() const;
    void resetTimeline();
    void recordTestResult(const ValidationEvent &event, ApplyResult &result);
    void putLiveIssue(ResolutionIssue issue);
    void compactTestResults() const;

    Clock m_clock;

    std::string m_status;
    std::int64_t m_round = 1;
    bool m_roundUsed = false;     // a run has been started with m_round
    std::int64_t m_failedRounds = 0;
    double m_progress = 0.0;
    double m_throughput = 0.0;
    double m_tflops = 0.0;
    double m_networkBandwidth = 0.0;
    bool m_shouldShowSupportPrompt = false;
    bool m_isFetchingSuggestions = false;
    std::vector<TimelineStep> m_timelineSteps;
    std::optional<QDateTime> m_runStartedAt;
    std::chrono::milliseconds m_elapsed{0};

    // Issues shown by the page. While m_issuesMirrorLive is set they equal the live issues of
    // this run, so a new live issue updates them in place instead of copying the list.
    std::vector<ResolutionIssue> m_issues;
    bool m_issuesMirrorLive = true;
    // Live issues of the run: insertion order, a repeated id replaces the value in place.
    std::vector<ResolutionIssue> m_liveIssues;
    std::unordered_map<std::string, std::size_t> m_liveIssueIndex;

    // Test results with tombstones (slots marked in m_removed) left by replaced results;
    // compacted when read or when the tombstones outnumber the live entries. The index maps
    // a hash of test id and node to the slot of the live entry (the slot's own texts tell
    // entries of one hash apart), so no key text is stored twice.
    mutable std::vector<TestResult> m_testResults;
    mutable std::vector<bool> m_removed;
    mutable std::unordered_multimap<std::size_t, std::size_t> m_testResultIndex;
    mutable std::size_t m_tombstones = 0;
    std::size_t m_liveResults = 0;

    std::optional<ValidationEvent> m_completion;
    std::map<std::string, std::string> m_nodeAddresses;
    std::vector<std::string> m_isolationLines;
    // Cards for what the adaptive isolation found beyond single bad nodes (a pair, a marginal
    // node): live while the run goes on, and kept beside the completion's issues.
    std::vector<ResolutionIssue> m_isolationIssues;
    void recordIsolation(const ValidationEvent &event, ApplyResult &result);
};

}  // namespace velto
