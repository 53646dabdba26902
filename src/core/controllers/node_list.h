#pragma once

// Node list files: one IP address or host name per line, "#" comments, first CSV column.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

#include "controllers/ip_upload_draft.h"

namespace velto {

struct ParsedNodeList {
    std::vector<std::string> valid;
    std::vector<std::string> invalid;
};

// Parses raw file content (malformed UTF-8 is replaced, never fatal).
ParsedNodeList parseIpFile(const QByteArray &bytes);
// A dotted IPv4 address with every part at most 255.
bool isValidIp(const QString &text);
// Builds the draft for a chosen file from its parsed content.
IpUploadDraft makeIpUploadDraft(std::string fileName, const ParsedNodeList &parsed);

}  // namespace velto
