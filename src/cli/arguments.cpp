/*
 * Command line helpers shared by the commands. parseArguments runs a QCommandLineParser over a
 * command's own words. Each read* function checks one option, answers none when the option is
 * absent, and answers a usage error text, leaving its output unset, when the value is refused, so
 * callers stop at the first message. usageError prints a message and answers the usage exit
 * status. readPasswordFromStdin reads one line with terminal echo turned off.
 */
#include "arguments.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <iostream>

#include <QStringList>

#include "engine/isolation.h"
#include "exit_codes.h"
#include "model/settings.h"

namespace velto::cli {

int usageError(const std::string &command, const std::string &message) {
    return usageError(command, message, "Run 'fennor-cli " + command + " --help' for the options.\n");
}

int usageError(const std::string &command, const std::string &message, std::string_view then) {
    std::cerr << "fennor-cli " << command << ": " << message << "\n" << then;
    return kExitUsage;
}

std::optional<std::string> parseArguments(QCommandLineParser &parser, const std::vector<std::string> &args) {
    parser.addOption(helpOption());
    // The parser takes the first entry as the program name, so one is put before the command's
    // words.
    QStringList list{QStringLiteral("fennor-cli")};
    for (const auto &arg : args) list.push_back(QString::fromStdString(arg));
    if (!parser.parse(list)) return parser.errorText().toStdString();
    const QStringList stray = parser.positionalArguments();
    // Only the first stray word is reported.
    if (!stray.isEmpty()) return "unknown argument '" + stray.first().toStdString() + "'";
    return std::nullopt;
}

std::optional<std::string> refusePasswordArgument(const std::vector<std::string> &args) {
    for (const auto &a : args)
        if (a.rfind("--password", 0) == 0 && a != "--password-stdin")
            return "a password is read only from standard input (--password-stdin)";
    return std::nullopt;
}

std::optional<std::string> readPort(const QCommandLineParser &parser, const QCommandLineOption &option,
                                    std::optional<int> &out) {
    if (!parser.isSet(option)) return std::nullopt;
    bool ok = false;
    // Base-10 toInt refuses empty or trailing text, e.g. "22x". "-1" parses and is then refused by
    // the range.
    const int n = parser.value(option).toInt(&ok, 10);
    if (!ok || n < 0 || n > 65535) return "--port must be a number from 0 to 65535";
    out = n;
    return std::nullopt;
}

std::optional<std::string> readIntegerInRange(const QCommandLineParser &parser, const QCommandLineOption &option,
                                              std::int64_t least, std::int64_t most, std::optional<std::int64_t> &out) {
    if (!parser.isSet(option)) return std::nullopt;
    const std::string value = parser.value(option).toStdString();
    std::int64_t n = 0;
    // The whole value must be consumed: "12 " or "+5" is refused. With least 1 and most 100, "0"
    // is refused and "100" accepted.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < least || n > most)
        return "--" + option.names().first().toStdString() + " needs an integer from " + std::to_string(least) +
               " to " + std::to_string(most) + ", not '" + value + "'";
    out = n;
    return std::nullopt;
}

std::optional<std::string> readIsolationMode(const QCommandLineParser &parser, const QCommandLineOption &option,
                                             std::optional<std::string> &out) {
    if (!parser.isSet(option)) return std::nullopt;
    const std::string value = parser.value(option).toStdString();
    // The text is only checked here; the caller gets it as typed.
    if (!isolation::modeFromText(value)) return "--isolation needs bisection or adaptive, not '" + value + "'";
    out = value;
    return std::nullopt;
}

std::optional<std::string> readIsolationGroups(const QCommandLineParser &parser, const QCommandLineOption &option,
                                               std::optional<std::size_t> &out) {
    if (!parser.isSet(option)) return std::nullopt;
    const std::string value = parser.value(option).toStdString();
    const auto groups = settings::isolationGroupsFromText(value);
    if (!groups)
        return "--isolation-groups needs an integer from 1 to " + std::to_string(settings::kMaxIsolationGroups) +
               ", not '" + value + "'";
    out = *groups;
    return std::nullopt;
}

std::optional<std::string> readFanout(const QCommandLineParser &parser, const QCommandLineOption &option,
                                      std::optional<int> &out) {
    if (!parser.isSet(option)) return std::nullopt;
    const std::string value = parser.value(option).toStdString();
    const auto window = settings::fanoutFromText(value);
    if (!window) return "--fanout needs an integer from 1 to " + std::to_string(settings::kMaxFanout) + ", not '" + value + "'";
    out = *window;
    return std::nullopt;
}

std::optional<std::string> readPasswordFromStdin() {
    std::string line;
    termios saved{};
    // The terminal path needs both a terminal and readable settings; from a pipe, the line is read
    // plainly without a prompt.
    const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        // Only echo is turned off; line editing stays on, so Enter still ends the line.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        std::cerr << "Password: " << std::flush;
    }
    std::getline(std::cin, line);
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << "\n";
    }
    // Drops a carriage return from CRLF input, so "secret\r" becomes "secret".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty line and end of input both answer none.
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace velto::cli
