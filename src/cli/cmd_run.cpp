// fennor-cli run: the whole workflow without a window. Node list to session, SSH test,
// deployment, agent start, discovery, validation rounds and the report, one JSON line per stage.

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.h"
#include "command_registry.h"
#include "controllers/node_list.h"
#include "exit_codes.h"
#include "engine/isolation.h"
#include "model/event_readers.h"
#include "model/json.h"
#include "model/settings.h"
#include "model/validation_event.h"
#include "reporting/local_report.h"
#include "reporting/report_composer.h"
#include "reporting/report_job.h"
#include "reporting/scheduler_report.h"
#include "services/cloud/cloud_fennor_api.h"
#include "clients/ssh/slurm_launcher.h"
#include "services/cloud_endpoint.h"
#include "services/setup_flow.h"

namespace velto::cli {
namespace {

// Runs the whole validation workflow from the command line. run() checks the options, stores
// process-wide settings and builds the node list from a file, from the demo cluster script's
// output, or from a Slurm partition queried on the login node. It then makes the cloud API and
// blocks on runWorkflow. That coroutine runs the session and SSH test, deployment and agent start
// stages in turn; then come the validation rounds, the Slurm job release, the optional drain
// hand-back, the report and the JUnit file. Each stage writes JSON lines to standard output, and a
// RunContext carries the options, API, setup flow, progress display and session id between them.
constexpr const char *kRunHelp =
    "Usage: fennor-cli run --nodes FILE [OPTIONS]\n"
    "       fennor-cli run --demo [OPTIONS]\n"
    "\n"
    "Runs the whole workflow on the nodes of a node list: creates the session, tests SSH\n"
    "access, installs and starts the agents, validates, and writes the report. Prints one\n"
    "JSON object per line for every stage; a failed stage stops the run with a line of\n"
    "stage \"stopped\" that names the failed nodes and why.\n"
    "\n"
    "Options:\n"
    "  --nodes FILE       node list: one IP address or host name per line, '#' comments,\n"
    "                     first CSV column; any invalid entry refuses the whole list\n"
    "  --user U           login name (default: the SSH configuration's, else none)\n"
    "  --port N           SSH port (default: the SSH configuration's, else 22)\n"
    "  --identity FILE    private key file\n"
    "  --password-stdin   read the password from the first line of standard input\n"
    "  --cloud URL        session service base address (default: VELTO_CLOUD_URL, else the\n"
    "                     embedded service)\n"
    "  --rounds N         validation rounds at most: a failed round is run again (default 1)\n"
    "  --fanout N         nodes worked on at once by the SSH test, the agent install, the\n"
    "                     image load and the agent start, 1 to 1024 (default VELTO_FANOUT,\n"
    "                     else 32)\n"
    "  --isolation MODE   how a failed step is narrowed down: bisection (halves, one after\n"
    "                     the other) or adaptive (groups at once, confirmed suspects, pair\n"
    "                     faults, a forecast); default VELTO_ISOLATION, else bisection\n"
    "  --isolation-groups N  groups the adaptive isolation runs at the same time, 1 to 1024\n"
    "                     (default VELTO_ISOLATION_GROUPS, else 16)\n"
    "  --out-md FILE      write the report as Markdown\n"
    "  --out-pdf FILE     write the report as PDF\n"
    "  --junit FILE       write the validation results as JUnit XML\n"
    "  --launcher L       how the agents start: ssh (on every node, the default) or slurm (one\n"
    "                     job of the Slurm scheduler on the login node holds every node and\n"
    "                     runs one agent per node with srun; released when the run ends)\n"
    "  --login-node ADDR  the Slurm login node, reached over SSH like the nodes (default: the\n"
    "                     first node of the list)\n"
    "  --partition P      Slurm partition of the job; without --nodes its nodes are the list\n"
    "  --reservation R    Slurm reservation of the job\n"
    "  --agent-path PATH  the agent executable on a path every node shares (slurm launcher)\n"
    "  --slurm-wait S     seconds the job may stay pending before the run stops (default 120)\n"
    "  --drain-failed     hand the verdicts back to Slurm: drain failed nodes with the test and\n"
    "                     the fault as reason, resume passed nodes an earlier run drained\n"
    "  --demo             set up the local demo cluster (needs root), run on it, tear it down\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit status: 0 the validation passed, 1 a stage or the validation failed, 2 usage error.\n";

constexpr const char *kCommand = "run";

// A compact single-line dump. Invalid UTF-8 is replaced instead of throwing, so a node's odd error
// text cannot abort the run. The flush lets a reader on a pipe see each line as it is written.
void emitLine(const Json &line) {
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    std::cout.flush();
}

// A one-line progress display on standard error, drawn only when it is a terminal.
class Progress {
public:
    // Whether standard error is a terminal is decided once here; otherwise every show() and
    // finish() does nothing.
    Progress() : m_tty(::isatty(STDERR_FILENO) == 1) { m_clock.start(); }
    // Clears a drawn line when the display goes away, so later output does not start mid-line.
    ~Progress() { finish(); }
    void show(const std::string &stage, std::size_t nodesDone, std::size_t nodes, std::int64_t checksDone = -1,
              std::int64_t checks = -1) {
        if (!m_tty) return;
        std::ostringstream line;
        // Carriage return plus erase-to-end-of-line makes each draw overwrite the previous one.
        line << "\r\033[K" << stage << "  nodes " << nodesDone << "/" << nodes;
        if (checks >= 0) line << "  checks " << checksDone << "/" << checks;
        // Whole seconds since construction. For example, 125000 ms gives s = 125, which prints as
        // "2m05s" with the zero padding below.
        const qint64 s = m_clock.elapsed() / 1000;
        line << "  elapsed " << s / 60 << "m" << (s % 60 < 10 ? "0" : "") << s % 60 << "s";
        std::cerr << line.str() << std::flush;
        m_drawn = true;
    }
    // Erases only what was drawn, so a display that never drew stays silent.
    void finish() {
        if (m_tty && m_drawn) std::cerr << "\r\033[K" << std::flush;
        m_drawn = false;
    }

private:
    bool m_tty;
    bool m_drawn = false;
    QElapsedTimer m_clock;
};

// Escapes the five XML special characters. Iterating unsigned bytes leaves multi-byte UTF-8
// sequences (bytes 0x80 and up) untouched by the control-character test.
std::string xmlEscaped(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Control characters other than tab and line breaks are not allowed in XML 1.0.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += ' ';
            else out += static_cast<char>(c);
        }
    }
    return out;
}

