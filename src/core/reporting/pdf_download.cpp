#include "reporting/pdf_download.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace velto {

bool DesktopFileOpener::open(const QString &path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QString preferredDownloadPath() {
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty()) {
        const QFileInfo folder(downloads);
        if (folder.exists() && folder.isDir())
            return QDir(downloads).filePath(QString::fromLatin1(kPdfFileName));
    }
    return QDir::tempPath() + QLatin1Char('/') + QString::fromLatin1(kPdfFileName);
}

QString writeFileAtomically(const QString &path, const std::string &bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
        static_cast<qint64>(bytes.size())) {
        QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    if (!file.commit()) return file.errorString();
    return {};
}

DownloadResult downloadPdf(const std::string &bytes, FileOpener *opener) {
    DownloadResult result;
    result.path = preferredDownloadPath();
    result.error = writeFileAtomically(result.path, bytes);
    if (!result.error.isEmpty()) {
        result.error = QStringLiteral("Could not write %1: %2").arg(result.path, result.error);
        return result;
    }
    result.written = true;
    DesktopFileOpener desktop;
    result.opened = (opener ? opener : &desktop)->open(result.path);
    return result;
}

}  // namespace velto
