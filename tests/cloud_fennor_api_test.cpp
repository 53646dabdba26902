#include <gtest/gtest.h>

#include "services/cloud/cloud_fennor_api.h"
#include "model/errors.h"
#include "support/run_task.h"

using namespace velto;
using velto::test::runTask;

TEST(CloudFennorApi, StartsWithEmptySettingsAndLists) {
    CloudFennorApi api(QStringLiteral("http://127.0.0.1:9/"));
    EXPECT_EQ(api.sshSettings().user, "");
    EXPECT_EQ(api.sshSettings().port, 0);
    EXPECT_FALSE(api.sshSettings().password.has_value());
    EXPECT_FALSE(api.sshSettings().keyFilePath.has_value());
    EXPECT_TRUE(api.clusterIps().empty());
    EXPECT_TRUE(api.workerUrls().empty());
    EXPECT_TRUE(api.agentCards().empty());
    EXPECT_EQ(api.cloudClient().baseUrl(), QStringLiteral("http://127.0.0.1:9"));
    EXPECT_TRUE(api.sessionId().has_value());
}

TEST(CloudFennorApi, NodeOperationsNeedTheNodeList) {
    CloudFennorApi api(QStringLiteral("http://127.0.0.1:9"));
    const std::string expected = "Bad state: No cluster IPs. Call submitClusterIps first.";
    EXPECT_EQ(runTask(api.testNodes()).error, expected);
    EXPECT_EQ(runTask(api.deployAgents()).error, expected);
    EXPECT_EQ(runTask(api.deployContainers("containers/dist")).error, expected);
    EXPECT_EQ(runTask(api.startAgents()).error, expected);
}

TEST(CloudFennorApi, DisposeClosesEverythingOnce) {
    CloudFennorApi api(QStringLiteral("http://127.0.0.1:9"));
    EXPECT_EQ(api.diagnosticExecutor(), nullptr);  // never ran a validation
    api.dispose();
    EXPECT_TRUE(api.isDisposed());
    EXPECT_TRUE(api.a2aClient().isClosed());
    EXPECT_TRUE(api.cloudClient().isClosed());
    api.dispose();  // a second call is harmless
}
