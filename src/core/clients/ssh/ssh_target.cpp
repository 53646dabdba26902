/*
 * Resolves where and how an SSH operation reaches a node. It finds the operator's home directory,
 * reads ~/.ssh/config into Host blocks, matches those blocks against a host and merges their
 * options, then combines the result with the operator's typed settings. The pieces chain as
 * loadSshConfigEntries, then mergeConfigForHost for one host, then resolveTarget with a home from
 * resolveHomeDir. The parsed file sits in one process-wide cache under a mutex until
 * resetSshConfigCache clears it. isSafeHost and printableForError check refused addresses and keep
 * them readable in error texts.
 */
#include "clients/ssh/ssh_target.h"

#include <mutex>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>

namespace velto::ssh_detail {

namespace {

// An empty path is refused before it reaches QFileInfo, so an unset variable never counts as a
// directory.
bool isDir(const QString &path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

// Runs a small local program synchronously; any failure answers an empty text.
QString runQuietly(const QString &program, const QStringList &args) {
    // A missing or non-executable program answers empty text without anything being started.
    if (!QFileInfo(program).isExecutable()) return {};
    QProcess p;
    // Standard input is the null device, so a program that reads input sees end of file instead of
    // waiting.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForStarted(5000)) return {};
    // Start and finish each get five seconds; on a timeout the process is killed and given one
    // more second to exit before the QProcess goes out of scope.
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(1000);
        return {};
    }
    // Only standard output is read, decoded as UTF-8; the exit code is not checked.
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Every read and write of g_cache, in loadSshConfigEntries and resetSshConfigCache, holds this
// lock.
std::mutex g_cacheMutex;
// An empty optional means not loaded yet; an engaged but empty vector means there was no
// configuration file.
std::optional<std::vector<SshConfigEntry>> g_cache;

}  // namespace

std::optional<QString> resolveHomeDir() {
    for (const char *name : {"HOME", "USERPROFILE"}) {
        const QString value = qEnvironmentVariable(name);
        if (value.isEmpty()) continue;
        // A value under /Library/Containers/ is skipped even when the directory exists, so the
        // next source is tried.
        if (value.contains(QLatin1String("/Library/Containers/"))) continue;
        if (isDir(value)) return value;
    }
    for (const char *name : {"USER", "LOGNAME"}) {
        const QString value = qEnvironmentVariable(name);
        if (value.isEmpty()) continue;
        // /Users is tried before /home for each name, so a name with both directories gets /Users.
        if (isDir("/Users/" + value)) return "/Users/" + value;
        if (isDir("/home/" + value)) return "/home/" + value;
    }
    // Reached only when neither variable pair gave a directory; an empty or failed id answer goes
    // straight to nullopt.
    const QString name = runQuietly(QStringLiteral("/usr/bin/id"), {QStringLiteral("-un")}).trimmed();
    if (!name.isEmpty()) {
        if (isDir("/Users/" + name)) return "/Users/" + name;
        const QString out = runQuietly(QStringLiteral("/usr/bin/dscl"),
                                       {QStringLiteral("."), QStringLiteral("-read"), "/Users/" + name,
                                        QStringLiteral("NFSHomeDirectory")})
                                .trimmed();
        // The dscl answer is expected as "NFSHomeDirectory: /path". Multiline mode lets $ end the
        // capture at the line end rather than only at the end of the text.
        static const QRegularExpression re(QStringLiteral("NFSHomeDirectory:\\s*(.+)$"),
                                           QRegularExpression::MultilineOption);
        const auto m = re.match(out);
        if (m.hasMatch()) {
            const QString dir = m.captured(1).trimmed();
            if (isDir(dir)) return dir;
        }
    }
    // Nullopt when every source fails; sshConfigPath then reports no file and expandHome leaves
    // "~/" paths as they are.
    return std::nullopt;
}

std::optional<QString> sshConfigPath() {
    const auto home = resolveHomeDir();
    if (!home) return std::nullopt;
    const QString path = *home + QStringLiteral("/.ssh/config");
    // Only a regular file counts; a directory or a missing file gives nullopt, which the loader
    // caches as an empty configuration rather than an error.
    if (QFileInfo(path).isFile()) return path;
    return std::nullopt;
}

QString normalizeHost(const QString &host) {
    QString h = host;
    // U+FEFF is removed anywhere in the text, not only at the start, and before trimming, so a
    // mark ahead of blanks does not shield them.
    h.remove(QChar(0xFEFF));
    h = h.trimmed();
    // Runs of single or double quotes are stripped at each end on their own. So "'host' becomes
    // host, an unbalanced quote goes too, and inner quotes stay.
    static const QRegularExpression quotes(QStringLiteral("^['\"]+|['\"]+$"));
    h.remove(quotes);
    return h;
}

QString expandHome(const QString &path, const std::optional<QString> &home) {
    // mid(1) keeps the slash, so "~/id_rsa" with home /home/a becomes /home/a/id_rsa; "~" alone or
    // "~user/x" is unchanged.
    if (path.startsWith(QLatin1String("~/")) && home) return *home + path.mid(1);
    return path;
}

QString expandHome(const QString &path) {
    // The prefix is checked first, so the home directory, which may start programs, is resolved
    // only when a path needs it.
    if (!path.startsWith(QLatin1String("~/"))) return path;
    return expandHome(path, resolveHomeDir());
}

std::vector<SshConfigEntry> parseSshConfig(const QByteArray &bytes, const QString &pathForErrors) {
    // A stateless UTF-8 decoder reads the whole buffer; any invalid sequence sets hasError and the
    // whole file is refused rather than partly parsed.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw SshConfigError("Cannot read SSH configuration " + pathForErrors.toStdString() +
                             ": the file is not valid UTF-8 text");

    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    std::vector<SshConfigEntry> result;
    std::optional<SshConfigEntry> current;
    // Splitting on \r?\n accepts both LF and CRLF line ends.
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("\r?\n")));
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        // Only whole-line comments are recognised; a '#' after a value stays part of that value.
        if (line.isEmpty() || line.startsWith('#')) continue;
        const QStringList pieces = line.split(blanks, Qt::SkipEmptyParts);
        // A keyword with no value is dropped, so a bare "Host" line starts no block.
        if (pieces.size() < 2) continue;
        const QString keyword = pieces.first().toLower();
        // The value is the rest of the original line after the keyword, so inner spacing survives:
        // "IdentityFile ~/a  b" gives "~/a  b".
        const QString value = line.mid(pieces.first().size()).trimmed();
        if (keyword == QLatin1String("host")) {
            // A new Host line closes the previous block; options that come before the first Host
            // line have no block and are ignored.
            if (current) result.push_back(std::move(*current));
            current.emplace();
            current->patterns = value.split(blanks, Qt::SkipEmptyParts);
        } else if (current && !current->options.count(keyword)) {
            current->options.emplace(keyword, value);
        }
    }
    // The last open block is closed at the end of the text.
    if (current) result.push_back(std::move(*current));
    return result;
}

