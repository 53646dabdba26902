// The typed outcomes of the cluster operations turn back into the result maps that fennor-cli
// prints: keys in their fixed order, optional keys only when they apply, "success" false as
// soon as one node or one image load failed.
#include <gtest/gtest.h>

#include "model/cluster_outcome.h"

using namespace velto;

// Both branches of the node map: a reachable node writes "info" and drops its error, and an
// unreachable one writes "error" (even an empty one) and drops its info. One unreachable node is
// enough to make "success" false.
TEST(OutcomeMaps, NodeTestMapsReachableAndUnreachableNodes) {
    const NodeTestOutcome outcome{{{"10.0.0.1", true, "gpu-a\nLinux gpu-a", "ignored"}, {"10.0.0.2", false, "ignored", ""}}};
    EXPECT_EQ(outcome.toJson().dump(),
              R"({"success":false,"nodes":[{"hostname":"10.0.0.1","status":"reachable","info":"gpu-a\nLinux gpu-a"},)"
              R"({"hostname":"10.0.0.2","status":"unreachable","error":""}]})");
    // firstFailure answers a pointer into the outcome's own nodes vector, so the check compares
    // addresses: index 1 is the first unreachable node.
    EXPECT_EQ(outcome.firstFailure(), &outcome.nodes[1]);
}

TEST(OutcomeMaps, DeploymentFailsOnAnAgentOrAnImageAndWritesContainersOnlyWhenTheyRan) {
    // Agent fields are hostname, deployed, arch, retried and error. With containers left as
    // nullopt, success rests on the agents alone and the map has no "containers" key.
    AgentDeployOutcome agents{{{"a", true, "arm64", true, ""}, {"b", true, "amd64", false, ""}}, std::nullopt};
    EXPECT_TRUE(agents.success());
    EXPECT_EQ(agents.toJson().dump(),
              R"({"success":true,"nodes":[{"hostname":"a","deployed":true,"arch":"arm64","retried":true},)"
              R"({"hostname":"b","deployed":true,"arch":"amd64","retried":false}]})");

    // Every agent in place, one image not loaded on one node.
    ImageOutcome image{"velto/fennor-inference:nvidia", "fennor-inference-nvidia.tar", "nvidia", {}};
    // A loaded node writes its output and no error. The "ignored" strings show that the unused
    // field is never written.
    image.nodes.push_back({"a", "nvidia", true, "Loaded image", "ignored"});
    image.nodes.push_back({"b", "nvidia", false, "ignored", "no space left"});
    // The node's vendor is nullopt, so its map leaves out "vendor" altogether, as the expected
    // dump for host c shows.
    ImageOutcome preflight{"vendor-detection", "", "unknown", {{"c", std::nullopt, false, "", "Unsupported"}}};
    agents.containers = ContainerDeployment{{image, preflight}, std::nullopt};
    // Both agents deployed, yet one failed image load on one node makes the whole deployment fail.
    EXPECT_FALSE(agents.success());
    EXPECT_EQ(agents.toJson()["containers"].dump(),
              R"({"success":false,"images":[{"name":"velto/fennor-inference:nvidia","tar":"fennor-inference-nvidia.tar",)"
              R"("vendor":"nvidia","nodes":[{"hostname":"a","vendor":"nvidia","loaded":true,"output":"Loaded image"},)"
              R"({"hostname":"b","vendor":"nvidia","loaded":false,"error":"no space left"}]},)"
              R"({"name":"vendor-detection","tar":"","vendor":"unknown","nodes":[{"hostname":"c","loaded":false,)"
              R"("error":"Unsupported"}]}]})");

    // A failed agent fails the deployment with its error; the whole image phase failing comes
    // with its own error before the (empty) image list.
    const AgentDeployOutcome broken{{{"a", false, "amd64", false, "scp failed"}}, std::nullopt};
    EXPECT_FALSE(broken.success());
    // Only the failed agent writes "error"; the deployed agents above, with empty errors, have
    // none.
    EXPECT_EQ(broken.toJson()["nodes"][0].dump(),
              R"({"hostname":"a","deployed":false,"arch":"amd64","retried":false,"error":"scp failed"})");
    const ContainerDeployment missing{{}, std::string("Directory not found: /x")};
    EXPECT_FALSE(missing.success());
    // The phase error sits between "success" and "images", and on its own it makes success false
    // even with no images.
    EXPECT_EQ(missing.toJson().dump(), R"({"success":false,"error":"Directory not found: /x","images":[]})");
    // A default-constructed deployment, with no images and no error, counts as success.
    EXPECT_TRUE(ContainerDeployment{}.success());
}

TEST(OutcomeMaps, AgentStartWritesTheTunnelErrorOnlyWhenThereIsOne) {
    const AgentStartOutcome outcome{{
        {"a", true, "http://localhost:40001/", "ssh", "", ""},
        {"b", true, "http://b:9200/", "direct-fallback", "Bad state: SSH tunnel to b failed", ""},
        {"c", false, "http://c:9200/", "not-started", "", "startAgent c failed: AGENT_NOT_RESPONDING"},
    }};
    // Node b started over the direct fallback and still counts as started. Only c's failure makes
    // success false.
    EXPECT_FALSE(outcome.success());
    // "tunnel_error" appears only for b, whose tunnel error is non-empty, and "error" only for c.
    EXPECT_EQ(outcome.toJson().dump(),
              R"({"success":false,"nodes":[{"hostname":"a","started":true,"a2a_url":"http://localhost:40001/",)"
              R"("tunnel_mode":"ssh"},{"hostname":"b","started":true,"a2a_url":"http://b:9200/",)"
              R"("tunnel_mode":"direct-fallback","tunnel_error":"Bad state: SSH tunnel to b failed"},)"
              R"({"hostname":"c","started":false,"a2a_url":"http://c:9200/","tunnel_mode":"not-started",)"
              R"("error":"startAgent c failed: AGENT_NOT_RESPONDING"}]})");
}

TEST(OutcomeMaps, SessionReplyStaysUnchanged) {
    const SessionOutcome named{Json{{"status", "created"}, {"session_id", "s-1"}, {"extra", 3}}};
    // The reply JSON is passed through untouched, including keys the outcome does not name such as
    // "extra".
    EXPECT_EQ(named.toJson().dump(), R"({"status":"created","session_id":"s-1","extra":3})");
    EXPECT_EQ(named.sessionId(), std::optional<std::string>("s-1"));
    const SessionOutcome unnamed{Json{{"session_id", 7}}};
    // sessionId answers a value only when "session_id" is a string; the number 7 gives nullopt.
    EXPECT_FALSE(unnamed.sessionId().has_value());
}
