#include "arguments.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include <QStringList>

namespace velto::cli {

std::optional<std::string> parseArguments(QCommandLineParser &parser, const std::vector<std::string> &args) {
    parser.addOption(helpOption());
    QStringList list{QStringLiteral("fennor-cli")};
    for (const auto &arg : args) list.push_back(QString::fromStdString(arg));
    if (!parser.parse(list)) return parser.errorText().toStdString();
    const QStringList stray = parser.positionalArguments();
    if (!stray.isEmpty()) return "unknown argument '" + stray.first().toStdString() + "'";
    return std::nullopt;
}

std::optional<std::string> readPasswordFromStdin() {
    std::string line;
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
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace velto::cli
