// fennor-cli validate: one validation round against running worker agents, as JSON lines.
#include <iostream>

#include "arguments.h"
#include "services/cloud_endpoint.h"
#include "command_registry.h"
#include "engine/validation_job.h"
#include "model/json.h"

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
    return cli::usageError("validate", message, std::string("\n") + kValidateHelp);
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
    // The session service takes rounds 1 to 1000 (its report has one column per round).
    std::optional<std::int64_t> roundNumber;
    if (auto error = readIntegerInRange(parser, round, 1, 1000, roundNumber)) return usageError(*error);
    if (roundNumber) job.round = *roundNumber;
    if (auto error = readIsolationMode(parser, isolation, job.isolation)) return usageError(*error);
    if (auto error = readIsolationGroups(parser, isolationGroups, job.isolationGroups)) return usageError(*error);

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
