/*
 * Builds, in a fresh owner-only temporary directory, a tar archive of SSH material for the
 * launcher: a client key pair, a host key pair, an authorized_keys file that admits the client key
 * with restrict, and a known_hosts file that trusts the host key under any host name. The returned
 * bundle holds the temporary directory, so the archive lasts as long as the bundle does. Each
 * failing step throws std::runtime_error.
 */
#include "services/cloud/launcher_keys.h"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace velto {
namespace {

void runTool(const QString &program, const QStringList &args) {
    const QString exe = QStandardPaths::findExecutable(program);
    if (exe.isEmpty()) throw std::runtime_error(program.toStdString() + " not found: the launcher keys cannot be made");
    QProcess p;
    // Output is merged into one channel, and none of it is read or reported.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(exe, args);
    // Waits up to 30 seconds; on timeout the process is killed, and any failure throws with the
    // exit code only.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        p.kill();
        // The output of ssh-keygen -q and tar -c holds no key material, but it is left out all the same.
        throw std::runtime_error(program.toStdString() + " failed while making the launcher keys (exit status " +
                                 std::to_string(p.exitCode()) + ")");
    }
}

QByteArray readAll(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

void writePrivate(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    // Permissions are narrowed to owner read and write after the bytes are written.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace

LauncherKeyBundle makeLauncherKeyBundle() {
    LauncherKeyBundle b;
    b.dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/velto-launcher-keys-XXXXXX"));
    if (!b.dir->isValid()) throw std::runtime_error("cannot create a temporary directory for the launcher keys");
    // The directory is made owner-only before any key is created inside it.
    QFile::setPermissions(b.dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString keys = b.dir->filePath(QStringLiteral("keys"));
    if (!QDir().mkdir(keys)) throw std::runtime_error("cannot create the launcher key directory");
    QFile::setPermissions(keys, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Both key pairs are Ed25519 without a passphrase and share the comment "velto-launcher".
    for (const char *name : {"id_ed25519", "host_key"})
        runTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                                               QString(), QStringLiteral("-C"), QStringLiteral("velto-launcher"), QStringLiteral("-f"),
                                               keys + QLatin1Char('/') + QLatin1String(name)});
    const QByteArray launcherPublic = readAll(keys + QStringLiteral("/id_ed25519.pub")).trimmed();
    const QByteArray hostPublic = readAll(keys + QStringLiteral("/host_key.pub")).trimmed();
    // Commands only: no port, agent or X11 forwarding and no terminal for the launcher's login.
    writePrivate(keys + QStringLiteral("/authorized_keys"), "restrict " + launcherPublic + "\n");
    // The containers' sshd presents this one host key on every node ("[node]:2222").
    writePrivate(keys + QStringLiteral("/known_hosts"), "* " + hostPublic + "\n");
    // Each name in kFiles is narrowed to owner read and write, the ssh-keygen outputs as well as
    // the two files written here.
    for (const char *name : LauncherKeyBundle::kFiles)
        QFile::setPermissions(keys + QLatin1Char('/') + QLatin1String(name), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    b.archive = b.dir->filePath(QStringLiteral("launcher-keys.tar"));
    // -C makes tar store bare file names taken from the keys directory, and only the names in
    // kFiles are archived.
    QStringList args = {QStringLiteral("-C"), keys, QStringLiteral("-cf"), b.archive};
    for (const char *name : LauncherKeyBundle::kFiles) args << QLatin1String(name);
    runTool(QStringLiteral("tar"), args);
    QFile::setPermissions(b.archive, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return b;
}

}  // namespace velto
