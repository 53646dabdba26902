#include <gtest/gtest.h>

#include "model/step_config.h"
#include "model/validation_event.h"

using namespace velto;

TEST(StepCatalogue, MultiNodeTestsAreTheFourMultiNodeIds) {
    std::vector<std::string> multi;
    for (const auto &step : reverseSteps())
        for (const auto &id : step.tests)
            if (isMultiNodeTest(id)) multi.push_back(id);
    EXPECT_EQ(multi, (std::vector<std::string>{
                         "inference.llama2_70b.multi_node", "inference.mixtral_8x7b.multi_node",
                         "training.llama31_8b.multi_node", "training.llama2_70b_lora.multi_node"}));
    EXPECT_TRUE(isMultiNodeTest("burn_in.allreduce.2_node"));
    EXPECT_TRUE(isMultiNodeTest("x.2_node.y"));
    EXPECT_FALSE(isMultiNodeTest("stress.nccl_intra"));
    EXPECT_FALSE(isMultiNodeTest("training.multinode"));
    // The network burn-in meets across all nodes as well; the per-node stress does not.
    EXPECT_TRUE(takesRendezvous("burn_in.allreduce"));
    EXPECT_TRUE(takesRendezvous("burn_in.gpudirect_rdma"));
    EXPECT_TRUE(takesRendezvous("inference.llama2_70b.multi_node"));
    EXPECT_FALSE(takesRendezvous("stress.nccl_intra"));
    EXPECT_FALSE(takesRendezvous("training.llama31_8b.single_node"));
}

TEST(ValidationEventJson, WritesPresentFieldsInFixedOrder) {
    ValidationEvent full{EventType::testResult, "R1", "health.1.3", "fail", "health.1.3 on gpu-node-02 FAILED",
                         Json{{"progress", 0.5}, {"node", "gpu-node-02"}}};
    EXPECT_EQ(toJson(full).dump(),
              R"({"type":"test_result","step":"R1","test_id":"health.1.3","status":"fail",)"
              R"("message":"health.1.3 on gpu-node-02 FAILED","data":{"progress":0.5,"node":"gpu-node-02"}})");
    ValidationEvent bare{EventType::bisection, std::nullopt, std::nullopt, std::nullopt, "m"};
    EXPECT_EQ(toJson(bare).dump(), R"({"type":"bisection","message":"m","data":{}})");
}
