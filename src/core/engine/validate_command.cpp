/*
 * Implements the "validate" subcommand: it turns the argument list into Options, runs one
 * validation round through a ValidationCoordinator and prints each event as one compact JSON line.
 * main parses first. On a usage error it returns 2, and for help it prints the help text and
 * returns 0. Otherwise it starts run as a coroutine and spins a local QEventLoop until that
 * coroutine stores its exit code. run owns its own A2aClient and CloudClient, forwards the
 * coordinator's event stream to the output and takes the exit code from the validationComplete
 * event.
 */
#include "engine/validate_command.h"

#include <charconv>

#include <QEventLoop>
#include <QTimer>

#include "clients/a2a/a2a_client.h"
#include "clients/cloud/cloud_client.h"
#include "model/settings.h"
#include "engine/coordinator.h"

namespace velto::validate_command {

namespace {
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
}  // namespace

std::string helpText() {
    return "Usage: fennor-cli validate --session ID [--worker URL]... [--cluster-ip ADDR]...\n"
           "                          [--cloud URL] [--round N]\n"
           "\n"
           "Runs one validation round against worker agents that are already running and prints\n"
           "every event as one JSON object per line on standard output.\n"
           "\n"
           "Options:\n"
           "  --worker URL       agent base URL of a worker; repeat in node order\n"
           "  --cluster-ip ADDR  address of a node of the node list; repeat in node order\n"
           "  --cloud URL        cloud service base address (default: VELTO_CLOUD_URL or the\n"
           "                     built-in address)\n"
           "  --session ID       cloud session id (required)\n"
           "  --round N          validation round, an integer of at least 1 (default 1)\n"
           "  --help             show this text\n"
           "\n"
           "Exit status: 0 when the run passed, 1 when it failed, 2 on a usage error.\n";
}

// Accepts both "--name value" and "--name=value". Arguments are checked left to right, so "--help
// --bogus" shows help while "--bogus --help" is a usage error.
Parsed parseArguments(const std::vector<std::string> &args) {
    Options options;
    bool haveSession = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return {options, {}};
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const bool known = name == "--worker" || name == "--cluster-ip" || name == "--cloud" ||
                           name == "--session" || name == "--round";
        if (!known) return {std::nullopt, "unknown option '" + arg + "'"};
        if (!value) {
            if (i + 1 >= args.size()) return {std::nullopt, "option " + name + " needs a value"};
            // The next argument is taken verbatim even when it looks like an option: "--worker
            // --session" makes "--session" the worker URL.
            value = args[++i];
        }
        // Repeated --worker and --cluster-ip values append in order; for --cloud, --session and
        // --round the last one wins.
        if (name == "--worker") {
            options.workerUrls.push_back(*value);
        } else if (name == "--cluster-ip") {
            options.clusterIps.push_back(*value);
        } else if (name == "--cloud") {
            options.cloudUrl = *value;
        } else if (name == "--session") {
            if (value->empty()) return {std::nullopt, "--session needs a non-empty id"};
            options.sessionId = *value;
            haveSession = true;
        } else {
            std::int64_t round = 0;
            // The whole text must parse. "3x" leaves end short of the text, "+2" is not accepted
            // by from_chars, a value too large for int64 sets ec, and "0" fails round < 1.
            const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), round);
            if (ec != std::errc() || end != value->data() + value->size() || round < 1)
                return {std::nullopt, "--round needs an integer of at least 1, not '" + *value + "'"};
            options.round = round;
        }
    }
    // Checked only after the loop, so --session may appear anywhere in the list.
    if (!haveSession) return {std::nullopt, "--session is required"};
    return {options, {}};
}

QCoro::Task<int> run(Options options, std::ostream *out, std::ostream *err) {
    A2aClient a2a;
    CloudClient cloud(options.cloudUrl ? QString::fromStdString(*options.cloudUrl) : settings::cloudBaseUrl());
    ValidationCoordinator coordinator(a2a, cloud, options.round, options.sessionId, options.clusterIps,
                                      options.workerUrls);
    // Starts as failed, so a stream that ends without a validationComplete event, or throws,
    // yields 1.
    int exitCode = kExitFailed;
    std::string failure;
    try {
        auto events = coordinator.execute();
        // The event stream is an async generator: awaiting begin() and ++it resumes the
        // coordinator until it yields the next event or ends.
        auto it = co_await events.begin();
        while (it != events.end()) {
            const ValidationEvent &event = *it;
            *out << toJson(event).dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
            out->flush();
            // If several completion events arrive, the last one decides. A missing status, or any
            // text other than "pass", gives 1.
            if (event.type == event_type::validationComplete)
                exitCode = event.status == std::optional<std::string>("pass") ? kExitOk : kExitFailed;
            co_await ++it;
        }
    } catch (const std::exception &e) {
        failure = e.what();
        exitCode = kExitFailed;
    }
    // An exception whose message is empty still yields 1 but prints no line.
    if (!failure.empty()) *err << "fennor-cli validate: the run ended with an error: " << failure << '\n';
    a2a.close();
    cloud.close();
    co_return exitCode;
}

// Help goes to `out` with 0; a usage error goes to `err`, followed by the help text, with 2.
int main(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    const Parsed parsed = parseArguments(args);
    if (!parsed.options) {
        err << "fennor-cli validate: " << parsed.error << "\n\n" << helpText();
        return kExitUsage;
    }
    if (parsed.options->help) {
        out << helpText();
        return kExitOk;
    }
    int exitCode = kExitFailed;
    bool done = false;
    QEventLoop loop;
    // Everything reaches the coroutine as parameters, which are copied into its frame, so nothing
    // depends on the lambda object's lifetime.
    auto wrapper = [](Options options, std::ostream *o, std::ostream *e, int *code, bool *finished,
                      QEventLoop *l) -> QCoro::Task<void> {
        *code = co_await run(std::move(options), o, e);
        *finished = true;
        l->quit();
    };
    auto task = wrapper(*parsed.options, &out, &err, &exitCode, &done, &loop);
    // A quit() issued before exec() starts would not stop the loop, so the loop runs only if the
    // task has not already finished.
    if (!done) loop.exec();
    return exitCode;
}

}  // namespace velto::validate_command
