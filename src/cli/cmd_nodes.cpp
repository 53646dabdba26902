// fennor-cli nodes test: checks that every node of a node list file answers over SSH.

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "services/cloud/node_connectivity.h"
#include "clients/ssh/ssh_client.h"
#include "controllers/node_list.h"
#include "arguments.h"
#include "command_registry.h"
#include "model/cluster_outcome.h"
#include "model/settings.h"

namespace velto::cli {
namespace {

// Printed for -h; it lists the same options nodesTest declares.
constexpr const char *kNodesTestHelp =
    "Usage: fennor-cli nodes test --nodes FILE [OPTIONS]\n"
    "\n"
    "Logs into every node of the node list over SSH, --fanout nodes at the same time,\n"
    "runs 'hostname && uname -a' and prints the result as one JSON object.\n"
    "\n"
    "Options:\n"
    "  --nodes FILE       node list: one IP address or host name per line, '#' comments,\n"
    "                     first CSV column; invalid entries are listed on stderr and skipped\n"
    "  --user U           login name (default: the SSH configuration's, else none)\n"
    "  --port N           SSH port (default: the SSH configuration's, else 22)\n"
    "  --identity FILE    private key file\n"
    "  --password-stdin   read the password from the first line of standard input\n"
    "  --fanout N         nodes tested at once, 1 to 1024 (default VELTO_FANOUT, else 32)\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit status: 0 every node reachable, 1 otherwise, 2 usage error.\n";

constexpr const char *kCommand = "nodes test";

// Filled by runTest. done tells nodesTest whether the event loop still has to run, and value is
// set on success, error otherwise.
struct Outcome {
    bool done = false;
    std::optional<NodeTestOutcome> value;
    std::string error;
};

// Catching here keeps an exception from ending the coroutine unseen, and quit() ends the exec() in
// nodesTest.
QCoro::Task<void> runTest(SshClient *client, std::vector<std::string> nodes, SshSettings settings, Outcome *out) {
    try {
        out->value = co_await testNodeConnectivity(*client, std::move(nodes), std::move(settings));
    } catch (const std::exception &e) {
        out->error = e.what();
    }
    // done is set before quit(), so a test that ends without suspending lets nodesTest skip exec()
    // entirely.
    out->done = true;
    QCoreApplication::quit();
}

int nodesTest(const std::vector<std::string> &args) {
    // A password never comes from the command line, where other users could read it.
    if (auto refusal = refusePasswordArgument(args)) return usageError(kCommand, *refusal);
    QCommandLineParser parser;
    const QCommandLineOption nodes("nodes", {}, "FILE"), user("user", {}, "U"), port("port", {}, "N"),
        identity("identity", {}, "FILE"), passwordStdin("password-stdin"), fanout("fanout", {}, "N");
    parser.addOptions({nodes, user, port, identity, passwordStdin, fanout});
    if (auto error = parseArguments(parser, args)) return usageError(kCommand, *error);
    if (parser.isSet(helpOption())) {
        std::cout << kNodesTestHelp;
        return kExitOk;
    }
    std::optional<std::string> nodesFile;
    if (parser.isSet(nodes)) nodesFile = parser.value(nodes).toStdString();
    SshSettings settings;
    if (parser.isSet(user)) settings.user = parser.value(user).toStdString();
    std::optional<int> portNumber, window;
    if (auto error = readPort(parser, port, portNumber)) return usageError(kCommand, *error);
    if (portNumber) settings.port = *portNumber;
    if (parser.isSet(identity)) settings.keyFilePath = parser.value(identity).toStdString();
    if (auto error = readFanout(parser, fanout, window)) return usageError(kCommand, *error);
    // Applied through settings before the test starts, so testNodeConnectivity can take it up from
    // there.
    if (window) settings::setFanout(*window);
    const bool readPassword = parser.isSet(passwordStdin);
    // Checked only after the option values, so a bad --port or --fanout is reported even when
    // --nodes is missing.
    if (!nodesFile) return usageError(kCommand, "--nodes FILE is required");

    QFile file(QString::fromStdString(*nodesFile));
    // isFile refuses directories and missing paths before opening.
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
        return usageError(kCommand, "cannot read node list '" + *nodesFile + "'");
    const ParsedNodeList parsed = parseIpFile(file.readAll());
    // Invalid entries are listed but do not stop the run; only a list with no valid entry is
    // refused.
    for (const auto &bad : parsed.invalid) std::cerr << "Invalid host format: " << bad << "\n";
    if (parsed.valid.empty()) return usageError(kCommand, "the node list holds no valid address");

    // Read only after the node list is accepted, so a bad file never prompts for the password or
    // consumes standard input.
    if (readPassword) {
        auto password = readPasswordFromStdin();
        if (!password) return usageError(kCommand, "--password-stdin read an empty password");
        settings.password = std::move(*password);
    }

    SshClient client;
    Outcome outcome;
    // The task runs until its first suspension; the local keeps it alive through exec().
    auto task = runTest(&client, parsed.valid, settings, &outcome);
    // Finishing without suspending leaves done set, so no event loop is started.
    if (!outcome.done) QCoreApplication::exec();
    if (!outcome.value) {
        std::cerr << "fennor-cli nodes test: " << outcome.error << "\n";
        return kExitFailed;
    }
    std::cout << outcome.value->toJson().dump(2) << "\n";
    // Status 0 only when the outcome reports success; a thrown error or any unreachable node gives
    // kExitFailed.
    return outcome.value->success() ? kExitOk : kExitFailed;
}

// Registers the command while static objects are built, before main runs.
const CommandRegistrar registrar("nodes test", "test SSH access to every node of a node list", nodesTest);

}  // namespace
}  // namespace velto::cli