// Each pattern becomes an anchored regex: '*' is any run, '?' one character, everything else
// literal. A matching negated pattern rejects the host whatever its position; otherwise any
// matching positive pattern accepts it. Example: "gpu-*" and "!gpu-login" give true for gpu-node-1
// and false for gpu-login.
bool entryMatchesHost(const SshConfigEntry &entry, const QString &host) {
    bool matched = false;
    for (const QString &rawPattern : entry.patterns) {
        const QString pattern = rawPattern.trimmed();
        if (pattern.isEmpty()) continue;
        const bool negated = pattern.startsWith('!');
        const QString glob = negated ? pattern.mid(1) : pattern;
        QString re;
        re.reserve(glob.size() * 2 + 4);
        for (const QChar c : glob) {
            if (c == '*') re += QStringLiteral(".*");
            else if (c == '?') re += '.';
            else re += QRegularExpression::escape(QString(c));
        }
        // DotMatchesEverything lets '*' and '?' cover any character, line breaks included;
        // matching is case-sensitive.
        const QRegularExpression regex(QRegularExpression::anchoredPattern(re),
                                       QRegularExpression::DotMatchesEverythingOption);
        if (!regex.match(host).hasMatch()) continue;
        if (negated) return false;
        matched = true;
    }
    return matched;
}

