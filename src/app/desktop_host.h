#pragma once

#include <QObject>

#include "controllers/page_host.h"

namespace velto::ui {

// The desktop's side of the page: the platform's URL handler and the views' dialogs.
class DesktopHost : public QObject, public PageHost {
    Q_OBJECT
public:
    using QObject::QObject;

    QCoro::Task<std::optional<IpUploadDraft>> promptIpListUpload() override;
    void openUrl(const QUrl &url) override;
    void showReportPreview() override { emit reportPreviewRequested(); }

signals:
    void reportPreviewRequested();
};

}  // namespace velto::ui
