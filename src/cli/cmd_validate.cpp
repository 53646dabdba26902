// fennor-cli validate: one validation round against running worker agents, as JSON lines.
#include <charconv>
#include <iostream>

#include "arguments.h"
#include "services/cloud_endpoint.h"
#include "command_registry.h"
#include "engine/isolation.h"
#include "engine/validation_job.h"
#include "model/json.h"
#include "model/settings.h"

namespace velto::cli {
namespace {

const char *kValidateHelp =
    "Usage: fennor-cli validate --session ID [--worker URL]... [--cluster-ip ADDR]...\n"
    "                          [--cloud URL] [--round N] [--isolation MODE]\n"
    "                          [--isolation-groups N]\n"
    "\n"
    "Runs one validation round against worker agents that are already running and prints\n"
    "every event as one JSON object per line on standard output.\n"
    "\n"
    "Options:\n"
    "  --worker URL       agent base URL of a worker; repeat in node order\n"
    "  --cluster-ip ADDR  address of a node of the node list; repeat in node order\n"
    "  --cloud URL        cloud service base address (default: VELTO_CLOUD_URL, else the\n"
    "                     embedded session service)\n"
    "  --session ID       cloud session id (required)\n"
    "  --round N          validation round, an integer of at least 1 (default 1)\n"
    "  --isolation MODE   how a failed step is narrowed down: bisection (halves, one\n"
    "                     after the other) or adaptive (groups at once, confirmed suspects,\n"
    "                     pair faults, a forecast); default VELTO_ISOLATION, else bisection\n"
    "  --isolation-groups N  groups the adaptive isolation runs at the same time, 1 to 1024\n"
    "                     (default VELTO_ISOLATION_GROUPS, else 16)\n"
    "  --help             show this text\n"
    "\n"
    "Exit status: 0 when the run passed, 1 when it failed, 2 on a usage error.\n";

int usageError(const std::string &message) {
    std::cerr << "fennor-cli validate: " << message << "\n\n" << kValidateHelp;
    return kExitUsage;
}

std::vector<std::string> toStd(const QStringList &values) {
    std::vector<std::string> out;
    for (const auto &v : values) out.push_back(v.toStdString());
    return out;
}

int validate(const std::vector<std::string> &args) {
    QCommandLineParser parser;
    const QCommandLineOption worker("worker", {}, "URL"), clusterIp("cluster-ip", {}, "ADDR"),
        cloud("cloud", {}, "URL"), session("session", {}, "ID"), round("round", {}, "N"),
        isolation("isolation", {}, "MODE"),
        isolationGroups("isolation-groups", {}, "N");
    parser.addOptions({worker, clusterIp, cloud, session, round, isolation, isolationGroups});
    if (auto error = parseArguments(parser, args)) return usageError(*error);
    if (parser.isSet(helpOption())) {
        std::cout << kValidateHelp;
        return kExitOk;
    }

    ValidationJob job;
    job.workerUrls = toStd(parser.values(worker));
    job.clusterIps = toStd(parser.values(clusterIp));
    if (parser.isSet(cloud)) job.cloudUrl = parser.value(cloud).toStdString();
    if (!parser.isSet(session)) return usageError("--session is required");
    job.sessionId = parser.value(session).toStdString();
    if (job.sessionId.empty()) return usageError("--session needs a non-empty id");
    if (parser.isSet(round)) {
        const std::string value = parser.value(round).toStdString();
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The session service takes rounds 1 to 1000 (its report has one column per round).
        if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 1000)
            return usageError("--round needs an integer from 1 to 1000, not '" + value + "'");
        job.round = n;
    }

    if (parser.isSet(isolation)) {
        const std::string value = parser.value(isolation).toStdString();
        if (!isolation::modeFromText(value))
            return usageError("--isolation needs bisection or adaptive, not '" + value + "'");
        job.isolation = value;
    }
    if (parser.isSet(isolationGroups)) {
        const std::string value = parser.value(isolationGroups).toStdString();
        const auto groups = settings::isolationGroupsFromText(value);
        if (!groups)
            return usageError("--isolation-groups needs an integer from 1 to " +
                              std::to_string(settings::kMaxIsolationGroups) + ", not '" + value + "'");
        job.isolationGroups = *groups;
    }

    // Without --cloud: VELTO_CLOUD_URL, else the embedded session service, kept running for the run.
    CloudEndpoint endpoint;
    if (!job.cloudUrl) {
        endpoint = resolveCloudEndpoint();
        job.cloudUrl = endpoint.url.toStdString();
        job.cloudToken = endpoint.token.toStdString();
    }
    const ValidationJobOutcome outcome = runBlocking(runValidationJob(std::move(job), [](const ValidationEvent &event) {
        std::cout << toJson(event).dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
        std::cout.flush();
    }));
    if (outcome.error) std::cerr << "fennor-cli validate: the run ended with an error: " << *outcome.error << '\n';
    return outcome.passed ? kExitOk : kExitFailed;
}

const CommandRegistrar registrar("validate", "run one validation round against running worker agents (JSON lines)",
                                 validate);

}  // namespace
}  // namespace velto::cli
