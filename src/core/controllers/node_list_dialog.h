#pragma once

#include <optional>

#include <QtQmlIntegration/qqmlintegration.h>
#include <QCoroTask>
#include <QString>

#include "controllers/controller.h"
#include "controllers/ip_upload_draft.h"

namespace velto {

class FileChooser;

// The dashboard's "Upload IP List File" dialog: choose a file, see what it holds, upload or
// cancel. prompt() opens it and completes with the draft when it closes.
class NodeListDialog : public Controller {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the page of the application")
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY dialogChanged)
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY dialogChanged)
    Q_PROPERTY(QString draftFileName READ draftFileName NOTIFY dialogChanged)
    Q_PROPERTY(int draftCount READ draftCount NOTIFY dialogChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY dialogChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY dialogChanged)

public:
    explicit NodeListDialog(FileChooser *chooser = nullptr, QObject *parent = nullptr)
        : Controller(parent), m_chooser(chooser) {}

    void setFileChooser(FileChooser *chooser) { m_chooser = chooser; }

    bool isOpen() const { return m_open; }
    bool hasDraft() const { return m_draft.has_value(); }
    QString draftFileName() const { return m_draft ? QString::fromStdString(m_draft->fileName) : QString(); }
    int draftCount() const { return m_draft && m_draft->count ? static_cast<int>(*m_draft->count) : 0; }
    QString errorText() const { return m_error.value_or(QString()); }
    bool hasError() const { return m_error.has_value(); }

    // Opens the dialog with no draft and no error; answers the draft on "Upload", nothing on
    // "Cancel" or a dismissal. A second prompt while one is open answers nothing at once.
    QCoro::Task<std::optional<IpUploadDraft>> prompt();

    QCoro::Task<void> chooseFileAsync();
    Q_INVOKABLE void chooseFile();
    Q_INVOKABLE void upload();
    Q_INVOKABLE void cancel();

    void shutDown() override;

signals:
    void dialogChanged();
    void closed();

private:
    void close(std::optional<IpUploadDraft> result);

    FileChooser *m_chooser;
    bool m_open = false;
    std::optional<IpUploadDraft> m_draft;
    std::optional<QString> m_error;
    std::optional<IpUploadDraft> m_result;
};

}  // namespace velto
