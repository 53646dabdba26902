#pragma once

// Target resolution for remote operations: the operator's home directory, the OpenSSH client
// configuration file (parsed once per process), Host pattern matching and the merge of the
// settings the operator typed with what the configuration says about a node.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace velto {

// The four SSH settings the operator gives; any of them may be left empty (user ""; port 0).
struct SshSettings {
    std::string user;
    int port = 0;
    std::optional<std::string> password;
    std::optional<std::string> keyFilePath;
};

namespace ssh_detail {

// One Host block of the configuration file.
struct SshConfigEntry {
    QStringList patterns;                 // in order, none empty
    std::map<QString, QString> options;   // lower-case keyword -> first value in the block
};

// What the configuration says about one host.
struct SshConfig {
    bool matched = false;
    std::optional<QString> hostName;
    std::optional<QString> user;
    std::optional<int> port;
    std::optional<QString> identityFile;
    bool hasProxy = false;
};

// The result of resolution: where and how one operation reaches a node.
struct ResolvedSshTarget {
    QString host;                        // the normalized node address (never the configured HostName)
    int port = 0;                        // <= 0: the ssh program decides (22 in-process)
    QString user;                        // "" = no login name is passed
    std::optional<QString> password;
    std::optional<QString> keyFilePath;  // "~/" already expanded
    bool useNative = true;
};

// The configuration file could not be read as text; the operation that needed it fails.
class SshConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Home directory: HOME / USERPROFILE (sandbox container homes skipped), then /Users/<name> or
// /home/<name> for USER / LOGNAME, then `id -un` and the directory service. Resolved afresh.
std::optional<QString> resolveHomeDir();
// home + "/.ssh/config" when that file exists.
std::optional<QString> sshConfigPath();

// Removes byte order marks, surrounding blanks and surrounding runs of quote characters.
QString normalizeHost(const QString &host);
// "~/x" -> home + "/x" when the home is known; every other form is left as it is.
QString expandHome(const QString &path, const std::optional<QString> &home);
QString expandHome(const QString &path);

// Parses the configuration text into Host blocks. Throws SshConfigError on invalid UTF-8.
std::vector<SshConfigEntry> parseSshConfig(const QByteArray &bytes, const QString &pathForErrors);
bool entryMatchesHost(const SshConfigEntry &entry, const QString &host);
// First matching block that sets a keyword wins.
SshConfig mergeConfigForHost(const std::vector<SshConfigEntry> &entries, const QString &host);
ResolvedSshTarget resolveTarget(const QString &host, const SshConfig &config, const SshSettings &settings,
                                const std::optional<QString> &home);

// The cached configuration of this process (filled on first use, never refreshed).
std::vector<SshConfigEntry> loadSshConfigEntries();
// Forgets the cached configuration so that a test can point HOME elsewhere.
void resetSshConfigCache();

// A node address that may reach an argument list or a remote command: not empty, no leading
// "-", only letters, digits and ". - _ :". Anything else (blanks, quotes, shell or control
// characters) is refused before anything is started.
bool isSafeHost(const QString &host);
// A short, printable form of a refused address for error texts.
QString printableForError(const QString &text);

}  // namespace ssh_detail
}  // namespace velto