// One JUnit test case. The round is the validation round that produced the result.
struct TestCase {
    TestResult result;
    std::int64_t round = 1;
};

// Builds the whole document in memory and then writes it. error must be non-null and is set only
// when false is returned.
bool writeJunit(const std::string &path, const std::vector<TestCase> &cases, std::string *error) {
    // Counted first because the totals are attributes that come before the cases.
    std::size_t failures = 0, skipped = 0;
    for (const auto &c : cases) {
        if (c.result.failed()) ++failures;
        if (c.result.status == TestStatus::skipped) ++skipped;
    }
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites name=\"velto-fennor\" tests=\"" << cases.size() << "\" failures=\"" << failures << "\">\n"
        << "  <testsuite name=\"validation\" tests=\"" << cases.size() << "\" failures=\"" << failures
        << "\" skipped=\"" << skipped << "\">\n";
    for (const auto &c : cases) {
        const TestResult &r = c.result;
        const std::string reason = r.error.value_or("");
        // Cases after the first round get a suffix, for example testId "nccl" from round 2 becomes
        // "nccl (round 2)", so repeated tests keep distinct names.
        xml << "    <testcase classname=\"" << xmlEscaped(r.node) << "\" name=\"" << xmlEscaped(r.testId)
            << (c.round > 1 ? " (round " + std::to_string(c.round) + ")" : std::string()) << "\"";
        if (r.failed()) {
            xml << ">\n      <failure type=\"" << r.statusText << "\" message=\"" << xmlEscaped(reason) << "\">"
                << xmlEscaped(reason) << "</failure>\n    </testcase>\n";
        } else if (r.status == TestStatus::skipped) {
            xml << ">\n      <skipped message=\"" << xmlEscaped(reason) << "\"/>\n    </testcase>\n";
        } else {
            // A passed case is an empty element.
            xml << "/>\n";
        }
    }
    xml << "  </testsuite>\n</testsuites>\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << xml.str();
    // Closing before the check makes a failed final flush count as a write failure.
    out.close();
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Filled by run() and read by the stages through RunContext.
struct RunOptions {
    std::vector<std::string> nodes;
    SshSettings ssh;
    std::optional<std::string> cloudUrl;
    std::int64_t rounds = 1;
    std::optional<std::string> outMd;
    std::optional<std::string> outPdf;
    std::optional<std::string> junit;
    std::optional<SlurmOptions> slurm;  // the Slurm launcher
    bool drainFailed = false;
    std::string loginNode;              // for --drain-failed
};

// A node that failed a stage, and why.
struct FailedNode {
    std::string hostname;
    std::string error;
};

// Works for any per-node outcome type with succeeded(), hostname and error. It appends only the
// failed nodes, in the given order.
template <class Node>
void addFailures(std::vector<FailedNode> &failed, const std::vector<Node> &nodes) {
    for (const Node &n : nodes)
        if (!n.succeeded()) failed.push_back({n.hostname, n.error});
}

// Writes the "stopped" line for a failed stage: which nodes failed and why.
int stopped(const std::string &stage, const std::vector<FailedNode> &nodes, const std::string &fallback = {}) {
    Json failed = Json::array();
    for (const FailedNode &n : nodes) {
        Json f = Json::object();
        f["hostname"] = n.hostname;
        f["error"] = n.error;
        failed.push_back(std::move(f));
    }
    Json line = Json::object();
    line["stage"] = "stopped";
    line["at"] = stage;
    line["failed_nodes"] = std::move(failed);
    // The general error appears only when a stage failed as a whole, not just on listed nodes.
    if (!fallback.empty()) line["error"] = fallback;
    emitLine(line);
    std::cerr << "fennor-cli run: stopped at " << stage;
    if (!fallback.empty()) std::cerr << ": " << fallback;
    std::cerr << "\n";
    // Always exit 1, so every stage can co_return this directly.
    return kExitFailed;
}

// What the stages of a run share. `api` is made and destroyed by the caller, outside the
// coroutines: they are resumed from the signals of the api's network replies and processes,
// and destroying the api at a coroutine's end would delete those objects while their signal is
// still being emitted.
struct RunContext {
    // A reference: runWorkflow takes its options by value, which keeps them alive across every
    // suspension of the stages.
    const RunOptions &options;
    CloudFennorApi *api;
    SetupFlow flow;
    Progress progress;
    // Node count used as the denominator of the progress display.
    std::size_t total;
    std::string session;

    // The flow works on the same api object the caller owns.
    RunContext(const RunOptions &o, CloudFennorApi *a)
        : options(o), api(a), flow(*a), total(o.nodes.size()), session(a->sessionId().value_or("")) {}
};

// The setup stages answer the exit code when they stopped the run, nothing when it goes on.

// Session and SSH test: one step, whose session line is written before the test starts.
QCoro::Task<std::optional<int>> checkNodes(RunContext &ctx) {
    // Set by the callback, so an exception is attributed to the "session" stage before the session
    // exists and to "node_test" after.
    bool sessionCreated = false;
    try {
        ctx.progress.show("session", 0, ctx.total);
        // The callback fires once the session is created, before the SSH test, so the session line
        // comes first.
        auto check = ctx.flow.checkNodeList(ctx.options.nodes, [&](const NodeListCheck &created) {
            sessionCreated = true;
            Json line = Json::object();
            line["stage"] = "session";
            line["session_id"] = ctx.session;
            line["cloud"] = ctx.api->cloudBaseUrl().toStdString();
            line["nodes"] = ctx.options.nodes;
            line["reply"] = created.session.toJson();
            emitLine(line);
            ctx.progress.show("node test", 0, ctx.total);
            return true;
        });
        // The task is held in a local and then awaited by move, as all the stages here do.
        const NodeListCheck checked = co_await std::move(check);
        // Every node's result is emitted, passed or failed, before deciding whether to stop.
        for (const NodeReachability &n : checked.test.nodes) {
            Json line = n.toJson();
            line["stage"] = "node_test";
            emitLine(line);
        }
        if (!checked.success()) {
            std::vector<FailedNode> failed;
            addFailures(failed, checked.test.nodes);
            co_return stopped("node_test", failed);
        }
    } catch (const std::exception &e) {
        co_return stopped(sessionCreated ? "node_test" : "session", {}, e.what());
    }

    co_return std::nullopt;
}

QCoro::Task<std::optional<int>> deploy(RunContext &ctx) {
    try {
        ctx.progress.show("deploy", 0, ctx.total);
        auto deploy = ctx.flow.deploy();
        const AgentDeployOutcome deployed = co_await std::move(deploy);
        for (const AgentInstall &n : deployed.nodes) {
            Json line = n.toJson();
            line["stage"] = "deploy";
            emitLine(line);
        }
        // Collects agent install failures first, then each image's load failures, in one list for
        // the stop line.
        std::vector<FailedNode> failed;
        addFailures(failed, deployed.nodes);
        if (deployed.containers) {
            const ContainerDeployment &containers = *deployed.containers;
            // An image-level error with no node attached gets its own line.
            if (containers.error) {
                Json line = Json::object();
                line["stage"] = "deploy_image";
                line["error"] = *containers.error;
                emitLine(line);
            }
            for (const ImageOutcome &image : containers.images) {
                for (const ImageLoad &n : image.nodes) {
                    Json line = Json::object();
                    line["stage"] = "deploy_image";
                    line["image"] = image.name;
                    line["tar"] = image.tar;
                    line["vendor"] = image.vendor;
                    // Named: a range over items() of a temporary would outlive the temporary.
                    const Json load = n.toJson();
                    // Keys from the load outcome overwrite stage, image, tar or vendor if they
                    // share a name.
                    for (const auto &[k, v] : load.items()) line[k] = v;
                    emitLine(line);
                }
                addFailures(failed, image.nodes);
            }
        }
        if (!deployed.success()) {
            // The container error, when present, becomes the stop line's general error.
            co_return stopped("deploy", failed,
                              deployed.containers ? deployed.containers->error.value_or(std::string()) : std::string());
        }
    } catch (const std::exception &e) {
        co_return stopped("deploy", {}, e.what());
    }

    co_return std::nullopt;
}

// Agent start and discovery.
QCoro::Task<std::optional<int>> startAgents(RunContext &ctx) {
    try {
        ctx.progress.show("start", 0, ctx.total);
        // The callback emits the start lines as soon as the agents are started. The display
        // switches to discovery only when every start succeeded.
        auto start = ctx.flow.start([&](const AgentStartOutcome &started) {
            for (const AgentStart &n : started.nodes) {
                Json line = n.toJson();
                line["stage"] = "start";
                emitLine(line);
            }
            if (started.success()) ctx.progress.show("discover", 0, ctx.total);
            return true;
        });
        const AgentLaunch launch = co_await std::move(start);
        // Failed agent starts stop the run at "start"; a discovery error stops it at "discover".
        if (!launch.agents.success()) {
            std::vector<FailedNode> failed;
            addFailures(failed, launch.agents.nodes);
            co_return stopped("start", failed);
        }
        if (launch.discoveryError) co_return stopped("discover", {}, *launch.discoveryError);
        Json line = Json::object();
        line["stage"] = "discover";
        line["workers"] = launch.workers.size();
        Json names = Json::array();
        for (const auto &card : launch.workers) names.push_back(card.name);
        line["agents"] = std::move(names);
        emitLine(line);
    } catch (const std::exception &e) {
        // Any exception from start or discovery is reported under "discover".
        co_return stopped("discover", {}, e.what());
    }

    co_return std::nullopt;
}

// passed is the outcome of the last round run; cases hold the results of every round.
struct Rounds {
    bool passed = false;
    std::vector<TestCase> cases;
    std::vector<ValidationEvent> lastEvents;  // of the last round
};

// Validation rounds: a failed round runs again, as the operator's Start does.
QCoro::Task<Rounds> validate(RunContext &ctx) {
    Rounds rounds;
    bool &passed = rounds.passed;
    std::vector<TestCase> &cases = rounds.cases;
    std::vector<ValidationEvent> &roundEvents = rounds.lastEvents;
    std::string streamError;
    // Stops at the first passed round or after options.rounds rounds (1 to 100 from run()). With
    // rounds = 3, a failed round 1 and a passed round 2, round 3 never runs.
    for (std::int64_t round = 1; round <= ctx.options.rounds && !passed; ++round) {
        if (round > 1) {
            // Suggestions are cleared before each repeat. A failure here is only warned about; the
            // round still runs.
            try {
                auto clear = ctx.api->clearSuggestions(ctx.session);
                co_await std::move(clear);
            } catch (const std::exception &e) {
                std::cerr << "fennor-cli run: clearing suggestions failed: " << e.what() << "\n";
            }
        }
        // lastEvents keeps just the current round, which is what the report and the drain
        // hand-back use.
        roundEvents.clear();
        cases.erase(std::remove_if(cases.begin(), cases.end(), [&](const TestCase &c) { return c.round == round; }),
                    cases.end());
        bool roundPassed = false;
        streamError.clear();
        try {
            auto stream = ctx.api->runValidationStream(round, ctx.session);
            // Both begin() and increment are awaited, so the loop suspends between events of the
            // stream.
            for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
                const ValidationEvent &event = *it;
                Json line = Json::object();
                line["stage"] = "validation";
                line["round"] = round;
                line["event"] = toJson(event);
                emitLine(line);
                roundEvents.push_back(event);
                // Test results are tagged with their round and kept across rounds, so the JUnit
                // file lists every round.
                if (event.type == EventType::testResult) cases.push_back(TestCase{TestResult::of(event), round});
                if (const auto checks = checkProgressOf(event))
                    ctx.progress.show("validation round " + std::to_string(round), ctx.total, ctx.total,
                                      checks->completed, checks->total);
                // The adaptive isolation's rounds against its forecast.
                // Until the search turns to a fault between IPs, that course's figure beside it.
                if (const auto isolating = isolationRoundOf(event)) {
                    // Example: with between false and forecastPairRounds 5, the text reads
                    // "isolating nccl: round 2 of about 4 (5 if the fault lies between IPs)".
                    std::string course;
                    if (isolating->between) course = " (the fault lies between IPs)";
                    else if (isolating->forecastPairRounds)
                        course = " (" + std::to_string(*isolating->forecastPairRounds) + " if the fault lies between IPs)";
                    ctx.progress.show("isolating " + event.step.value_or("") + ": round " +
                                          std::to_string(isolating->round) + " of about " +
                                          std::to_string(isolating->forecastRounds) + course,
                                      ctx.total, ctx.total);
                }
                // A round passes only through a validationComplete event that says so; a stream
                // that ends without one leaves it failed.
                if (event.type == event_type::validationComplete) roundPassed = event.passed();
            }
        } catch (const std::exception &e) {
            streamError = e.what();
            roundPassed = false;
        }
        if (!streamError.empty()) {
            Json line = Json::object();
            line["stage"] = "validation";
            line["round"] = round;
            line["error"] = streamError;
            emitLine(line);
        }
        passed = roundPassed;
    }
    co_return rounds;
}

