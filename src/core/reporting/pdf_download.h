#pragma once

#include <memory>
#include <string>

#include <QString>

namespace velto {

// File name of every exported report; an earlier file of that name is replaced.
inline constexpr const char *kPdfFileName = "Velto_Validation_Report.pdf";

// Opens a file with the desktop's default application. Tests install their own.
class FileOpener {
public:
    virtual ~FileOpener() = default;
    // Answers whether the platform accepted the request.
    virtual bool open(const QString &path) = 0;
};

// Hands a file URL to the platform's URL handler (no command interpreter involved).
class DesktopFileOpener : public FileOpener {
public:
    bool open(const QString &path) override;
};

// The user's Downloads folder + file name when that folder exists, else the temporary
// directory + "/" + file name.
QString preferredDownloadPath();

struct DownloadResult {
    bool written = false;  // the file holds the bytes
    bool opened = false;   // the viewer was asked to open it
    QString path;
    QString error;  // why writing failed ("" when written)
};

// Writes the bytes to preferredDownloadPath() (replacing the file atomically, so a failed
// write leaves no half-written report) and opens the file with the opener (the desktop's
// default viewer when none is given).
DownloadResult downloadPdf(const std::string &bytes, FileOpener *opener = nullptr);

// Writes the bytes to a path atomically; answers "" or the reason it failed.
QString writeFileAtomically(const QString &path, const std::string &bytes);

}  // namespace velto
