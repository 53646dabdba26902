/*
 * Parses a chosen node list file into a draft of its valid hosts and an error that names its
 * invalid ones. The asynchronous entry point first asks the chooser for a .txt or .csv file.
 */
#include "controllers/node_list_file.h"

#include <QStringList>

#include "controllers/node_list.h"

namespace velto {

NodeListChoice readNodeListChoice(const ChosenFile &file) {
    const ParsedNodeList parsed = parseIpFile(file.content);
    NodeListChoice choice;
    if (!parsed.invalid.empty()) {
        QStringList invalid;
        for (const auto &entry : parsed.invalid) invalid.push_back(QString::fromStdString(entry));
        choice.error = QStringLiteral("Invalid host format: ") + invalid.join(QStringLiteral(", "));
        // A file with both kinds of line keeps the error and also gets a draft of its valid hosts.
        // Only a file with no valid line returns without a draft.
        if (parsed.valid.empty()) return choice;
    }
    choice.draft = makeIpUploadDraft(file.name.toStdString(), parsed);
    return choice;
}

QCoro::Task<std::optional<NodeListChoice>> chooseNodeListFile(FileChooser &chooser) {
    // Node lists are plain text or CSV files.
    const QStringList extensions{QStringLiteral("txt"), QStringLiteral("csv")};
    std::optional<ChosenFile> file = co_await chooser.chooseFile(extensions);
    // A cancelled chooser gives nullopt, which callers can tell apart from a choice that carries
    // an error.
    if (!file) co_return std::nullopt;
    co_return readNodeListChoice(*file);
}

}  // namespace velto
