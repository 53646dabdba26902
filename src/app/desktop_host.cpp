#include "desktop_host.h"

#include <QDesktopServices>

namespace velto::ui {

QCoro::Task<std::optional<IpUploadDraft>> DesktopHost::promptIpListUpload() {
    // The upload dialog is not part of this build's views yet: nothing is chosen.
    co_return std::nullopt;
}

void DesktopHost::openUrl(const QUrl &url) { QDesktopServices::openUrl(url); }

}  // namespace velto::ui
