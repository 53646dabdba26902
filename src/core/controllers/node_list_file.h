#pragma once

#include <optional>

#include <QCoroTask>
#include <QString>

#include "controllers/file_chooser.h"
#include "controllers/ip_upload_draft.h"

namespace velto {

// A node list file the operator chose, as the wizard and the node list dialog take it.
struct NodeListChoice {
    std::optional<IpUploadDraft> draft;  // absent when no line of the file is a valid host
    std::optional<QString> error;        // "Invalid host format: a, b" when any line is not
};

// Reads a chosen file's content.
NodeListChoice readNodeListChoice(const ChosenFile &file);
// Asks the chooser for a node list file (.txt or .csv) and reads it; nothing when cancelled.
QCoro::Task<std::optional<NodeListChoice>> chooseNodeListFile(FileChooser &chooser);

}  // namespace velto