// Report: the service's Markdown when it has one, the local report otherwise, from the last
// round's events. False when it could not be written.
QCoro::Task<bool> writeRunReport(RunContext &ctx, const std::vector<ValidationEvent> &roundEvents,
                                 std::optional<std::vector<SchedulerChange>> scheduler) {
    // When only a PDF is asked for, the Markdown goes into this temporary directory, which is
    // removed when the coroutine ends.
    QTemporaryDir scratch;
    const std::string outMd = ctx.options.outMd.value_or(scratch.filePath(QStringLiteral("report.md")).toStdString());
    std::optional<std::string> serviceMarkdown;
    std::string cloudError;
    try {
        auto generate = ctx.api->generateReport(ctx.session);
        const GenerateReportResponse report = co_await std::move(generate);
        // Empty service Markdown counts as none, so the local report is composed instead.
        if (report.markdown && !report.markdown->empty()) serviceMarkdown = report.markdown;
    } catch (const std::exception &e) {
        cloudError = e.what();
    }
    const std::string date = LocalReportComposer::localDate();
    std::string markdown = composeReport(roundEvents, serviceMarkdown, ctx.session, date);
    // The scheduler section follows after one blank line: "\n" if the text already ends with a
    // newline, else "\n\n".
    if (scheduler) markdown += (markdown.empty() || markdown.back() == '\n' ? "\n" : "\n\n") + schedulerSection(*scheduler);
    const ReportJobResult written = writeReport(markdown, ctx.session, date, outMd, ctx.options.outPdf);
    Json line = Json::object();
    line["stage"] = "report";
    line["written"] = written.status == ReportJobStatus::written;
    line["source"] = serviceMarkdown ? "service" : "local";
    if (ctx.options.outMd) line["markdown"] = *ctx.options.outMd;
    if (ctx.options.outPdf) line["pdf"] = *ctx.options.outPdf;
    if (!cloudError.empty()) line["service_error"] = cloudError;
    if (written.status != ReportJobStatus::written) line["error"] = written.error;
    emitLine(line);
    // A report that was not written makes the run exit 1 even when validation passed.
    co_return written.status == ReportJobStatus::written;
}

