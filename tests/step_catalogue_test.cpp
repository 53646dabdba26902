#include <gtest/gtest.h>

#include <set>

#include "model/step_config.h"
#include "model/validation_event.h"

using namespace velto;

TEST(StepCatalogue, HoldsFiveStepsWithFortyFiveTestsInOrder) {
    const auto &steps = reverseSteps();
    ASSERT_EQ(steps.size(), 5u);
    struct Expect {
        const char *step, *name, *skill;
        std::size_t tests;
        StepMode mode;
        const char *modeText;
    };
    const Expect expected[] = {
        {"R1", "Cluster Health Check", "host-check", 26, StepMode::gating, "StepMode.gating"},
        {"R2", "Full Cluster Inference", "container-workload", 5, StepMode::bisectOnFail,
         "StepMode.bisectOnFail"},
        {"R3", "Full Cluster Training", "container-workload", 4, StepMode::bisectOnFail,
         "StepMode.bisectOnFail"},
        {"R4", "Single IP Stress", "container-workload", 7, StepMode::perNode, "StepMode.perNode"},
        {"R5", "Network Stress (Burn-in)", "container-workload", 3, StepMode::sequential,
         "StepMode.sequential"},
    };
    std::set<std::string> allIds;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(expected[i].step);
        EXPECT_EQ(steps[i].step, expected[i].step);
        EXPECT_EQ(steps[i].name, expected[i].name);
        EXPECT_EQ(steps[i].skill, expected[i].skill);
        EXPECT_EQ(steps[i].tests.size(), expected[i].tests);
        EXPECT_EQ(steps[i].mode, expected[i].mode);
        EXPECT_EQ(stepModeText(steps[i].mode), expected[i].modeText);
        allIds.insert(steps[i].tests.begin(), steps[i].tests.end());
    }
    EXPECT_EQ(allIds.size(), 45u) << "test ids are unique across the catalogue";
    EXPECT_EQ(catalogueTestCount(), 45);
    EXPECT_EQ(steps[0].tests.front(), "health.1.1");
    EXPECT_EQ(steps[0].tests[2], "health.1.3");
    EXPECT_EQ(steps[0].tests.back(), "health.1.26");
    EXPECT_EQ(steps[1].tests[2], "inference.llama2_70b.multi_node");
    EXPECT_EQ(steps[3].tests.back(), "stress.ecc_delta");
    EXPECT_EQ(steps[4].tests.back(), "burn_in.gpudirect_rdma");
}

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
}

TEST(ValidationEventJson, WritesPresentFieldsInFixedOrder) {
    ValidationEvent full{"test_result", "R1", "health.1.3", "fail", "health.1.3 on gpu-node-02 FAILED",
                         Json{{"progress", 0.5}, {"node", "gpu-node-02"}}};
    EXPECT_EQ(toJson(full).dump(),
              R"({"type":"test_result","step":"R1","test_id":"health.1.3","status":"fail",)"
              R"("message":"health.1.3 on gpu-node-02 FAILED","data":{"progress":0.5,"node":"gpu-node-02"}})");
    ValidationEvent bare{"bisection", std::nullopt, std::nullopt, std::nullopt, "m"};
    EXPECT_EQ(toJson(bare).dump(), R"({"type":"bisection","message":"m","data":{}})");
}
