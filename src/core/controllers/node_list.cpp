#include "controllers/node_list.h"

#include <QRegularExpression>
#include <QStringList>

namespace velto {

namespace {
const QRegularExpression &ipV4Pattern() {
    static const QRegularExpression re(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    return re;
}
const QRegularExpression &hostnamePattern() {
    static const QRegularExpression re(QStringLiteral("^[a-zA-Z0-9]([a-zA-Z0-9\\-\\.]*[a-zA-Z0-9])?$"));
    return re;
}
// \d in the pattern means ASCII digits only.
bool asciiDigitsOnly(const QString &s) {
    for (QChar c : s)
        if (c.unicode() > 0x7F && c.isDigit()) return false;
    return true;
}
}  // namespace

bool isValidIp(const QString &text) {
    if (!asciiDigitsOnly(text)) return false;
    const auto m = ipV4Pattern().match(text);
    if (!m.hasMatch()) return false;
    for (int i = 1; i <= 4; ++i) {
        bool ok = false;
        int v = m.captured(i).toInt(&ok, 10);
        if (!ok) v = 256;
        if (v > 255) return false;
    }
    return true;
}

ParsedNodeList parseIpFile(const QByteArray &bytes) {
    ParsedNodeList out;
    if (bytes.isEmpty()) return out;
    const QString text = QString::fromUtf8(bytes);  // malformed sequences become U+FFFD
    static const QRegularExpression lineBreak(QStringLiteral("\r?\n"));
    static const QRegularExpression quotes(QStringLiteral("^['\"]+|['\"]+$"));
    std::vector<QString> candidates;
    for (const QString &raw : text.split(lineBreak)) {
        QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        line = line.section('#', 0, 0).trimmed();
        if (line.isEmpty()) continue;
        line = line.section(',', 0, 0).trimmed();
        if (line.isEmpty()) continue;
        line.remove(QChar(0xFEFF));
        line = line.trimmed();
        line.remove(quotes);
        if (line.isEmpty()) continue;
        candidates.push_back(line);
    }
    for (const QString &c : candidates) {
        const bool ok = isValidIp(c) || hostnamePattern().match(c).hasMatch();
        (ok ? out.valid : out.invalid).push_back(c.toStdString());
    }
    return out;
}

IpUploadDraft makeIpUploadDraft(std::string fileName, const ParsedNodeList &parsed) {
    IpUploadDraft d;
    d.fileName = std::move(fileName);
    if (!parsed.valid.empty()) d.count = static_cast<std::int64_t>(parsed.valid.size());
    d.addresses = parsed.valid;
    return d;
}

}  // namespace velto
