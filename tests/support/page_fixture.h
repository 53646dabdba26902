#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/mock/mock_fennor_api.h"
#include "controllers/page_host.h"
#include "controllers/page_controller.h"

namespace velto::test {

// Answers the page's platform requests the way an operator and a desktop would: the node list
// prompt gives the scripted drafts in turn (nothing once they run out, as a cancel does), links
// and previews are recorded.
class ScriptedHost : public PageHost {
public:
    std::deque<std::optional<IpUploadDraft>> drafts;
    // Answers of the file chooser in turn (nothing once they run out, as a cancel does), and
    // the extensions each request allowed.
    std::deque<std::optional<ChosenFile>> files;
    std::vector<QStringList> chooserExtensions;
    std::vector<QUrl> openedUrls;
    int previews = 0;

    QCoro::Task<std::optional<IpUploadDraft>> promptIpListUpload() override {
        if (drafts.empty()) co_return std::nullopt;
        auto next = drafts.front();
        drafts.pop_front();
        co_return next;
    }
    QCoro::Task<std::optional<ChosenFile>> chooseFile(QStringList extensions) override {
        chooserExtensions.push_back(extensions);
        if (files.empty()) co_return std::nullopt;
        auto next = files.front();
        files.pop_front();
        co_return next;
    }
    std::deque<QString> paths;
    QCoro::Task<std::optional<QString>> choosePath() override {
        if (paths.empty()) co_return std::nullopt;
        QString next = paths.front();
        paths.pop_front();
        co_return next;
    }
    void openUrl(const QUrl &url) override { openedUrls.push_back(url); }
    void showReportPreview() override { ++previews; }
};

// A page over the mock contract with a scripted host and no pause before long actions.
struct PageFixture {
    MockFennorApi *api = nullptr;  // owned by the page's provider
    ScriptedHost host;
    std::unique_ptr<PageController> page;

    PageFixture() {
        auto mock = std::make_unique<MockFennorApi>();
        api = mock.get();
        page = std::make_unique<PageController>(std::make_unique<ApiProvider>(std::move(mock)));
        page->setHost(&host);
        page->setActionDelay(std::chrono::milliseconds(0));
    }

    static IpUploadDraft draft(std::vector<std::string> ips, std::string name = "nodes.txt") {
        IpUploadDraft d;
        d.fileName = std::move(name);
        if (!ips.empty()) d.count = static_cast<std::int64_t>(ips.size());
        d.addresses = std::move(ips);
        return d;
    }
};

}  // namespace velto::test
