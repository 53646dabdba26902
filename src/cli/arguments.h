#pragma once

#include <optional>
#include <string>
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
