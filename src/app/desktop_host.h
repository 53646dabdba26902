#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QRect>
#include <QStringList>

#include "controllers/node_list_dialog.h"
#include "controllers/page_host.h"

namespace velto::ui {

// The desktop's side of the page: the file chooser dialog, the node list dialog, the platform's
// URL handler and the report preview. A chooser handed in answers file requests instead of
// the dialog (tests, scripted runs).
class DesktopHost : public QObject, public PageHost {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the page of the application")
    Q_PROPERTY(velto::NodeListDialog *nodeListDialog READ nodeListDialog CONSTANT)

public:
    explicit DesktopHost(FileChooser *chooser = nullptr, QObject *parent = nullptr);

    NodeListDialog *nodeListDialog() const { return m_dialog; }

    QCoro::Task<std::optional<ChosenFile>> chooseFile(QStringList extensions) override;
    QCoro::Task<std::optional<QString>> choosePath() override;
    QCoro::Task<std::optional<IpUploadDraft>> promptIpListUpload() override;
    void openUrl(const QUrl &url) override;
    void showReportPreview() override { emit reportPreviewRequested(); }

    // The view's file dialog closed: the chosen file's URL, or an empty one when cancelled.
    Q_INVOKABLE void answerFileChooser(const QUrl &url);
    // The visible area of the screen under the pointer (the primary screen when none holds
    // it); an empty rectangle without screens.
    Q_INVOKABLE QRect availableAreaUnderPointer() const;

signals:
    // The view opens its file dialog with these name filters and answers through
    // answerFileChooser.
    void fileChooserRequested(const QStringList &nameFilters);
    void fileChooserAnswered(const QUrl &url);
    void reportPreviewRequested();

private:
    // Opens the view's file dialog and answers the chosen local path.
    QCoro::Task<std::optional<QString>> askDialog(QStringList nameFilters);

    FileChooser *m_chooser;
    NodeListDialog *m_dialog;
    bool m_choosing = false;
};

}  // namespace velto::ui