SshConfig mergeConfigForHost(const std::vector<SshConfigEntry> &entries, const QString &host) {
    // With no entries, or with no matching block, the result is default-constructed: matched is
    // false and every field is empty.
    if (entries.empty()) return {};
    bool any = false;
    std::map<QString, QString> merged;
    for (const auto &entry : entries) {
        if (!entryMatchesHost(entry, host)) continue;
        any = true;
        for (const auto &[k, v] : entry.options) merged.emplace(k, v);  // keeps the first
    }
    if (!any) return {};
    auto get = [&](const char *key) -> std::optional<QString> {
        auto it = merged.find(QLatin1String(key));
        if (it == merged.end()) return std::nullopt;
        return it->second;
    };
    SshConfig c;
    c.matched = true;
    c.hostName = get("hostname");
    c.user = get("user");
    if (auto p = get("port")) {
        bool ok = false;
        // A port that does not parse as a base-10 integer is dropped, leaving port empty; its
        // range is not checked.
        const int n = p->toInt(&ok, 10);
        if (ok) c.port = n;
    }
    c.identityFile = get("identityfile");
    const auto jump = get("proxyjump");
    const auto command = get("proxycommand");
    // Only a ProxyJump or ProxyCommand with a non-empty value sets hasProxy.
    c.hasProxy = (jump && !jump->isEmpty()) || (command && !command->isEmpty());
    return c;
}

ResolvedSshTarget resolveTarget(const QString &rawHost, const SshConfig &config, const SshSettings &s,
                                const std::optional<QString> &home) {
    ResolvedSshTarget t;
    t.host = normalizeHost(rawHost);
    QString user = QString::fromStdString(s.user);
    int port = s.port;
    std::optional<QString> key;
    if (s.keyFilePath) key = QString::fromStdString(*s.keyFilePath);
    if (s.password) t.password = QString::fromStdString(*s.password);

    // An empty or "root" user, a port of 0, below 0 or 22, and a missing or blank key each count
    // as not given. Only these are replaced by configured values, and only when a block matched.
    const bool userNotGiven = user.trimmed().isEmpty() || user == QLatin1String("root");
    const bool portNotGiven = port <= 0 || port == 22;
    const bool keyNotGiven = !key || key->trimmed().isEmpty();
    if (config.matched) {
        // When the config matched, a user that counts as not given becomes the configured User, or
        // empty without one; so a typed "root" is dropped.
        if (userNotGiven) user = config.user.value_or(QString());
        // Example: settings port 22 with config Port 2222 give 2222, while settings port 2200
        // stays 2200.
        if (portNotGiven && config.port) port = *config.port;
        if (keyNotGiven && config.identityFile && !config.identityFile->isEmpty()) key = *config.identityFile;
    }
    // Only the final key, typed or configured, gets "~/" expanded, using the home passed in.
    if (key && !key->isEmpty()) key = expandHome(*key, home);
    t.port = port;
    t.user = user;
    t.keyFilePath = key;
    // useNative is false only when no block matched, no proxy is set and a non-empty password was
    // given.
    t.useNative = config.matched || config.hasProxy || !t.password || t.password->isEmpty();
    return t;
}

std::vector<SshConfigEntry> loadSshConfigEntries() {
    // The lock is held for the whole load, so concurrent first calls read the file once; each call
    // returns a copy of the cached vector.
    std::lock_guard lock(g_cacheMutex);
    if (g_cache) return *g_cache;
    const auto path = sshConfigPath();
    if (!path) {
        // A missing file is cached as an empty list, so later calls do not resolve the home
        // directory again.
        g_cache.emplace();
        return *g_cache;
    }
    QFile f(*path);
    // An open failure throws without filling the cache, so the next call tries again.
    if (!f.open(QIODevice::ReadOnly))
        throw SshConfigError("Cannot read SSH configuration " + path->toStdString() + ": " +
                             f.errorString().toStdString());
    auto entries = parseSshConfig(f.readAll(), *path);  // throws before the cache is filled
    g_cache = std::move(entries);
    return *g_cache;
}

void resetSshConfigCache() {
    std::lock_guard lock(g_cacheMutex);
    // Disengaging the optional makes the next load resolve the home directory and read the file
    // afresh.
    g_cache.reset();
}

bool isSafeHost(const QString &host) {
    if (host.isEmpty() || host.startsWith('-')) return false;
    for (const QChar c : host) {
        // UTF-16 units are compared with ASCII ranges, so any non-ASCII letter is refused.
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                        u == '.' || u == '-' || u == '_' || u == ':';
        if (!ok) return false;
    }
    return true;
}

QString printableForError(const QString &text) {
    QString out;
    // Keeps the first 80 characters and writes control characters below 0x20 and DEL as \xNN in
    // lower-case hex, so a tab becomes \x09; "..." marks longer text.
    for (const QChar c : text.left(80)) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else out += c;
    }
    if (text.size() > 80) out += QStringLiteral("...");
    return out;
}

}  // namespace velto::ssh_detail
