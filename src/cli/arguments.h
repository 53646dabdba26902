#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCommandLineParser>
#include <QStringList>
#include <QCoroTask>
#include <QEventLoop>

namespace velto::cli {

// Parses a command's own arguments (after the command words) with the options declared on
// `parser`: "--name value" or "--name=value", repeatable where the command reads every value,
// and -h/--help (declared here). Answers the text of a usage error: an unknown option, a
// missing value or an argument that is no option.
std::optional<std::string> parseArguments(QCommandLineParser &parser, const std::vector<std::string> &args);

// Writes "fennor-cli COMMAND: MESSAGE" and where the command's options are told to stderr;
// answers the usage error's exit status.
// `then` follows the message in place of the hint (a command that shows its whole usage).
int usageError(const std::string &command, const std::string &message);
int usageError(const std::string &command, const std::string &message, std::string_view then);

// Readers of the options several commands share. Each answers the usage error's text for a
// value it refuses and sets `out` only when the option is given and its value is sound.
//
// A password given as an argument, where other users could read it: the refusal's text.
std::optional<std::string> refusePasswordArgument(const std::vector<std::string> &args);
// --port: 0 to 65535.
std::optional<std::string> readPort(const QCommandLineParser &parser, const QCommandLineOption &option,
                                    std::optional<int> &out);
// An integer from `least` to `most` ("--rounds needs an integer from 1 to 100, not 'x'").
std::optional<std::string> readIntegerInRange(const QCommandLineParser &parser, const QCommandLineOption &option,
                                              std::int64_t least, std::int64_t most, std::optional<std::int64_t> &out);
// --isolation: bisection or adaptive.
std::optional<std::string> readIsolationMode(const QCommandLineParser &parser, const QCommandLineOption &option,
                                             std::optional<std::string> &out);
// --isolation-groups: 1 to the most groups the isolation runs at once.
std::optional<std::string> readIsolationGroups(const QCommandLineParser &parser, const QCommandLineOption &option,
                                               std::optional<std::size_t> &out);
// --fanout: 1 to 1024 nodes at once.
std::optional<std::string> readFanout(const QCommandLineParser &parser, const QCommandLineOption &option,
                                      std::optional<int> &out);

// Reads the password from the first line of standard input, without echo when it is a
// terminal (a prompt then goes to standard error). Answers none for an empty line.
std::optional<std::string> readPasswordFromStdin();

// The help option every command declares.
inline const QCommandLineOption &helpOption() {
    static const QCommandLineOption option(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    return option;
}

// Runs a task that does not throw to its end on an event loop of its own and answers its value.
template <typename T>
T runBlocking(QCoro::Task<T> task) {
    std::optional<T> result;
    bool done = false;
    QEventLoop loop;
    auto wrapper = [](QCoro::Task<T> t, std::optional<T> *r, bool *d, QEventLoop *l) -> QCoro::Task<void> {
        r->emplace(co_await std::move(t));
        *d = true;
        l->quit();
    };
    auto running = wrapper(std::move(task), &result, &done, &loop);
    if (!done) loop.exec();
    return std::move(*result);
}

}  // namespace velto::cli
