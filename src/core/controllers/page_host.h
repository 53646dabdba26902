#pragma once

#include <optional>

#include <QCoroTask>
#include <QUrl>

#include "controllers/file_chooser.h"
#include "controllers/ip_upload_draft.h"

namespace velto {

// What the page state needs from the surface that shows it: the file chooser, the node list
// prompt, the platform's URL handler and the report preview. The desktop application
// implements it with dialogs; tests answer it directly.
class PageHost : public FileChooser {
public:
    // Lets the operator choose and check a node list; nothing when cancelled.
    virtual QCoro::Task<std::optional<IpUploadDraft>> promptIpListUpload() = 0;
    // Hands a link to the platform's URL handler; the result is not examined.
    virtual void openUrl(const QUrl &url) = 0;
    // Shows the stored report.
    virtual void showReportPreview() = 0;
};

}  // namespace velto
