#include "arguments.h"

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

}  // namespace velto::cli
