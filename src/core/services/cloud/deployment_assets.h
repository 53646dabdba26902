#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

namespace velto::deployment {

// One workload image archive: the vendor it is built for, its file name in the archive
// directory, and the name the image is known by once loaded.
struct ImageArchive {
    const char *vendor;
    const char *file;
    const char *image;
};

// Every archive, vendors in order and each vendor's archives in load order.
const std::vector<ImageArchive> &imageArchives();
// The vendors that have archives, in table order ("nvidia", "amd").
std::vector<std::string> archiveVendors();

// The directory that holds the application's assets (the agent executables below
// "agent/"): VELTO_ASSETS_DIR when set, else the first "assets" directory with an "agent"
// folder found in the executable's directory or one of its ancestors. Absent when none.
std::optional<QString> assetsDirectory();

// The agent executable for an architecture ("amd64", "arm64"; anything else takes the
// generic one). The specific one falls back to the generic "velto-agent"; throws
// std::runtime_error naming the file when the generic one cannot be read either.
QByteArray loadAgentBinary(const std::string &arch);

// The archive directory: "../containers/dist" and "containers/dist" below the working
// directory, then "containers/dist" below the executable's directory and its ancestors
// (twelve directories in all); the first that holds a ".tar" entry.
std::optional<QString> findContainerTarDir();
bool hasTarFiles(const QString &dir);

}  // namespace velto::deployment