// The end of the agents that the scheduler started: their job is cancelled.
QCoro::Task<void> releaseAgents(RunContext &ctx) {
    // Nothing happens without a Slurm job, for example with the ssh launcher.
    if (!ctx.api->slurmLauncher().jobId()) co_return;
    // The id is copied before the release so the line can name the job whatever the release leaves
    // in the launcher.
    const std::string job = *ctx.api->slurmLauncher().jobId();
    auto release = ctx.api->releaseAgents();
    const std::string error = co_await std::move(release);
    Json line = Json::object();
    line["stage"] = "release";
    line["slurm_job"] = job;
    line["released"] = error.empty();
    if (!error.empty()) line["error"] = error;
    emitLine(line);
}

// Failed nodes drained, passed ones that an earlier run drained resumed; one line per change.
QCoro::Task<std::vector<SchedulerChange>> handBackVerdicts(RunContext &ctx, const std::vector<ValidationEvent> &events) {
    // Verdicts come from the last round's events, matched against the node list.
    const SchedulerVerdicts verdicts = schedulerVerdicts(events, ctx.options.nodes);
    std::vector<SchedulerChange> changes;
    Json line = Json::object();
    line["stage"] = "scheduler";
    try {
        auto apply = ctx.api->slurmLauncher().applyVerdicts(ctx.options.loginNode, ctx.api->sshSettings(),
                                                            verdicts.failed, verdicts.passed);
        // On failure, changes stays empty, and the line carries the error with an empty list.
        changes = co_await std::move(apply);
    } catch (const std::exception &e) {
        line["error"] = e.what();
    }
    Json list = Json::array();
    for (const SchedulerChange &c : changes) {
        Json j = Json::object();
        j["hostname"] = c.address;
        j["node"] = c.node;
        j["action"] = c.action;
        if (!c.reason.empty()) j["reason"] = c.reason;
        j["applied"] = c.applied;
        // Only unapplied changes carry an error.
        if (!c.applied) j["error"] = c.error;
        list.push_back(std::move(j));
    }
    line["changes"] = std::move(list);
    emitLine(line);
    co_return changes;
}

