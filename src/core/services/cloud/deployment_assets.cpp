/*
 * Finds and reads what a deployment ships to the nodes: a fixed table of workload image archives
 * per vendor, the agent executable for a node's architecture, and the directory that holds the
 * image archives. Both directory searches share executableAncestors, so a search from the
 * executable's directory climbs at most twelve levels, and an environment variable is looked at
 * before any searched path. A missing agent throws std::runtime_error, while the directory lookups
 * answer std::nullopt and leave the choice to the caller.
 */
#include "services/cloud/deployment_assets.h"

#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace velto::deployment {

const std::vector<ImageArchive> &imageArchives() {
    // Built once on first use and kept for the program's life, so the const char* fields point at
    // string literals for as long as anyone holds the table; archiveVendors relies on each
    // vendor's rows being contiguous.
    static const std::vector<ImageArchive> table = {
        {"nvidia", "fennor-inference-nvidia.tar", "velto/fennor-inference:nvidia"},
        {"nvidia", "fennor-training-nvidia.tar", "velto/fennor-training:nvidia"},
        {"nvidia", "fennor-gpu-stress-nvidia.tar", "velto/fennor-gpu-stress:nvidia"},
        {"nvidia", "fennor-collectives-nvidia.tar", "velto/fennor-collectives:nvidia"},
        {"nvidia", "fennor-network-nvidia.tar", "velto/fennor-network:nvidia"},
        {"amd", "fennor-inference-amd.tar", "velto/fennor-inference:amd"},
        {"amd", "fennor-training-amd.tar", "velto/fennor-training:amd"},
        {"amd", "fennor-gpu-stress-amd.tar", "velto/fennor-gpu-stress:amd"},
        {"amd", "fennor-collectives-amd.tar", "velto/fennor-collectives:amd"},
        {"amd", "fennor-network-amd.tar", "velto/fennor-network:amd"},
    };
    return table;
}

std::vector<std::string> archiveVendors() {
    std::vector<std::string> vendors;
    for (const auto &a : imageArchives())
        if (vendors.empty() || vendors.back() != a.vendor) vendors.emplace_back(a.vendor);
    return vendors;
}

namespace {
// The executable's directory and its ancestors, `count` directories at most.
QStringList executableAncestors(int count) {
    QStringList dirs;
    const QString exe = QCoreApplication::applicationDirPath();
    // With no application directory known, no directory is searched and both callers fall through
    // to std::nullopt.
    if (exe.isEmpty()) return dirs;
    QDir dir(exe);
    for (int i = 0; i < count; ++i) {
        dirs << dir.absolutePath();
        // cdUp fails at the filesystem root and ends the walk early: from /a/b/c/d with count 12
        // the list is /a/b/c/d, /a/b/c, /a/b, /a and /, five directories.
        if (!dir.cdUp()) break;
    }
    return dirs;
}
}  // namespace

std::optional<QString> assetsDirectory() {
    const QString configured = qEnvironmentVariable("VELTO_ASSETS_DIR");
    // A set VELTO_ASSETS_DIR is final: without an "agent" folder below it the answer is absent,
    // and the executable's ancestors are not searched.
    if (!configured.isEmpty()) {
        if (QFileInfo(configured + QStringLiteral("/agent")).isDir()) return QDir(configured).absolutePath();
        return std::nullopt;
    }
    for (const QString &dir : executableAncestors(12)) {
        const QString candidate = dir + QStringLiteral("/assets");
        if (QFileInfo(candidate + QStringLiteral("/agent")).isDir()) return candidate;
    }
    return std::nullopt;
}

QByteArray loadAgentBinary(const std::string &arch) {
    const auto dir = assetsDirectory();
    if (!dir)
        throw std::runtime_error(
            "Agent executables not found: no assets/agent directory beside the application (set VELTO_ASSETS_DIR)");
    // An empty file counts as unreadable, so a zero-byte architecture-specific executable falls
    // through to the generic one.
    auto read = [](const QString &path, QByteArray *out) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return false;
        *out = f.readAll();
        return !out->isEmpty();
    };
    QByteArray bytes;
    // Only these two values ever become part of a file name; any other arch goes straight to the
    // generic executable.
    if (arch == "amd64" || arch == "arm64") {
        if (read(*dir + QStringLiteral("/agent/velto-agent-") + QString::fromStdString(arch), &bytes)) return bytes;
    }
    const QString generic = *dir + QStringLiteral("/agent/velto-agent");
    if (!read(generic, &bytes)) throw std::runtime_error("Cannot read the agent executable " + generic.toStdString());
    return bytes;
}

bool hasTarFiles(const QString &dir) {
    const QDir d(dir);
    // Hidden and system entries are listed too, and any entry whose name ends in ".tar" counts,
    // whatever its type.
    for (const QString &name : d.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        if (name.endsWith(QStringLiteral(".tar"))) return true;
    return false;
}

std::optional<QString> findContainerTarDir() {
    // An explicit directory (the demo's CPU images) comes first.
    const QString given = qEnvironmentVariable("VELTO_CONTAINER_DIST");
    // An explicit directory that is missing or holds no ".tar" entry is skipped and the search
    // goes on, unlike VELTO_ASSETS_DIR in assetsDirectory.
    if (!given.isEmpty() && QFileInfo(given).isDir() && hasTarFiles(given)) return given;
    const QString cwd = QDir::currentPath();
    for (const char *rel : {"../containers/dist", "containers/dist"}) {
        // The path is not normalised: a working directory of /home/u/build gives
        // /home/u/build/../containers/dist as the answer.
        const QString path = cwd + QStringLiteral("/") + QString::fromLatin1(rel);
        if (QFileInfo(path).isDir() && hasTarFiles(path)) return path;
    }
    for (const QString &dir : executableAncestors(12)) {
        const QString path = dir + QStringLiteral("/containers/dist");
        if (QFileInfo(path).isDir() && hasTarFiles(path)) return path;
    }
    return std::nullopt;
}

}  // namespace velto::deployment
