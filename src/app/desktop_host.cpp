/*
 * Answers the page's host requests on the desktop. File and path choices go to the FileChooser
 * when one was given; otherwise a signal asks the view to open its file dialog, and the view's
 * call to answerFileChooser resumes the waiting coroutine. chooseFile then checks the extension
 * and reads the whole file. Node list prompts go to the owned NodeListDialog and URLs to the
 * platform handler, and the view can ask for the screen area under the pointer.
 */
#include "desktop_host.h"

#include <QCoroSignal>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

namespace velto::ui {

DesktopHost::DesktopHost(FileChooser *chooser, QObject *parent)
    : QObject(parent), m_chooser(chooser), m_dialog(new NodeListDialog(this, this)) {}

QCoro::Task<std::optional<QString>> DesktopHost::askDialog(QStringList nameFilters) {
    // While a dialog is open, a second request answers none at once instead of waiting.
    if (m_choosing) co_return std::nullopt;  // one file dialog at a time
    // Guards the resume: if the host was destroyed while the dialog was open, the coroutine
    // returns without touching members.
    QPointer<DesktopHost> self(this);
    // Set before the signal, so a request made while the view opens the dialog is refused.
    m_choosing = true;
    emit fileChooserRequested(nameFilters);
    // Suspends until the next fileChooserAnswered, which only answerFileChooser emits.
    const QUrl url = co_await qCoro(this, &DesktopHost::fileChooserAnswered);
    if (!self) co_return std::nullopt;
    m_choosing = false;
    if (url.isEmpty()) co_return std::nullopt;
    // Local files come back as plain paths; any other URL comes back as its text.
    co_return url.isLocalFile() ? url.toLocalFile() : url.toString();
}

QCoro::Task<std::optional<QString>> DesktopHost::choosePath() {
    if (m_chooser) co_return co_await m_chooser->choosePath();
    QStringList anyFile(QStringLiteral("All files (*)"));
    co_return co_await askDialog(std::move(anyFile));
}

QCoro::Task<std::optional<ChosenFile>> DesktopHost::chooseFile(QStringList extensions) {
    if (m_chooser) co_return co_await m_chooser->chooseFile(std::move(extensions));
    QStringList patterns;
    // e.g. {"txt", "csv"} gives the filter "Node lists (*.txt *.csv)".
    for (const QString &ext : extensions) patterns.push_back(QStringLiteral("*.") + ext);
    QStringList filters(QStringLiteral("Node lists (%1)").arg(patterns.join(QLatin1Char(' '))));
    const std::optional<QString> chosen = co_await askDialog(std::move(filters));
    if (!chosen) co_return std::nullopt;
    const QString path = *chosen;
    // The dialog filters by name only; a typed path may still name another kind of file.
    if (!extensions.contains(QFileInfo(path).suffix().toLower())) co_return std::nullopt;
    // The whole file is read in one go; a file that cannot be opened is logged and answered as
    // none.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "Could not read" << path << ":" << file.errorString();
        co_return std::nullopt;
    }
    // Display name without its directory, the bytes, and the full path.
    co_return ChosenFile{QFileInfo(path).fileName(), file.readAll(), path};
}

void DesktopHost::answerFileChooser(const QUrl &url) { emit fileChooserAnswered(url); }

QCoro::Task<std::optional<IpUploadDraft>> DesktopHost::promptIpListUpload() { return m_dialog->prompt(); }

void DesktopHost::openUrl(const QUrl &url) { QDesktopServices::openUrl(url); }

QRect DesktopHost::availableAreaUnderPointer() const {
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    // The pointer may be between screens, so the primary screen is used instead; only with no
    // screen at all is the rectangle empty.
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

}  // namespace velto::ui