// options is taken by value so RunContext's reference outlives every suspension of the stages.
QCoro::Task<int> runWorkflow(RunOptions options, CloudFennorApi *api) {
    RunContext ctx(options, api);
    std::optional<int> stoppedAt;
    // The setup stages run in order; the first one to return a code ends the loop.
    for (auto stage : {checkNodes, deploy, startAgents}) {
        auto step = stage(ctx);
        if (const std::optional<int> stopped = co_await std::move(step)) {
            stoppedAt = stopped;
            break;
        }
    }
    if (stoppedAt) {
        // A job that holds the nodes is released however the run stopped.
        co_await releaseAgents(ctx);
        api->dispose();
        co_return *stoppedAt;
    }
    auto validation = validate(ctx);
    const Rounds rounds = co_await std::move(validation);
    bool passed = rounds.passed;
    // The progress line is cleared before the remaining JSON lines and messages.
    ctx.progress.finish();
    // The job is released before verdicts are handed back and before the report is written.
    co_await releaseAgents(ctx);
    std::optional<std::vector<SchedulerChange>> scheduler;
    if (options.drainFailed) {
        auto handBack = handBackVerdicts(ctx, rounds.lastEvents);
        scheduler = co_await std::move(handBack);
    }
    if (options.outMd || options.outPdf) {
        auto report = writeRunReport(ctx, rounds.lastEvents, scheduler);
        // A report or JUnit write failure turns a passed run into exit 1.
        if (!co_await std::move(report)) passed = false;
    }
    if (options.junit) {
        std::string error;
        if (!writeJunit(*options.junit, rounds.cases, &error)) {
            std::cerr << "fennor-cli run: " << error << "\n";
            passed = false;
        }
    }
    api->dispose();
    co_return passed ? kExitOk : kExitFailed;
}

