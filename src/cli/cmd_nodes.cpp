// fennor-cli nodes test: checks that every node of a node list file answers over SSH.

#include <termios.h>
#include <unistd.h>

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
#include "command_registry.h"
#include "model/json.h"

namespace velto::cli {
namespace {

constexpr const char *kNodesTestHelp =
    "Usage: fennor-cli nodes test --nodes FILE [OPTIONS]\n"
    "\n"
    "Logs into every node of the node list over SSH at the same time, runs\n"
    "'hostname && uname -a' and prints the result as one JSON object.\n"
    "\n"
    "Options:\n"
    "  --nodes FILE       node list: one IP address or host name per line, '#' comments,\n"
    "                     first CSV column; invalid entries are listed on stderr and skipped\n"
    "  --user U           login name (default: the SSH configuration's, else none)\n"
    "  --port N           SSH port (default: the SSH configuration's, else 22)\n"
    "  --identity FILE    private key file\n"
    "  --password-stdin   read the password from the first line of standard input\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit status: 0 every node reachable, 1 otherwise, 2 usage error.\n";

int usageError(const std::string &message) {
    std::cerr << "fennor-cli nodes test: " << message << "\n"
              << "Run 'fennor-cli nodes test --help' for the options.\n";
    return kExitUsage;
}

struct Outcome {
    bool done = false;
    std::optional<Json> value;
    std::string error;
};

QCoro::Task<void> runTest(SshClient *client, std::vector<std::string> nodes, SshSettings settings, Outcome *out) {
    try {
        out->value = co_await testNodeConnectivity(*client, std::move(nodes), std::move(settings));
    } catch (const std::exception &e) {
        out->error = e.what();
    }
    out->done = true;
    QCoreApplication::quit();
}

int nodesTest(const std::vector<std::string> &args) {
    std::optional<std::string> nodesFile;
    SshSettings settings;
    bool passwordStdin = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        auto value = [&](const char *name) -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            (void)name;
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            std::cout << kNodesTestHelp;
            return kExitOk;
        } else if (a == "--nodes") {
            if (!(nodesFile = value("--nodes"))) return usageError("--nodes needs a file");
        } else if (a == "--user") {
            auto v = value("--user");
            if (!v) return usageError("--user needs a name");
            settings.user = *v;
        } else if (a == "--port") {
            auto v = value("--port");
            if (!v) return usageError("--port needs a number");
            bool ok = false;
            const int port = QString::fromStdString(*v).toInt(&ok, 10);
            if (!ok || port < 0 || port > 65535) return usageError("--port must be a number from 0 to 65535");
            settings.port = port;
        } else if (a == "--identity") {
            auto v = value("--identity");
            if (!v) return usageError("--identity needs a file");
            settings.keyFilePath = *v;
        } else if (a == "--password-stdin") {
            passwordStdin = true;
        } else if (a.rfind("--password", 0) == 0) {
            return usageError("a password is read only from standard input (--password-stdin)");
        } else {
            return usageError("unknown argument '" + a + "'");
        }
    }
    if (!nodesFile) return usageError("--nodes FILE is required");

    QFile file(QString::fromStdString(*nodesFile));
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
        return usageError("cannot read node list '" + *nodesFile + "'");
    const ParsedNodeList parsed = parseIpFile(file.readAll());
    for (const auto &bad : parsed.invalid) std::cerr << "Invalid host format: " << bad << "\n";
    if (parsed.valid.empty()) return usageError("the node list holds no valid address");

    if (passwordStdin) {
        std::string line;
        // Typed at a terminal, the password is not echoed.
        termios saved{};
        const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
        if (tty) {
            termios quiet = saved;
            quiet.c_lflag &= ~tcflag_t(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
            std::cerr << "Password: " << std::flush;
        }
        std::getline(std::cin, line);
        if (tty) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
            std::cerr << "\n";
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) return usageError("--password-stdin read an empty password");
        settings.password = std::move(line);
    }

    SshClient client;
    Outcome outcome;
    auto task = runTest(&client, parsed.valid, settings, &outcome);
    if (!outcome.done) QCoreApplication::exec();
    if (!outcome.value) {
        std::cerr << "fennor-cli nodes test: " << outcome.error << "\n";
        return kExitFailed;
    }
    std::cout << outcome.value->dump(2) << "\n";
    return outcome.value->value("success", false) ? kExitOk : kExitFailed;
}

const CommandRegistrar registrar("nodes test", "test SSH access to every node of a node list", nodesTest);

}  // namespace
}  // namespace velto::cli