// Stop from outside (SIGINT, SIGTERM) while agents run in a scheduler's job: the job is
// cancelled and the tunnels closed before the program ends, so nothing is left on the nodes.
int g_stopPipe[2] = {-1, -1};
// Does nothing but a single write() to the pipe, which may be done inside a signal handler; the
// actual work runs on the event loop.
void onStopSignal(int) {
    const char c = 's';
    // The result is ignored. The pipe is non-blocking, so a full pipe cannot hang the handler.
    [[maybe_unused]] const auto n = ::write(g_stopPipe[1], &c, 1);
}

// Installed only with the Slurm launcher. On SIGINT or SIGTERM it disposes the api, emits a
// stopped line and exits at once.
class StopOnSignal {
public:
    explicit StopOnSignal(CloudFennorApi *api) {
        // If the pipe cannot be made, no handler is installed and the destructor does nothing,
        // because m_notifier stays null.
        if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        m_notifier = std::make_unique<QSocketNotifier>(g_stopPipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [api] {
            char c = 0;
            // Drains every pending byte so repeated signals count as one stop.
            while (::read(g_stopPipe[0], &c, 1) > 0) {
            }
            // The job id is read before dispose; released is then true only if the launcher holds
            // no job id afterwards.
            const std::optional<std::string> job = api->slurmLauncher().jobId();
            api->dispose();
            Json line = Json::object();
            line["stage"] = "stopped";
            line["at"] = "signal";
            line["failed_nodes"] = Json::array();
            if (job) {
                line["slurm_job"] = *job;
                line["released"] = !api->slurmLauncher().jobId().has_value();
            }
            emitLine(line);
            // Ends immediately without destructors or stdio flushing; emitLine has already flushed
            // the line.
            std::_Exit(kExitFailed);
        });
        std::signal(SIGINT, onStopSignal);
        std::signal(SIGTERM, onStopSignal);
    }
    // Default signal handling is restored before the pipe is closed, so a late signal cannot write
    // to a closed descriptor.
    ~StopOnSignal() {
        if (!m_notifier) return;
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        m_notifier.reset();
        ::close(g_stopPipe[0]);
        ::close(g_stopPipe[1]);
    }

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// The demo cluster's script, from the source tree this program was built from.
QString demoScript() {
    // The environment variable, when set, overrides the VELTO_SOURCE_DIR macro.
    const QString fromEnv = qEnvironmentVariable("VELTO_SOURCE_DIR");
    const QString root = fromEnv.isEmpty() ? QStringLiteral(VELTO_SOURCE_DIR) : fromEnv;
    return root + QStringLiteral("/scripts/demo-cluster.sh");
}

int run(const std::vector<std::string> &args) {
    // A password on the command line is refused before any parsing.
    if (auto refusal = refusePasswordArgument(args)) return usageError(kCommand, *refusal);
    QCommandLineParser parser;
    const QCommandLineOption nodes("nodes", {}, "FILE"), user("user", {}, "U"), port("port", {}, "N"),
        identity("identity", {}, "FILE"), passwordStdin("password-stdin"), cloud("cloud", {}, "URL"),
        rounds("rounds", {}, "N"), outMd("out-md", {}, "FILE"), outPdf("out-pdf", {}, "FILE"),
        junit("junit", {}, "FILE"), demo("demo"), isolation("isolation", {}, "MODE"),
        isolationGroups("isolation-groups", {}, "N"), launcher("launcher", {}, "L"),
        loginNode("login-node", {}, "ADDR"), partition("partition", {}, "P"), reservation("reservation", {}, "R"),
        agentPath("agent-path", {}, "PATH"), slurmWait("slurm-wait", {}, "S"), drainFailed("drain-failed"), fanout("fanout", {}, "N");
    parser.addOptions({nodes, user, port, identity, passwordStdin, cloud, rounds, outMd, outPdf, junit, demo, isolation,
                       isolationGroups, launcher, loginNode, partition, reservation, agentPath, slurmWait, drainFailed, fanout});
    if (auto error = parseArguments(parser, args)) return usageError(kCommand, *error);
    if (parser.isSet(helpOption())) {
        std::cout << kRunHelp;
        return kExitOk;
    }
    RunOptions options;
    if (parser.isSet(user)) options.ssh.user = parser.value(user).toStdString();
    // window receives the --fanout value.
    std::optional<int> portNumber, window;
    std::optional<std::int64_t> roundCount;
    std::optional<std::string> mode;
    std::optional<std::size_t> groups;
    if (auto error = readPort(parser, port, portNumber)) return usageError(kCommand, *error);
    if (portNumber) options.ssh.port = *portNumber;
    if (parser.isSet(identity)) {
        const QString key = parser.value(identity);
        QFile keyFile(key);
        // The key file must be readable now, so a bad path fails as usage before any network work.
        if (!QFileInfo(key).isFile() || !keyFile.open(QIODevice::ReadOnly))
            return usageError(kCommand, "cannot read identity file '" + key.toStdString() + "'");
        options.ssh.keyFilePath = key.toStdString();
    }
    if (parser.isSet(cloud)) options.cloudUrl = parser.value(cloud).toStdString();
    // --rounds is accepted from 1 to 100.
    if (auto error = readIntegerInRange(parser, rounds, 1, 100, roundCount)) return usageError(kCommand, *error);
    if (roundCount) options.rounds = *roundCount;
    if (auto error = readIsolationMode(parser, isolation, mode)) return usageError(kCommand, *error);
    // The run's coordinator is made inside the service layer: the settings of this process.
    if (mode) settings::setIsolationMode(*mode);
    if (auto error = readIsolationGroups(parser, isolationGroups, groups)) return usageError(kCommand, *error);
    if (groups) settings::setIsolationGroups(*groups);
    if (auto error = readFanout(parser, fanout, window)) return usageError(kCommand, *error);
    if (window) settings::setFanout(*window);
    if (parser.isSet(outMd)) options.outMd = parser.value(outMd).toStdString();
    if (parser.isSet(outPdf)) options.outPdf = parser.value(outPdf).toStdString();
    if (parser.isSet(junit)) options.junit = parser.value(junit).toStdString();
    const bool useDemo = parser.isSet(demo);
    // The launcher defaults to ssh.
    const QString launcherName = parser.isSet(launcher) ? parser.value(launcher) : QStringLiteral("ssh");
    if (launcherName != QStringLiteral("ssh") && launcherName != QStringLiteral("slurm"))
        return usageError(kCommand, "--launcher needs ssh or slurm, not '" + launcherName.toStdString() + "'");
    const bool slurm = launcherName == QStringLiteral("slurm");
    // Slurm-only options are refused with the ssh launcher, for example "--partition needs
    // --launcher slurm".
    for (const QCommandLineOption *o : {&partition, &reservation, &agentPath, &slurmWait})
        if (!slurm && parser.isSet(*o))
            return usageError(kCommand, "--" + o->names().first().toStdString() + " needs --launcher slurm");
    options.drainFailed = parser.isSet(drainFailed);
    // Empty when --login-node is not given; it later defaults to the first node.
    options.loginNode = parser.value(loginNode).toStdString();
    // The address is checked with the node-list parser, so it must be one valid entry.
    if (!options.loginNode.empty() && !parseIpFile(QByteArray::fromStdString(options.loginNode)).invalid.empty())
        return usageError(kCommand, "--login-node needs an address or host name");
    // Draining needs a login node; with the slurm launcher it can come from the node list.
    if (options.drainFailed && !slurm && options.loginNode.empty())
        return usageError(kCommand, "--drain-failed needs the Slurm login node: --launcher slurm or --login-node ADDR");
    if (slurm) {
        SlurmOptions s;
        s.loginNode = options.loginNode;
        s.partition = parser.value(partition).toStdString();
        s.reservation = parser.value(reservation).toStdString();
        s.agentPath = parser.value(agentPath).toStdString();
        if (!s.partition.empty() && !slurm::isSafeName(s.partition))
            return usageError(kCommand, "--partition needs a plain name (letters, digits, '.', '-', '_')");
        if (!s.reservation.empty() && !slurm::isSafeName(s.reservation))
            return usageError(kCommand, "--reservation needs a plain name (letters, digits, '.', '-', '_')");
        if (!s.agentPath.empty() && !slurm::isSafePath(s.agentPath))
            return usageError(kCommand, "--agent-path needs an absolute path of plain names");
        if (parser.isSet(slurmWait)) {
            bool ok = false;
            const int w = parser.value(slurmWait).toInt(&ok, 10);
            // Accepts whole seconds from 1 to 86400.
            if (!ok || w < 1 || w > 86400) return usageError(kCommand, "--slurm-wait needs seconds from 1 to 86400");
            s.startWait = std::chrono::seconds(w);
        }
        options.slurm = s;
    }
    // Nodes come from the partition only with the slurm launcher, a partition, and neither --nodes
    // nor --demo.
    const bool nodesFromPartition = slurm && !parser.isSet(nodes) && !useDemo && parser.isSet(partition);
    if (nodesFromPartition && options.loginNode.empty())
        return usageError(kCommand, "the nodes of a partition need the login node: --login-node ADDR");
    // Otherwise exactly one of --nodes and --demo is needed: the equality catches both given and
    // neither given.
    if (!nodesFromPartition && useDemo == parser.isSet(nodes))
        return usageError(kCommand, "give either --nodes FILE or --demo");

    // The demo cluster: brought up here, its node list and SSH configuration used, and torn
    // down when the run ends, however it ends.
    QString nodesPath = parser.value(nodes);
    // Declared before the demo's early returns, so its destructor tears the cluster down on every
    // later return from run().
    struct DemoGuard {
        QString script;
        ~DemoGuard() {
            // execute() waits for the teardown script to finish.
            if (!script.isEmpty()) QProcess::execute(QStringLiteral("bash"), {script, QStringLiteral("down")});
        }
    } demoGuard;
    if (useDemo) {
        const QString script = demoScript();
        if (!QFileInfo(script).isFile()) return usageError(kCommand, "the demo cluster script is missing: " + script.toStdString());
        if (::geteuid() != 0) return usageError(kCommand, "--demo needs root: it creates network namespaces");
        QProcess up;
        up.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        up.start(QStringLiteral("bash"), {script, QStringLiteral("up")});
        // Armed before waiting, so a cluster that came up only partly or failed is still torn
        // down.
        demoGuard.script = script;
        // Waits at most 600000 ms, which is ten minutes.
        if (!up.waitForFinished(600000) || up.exitStatus() != QProcess::NormalExit || up.exitCode() != 0) {
            std::cerr << "fennor-cli run: the demo cluster did not come up\n";
            return kExitFailed;
        }
        // "KEY=VALUE" lines: the node list and an operator home whose SSH configuration
        // reaches the demo hosts.
        for (const QByteArray &raw : up.readAllStandardOutput().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            // 17 is the length of "VELTO_DEMO_NODES=", so mid() keeps only the value; likewise 16
            // and 20 below.
            if (line.startsWith(QStringLiteral("VELTO_DEMO_NODES="))) nodesPath = line.mid(17);
            // Pointing HOME at the demo home makes SSH use that home's configuration.
            if (line.startsWith(QStringLiteral("VELTO_DEMO_HOME="))) qputenv("HOME", line.mid(16).toUtf8());
            // The demo's workload images (the CPU forms, when the demo hosts run them for real).
            if (line.startsWith(QStringLiteral("VELTO_DEMO_ARCHIVES=")) && line.size() > 20)
                qputenv("VELTO_CONTAINER_DIST", line.mid(20).toUtf8());
        }
    }

    // The password is read after the demo script has run.
    if (parser.isSet(passwordStdin)) {
        auto password = readPasswordFromStdin();
        if (!password) return usageError(kCommand, "--password-stdin read an empty password");
        options.ssh.password = std::move(*password);
    }
    // Without a node list: the partition's nodes, as the scheduler on the login node lists them.
    QByteArray listText;
    if (nodesFromPartition) {
        // A separate client and launcher used only for this query. waitFor blocks until the node
        // list arrives.
        SshClient ssh;
        SlurmLauncher query(ssh);
        try {
            const std::vector<SlurmNode> found =
                QCoro::waitFor(query.nodes(options.loginNode, options.ssh, options.slurm->partition));
            // Each node's address is preferred, and its name is used when the address is empty.
            for (const SlurmNode &n : found) listText += QByteArray::fromStdString((n.address.empty() ? n.name : n.address) + "\n");
        } catch (const std::exception &e) {
            std::cerr << "fennor-cli run: " << e.what() << "\n";
            return kExitFailed;
        }
    } else {
        QFile file(nodesPath);
        if (!QFileInfo(nodesPath).isFile() || !file.open(QIODevice::ReadOnly))
            return usageError(kCommand, "cannot read node list '" + nodesPath.toStdString() + "'");
        listText = file.readAll();
    }
    const ParsedNodeList parsed = parseIpFile(listText);
    // A list with an entry that is no address or host name is refused as a whole: nothing
    // runs on any node of a list that may not be what the operator meant.
    if (!parsed.invalid.empty()) {
        for (const auto &bad : parsed.invalid) std::cerr << "Invalid host format: " << bad << "\n";
        return usageError(kCommand, "the node list holds " + std::to_string(parsed.invalid.size()) +
                          " invalid entr" + (parsed.invalid.size() == 1 ? "y" : "ies") + "; nothing was run");
    }
    if (parsed.valid.empty()) return usageError(kCommand, "the node list holds no address");
    options.nodes = parsed.valid;
    // The login node defaults to the first valid node, after the list has been checked.
    if (options.loginNode.empty()) options.loginNode = options.nodes.front();
    // Without --cloud: VELTO_CLOUD_URL, else the embedded session service, kept running for the run.
    CloudEndpoint endpoint;
    // An explicit --cloud URL is used without a token; otherwise the resolved endpoint's token is
    // set as the bearer.
    if (options.cloudUrl) endpoint.url = QString::fromStdString(*options.cloudUrl);
    else endpoint = resolveCloudEndpoint();
    auto api = std::make_unique<CloudFennorApi>(endpoint.url);
    if (!options.cloudUrl) api->cloudClient().setBearerToken(endpoint.token);
    // A temporary SetupFlow applies the SSH settings to the api; the workflow later builds its own
    // flow over the same api.
    SetupFlow(*api).setSsh(options.ssh);
    api->setSlurm(options.slurm);
    std::optional<StopOnSignal> stopOnSignal;
    // The signal handler exists only while a Slurm job may hold the nodes.
    if (options.slurm) stopOnSignal.emplace(api.get());
    const int code = runBlocking(runWorkflow(std::move(options), api.get()));
    // The handler goes before the api is destroyed, so its captured pointer never dangles.
    stopOnSignal.reset();
    api.reset();  // after the workflow's coroutine, from the event loop's caller
    return code;
}

// Registers the command under "run" when the program loads.
const CommandRegistrar registrar("run", "the whole workflow on a node list: deploy, start, validate, report (JSON lines)",
                                 run);

}  // namespace
}  // namespace velto::cli
