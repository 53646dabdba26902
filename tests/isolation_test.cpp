#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "engine/isolation.h"

using namespace velto::isolation;

namespace {

// Planted faults: a group fails when it holds a bad node, both nodes of a bad pair, or a node
// that fails with every partner together with any other node; a flaky node fails the first
// `flakyRuns` groups it is in; an erring node makes its groups error instead of failing.
struct Plant {
    std::set<std::size_t> bad;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::set<std::size_t> lonely;  // passes alone, fails with anyone
    std::set<std::size_t> flaky;
    int flakyRuns = 1;
    std::set<std::size_t> erring;
    std::vector<std::size_t> failedAlone;  // what the step's single-node tests showed
};

struct Outcome {
    std::vector<Finding> findings;
    std::size_t rounds = 0, groupRuns = 0;
    std::vector<std::vector<Group>> waves;
};

Outcome isolate(std::size_t n, Plant plant, Options options = {}) {
    AdaptiveIsolation run(n, options, {}, plant.failedAlone);
    Outcome out;
    std::map<std::size_t, int> flakyLeft;
    for (std::size_t f : plant.flaky) flakyLeft[f] = plant.flakyRuns;
    for (auto wave = run.nextWave(); !wave.empty(); wave = run.nextWave()) {
        out.waves.push_back(wave);
        EXPECT_LE(wave.size(), options.maxConcurrentGroups);
        std::set<std::size_t> seen;
        std::vector<Verdict> verdicts;
        for (const auto &group : wave) {
            for (std::size_t node : group) EXPECT_TRUE(seen.insert(node).second) << "node " << node << " twice in a round";
            auto has = [&](std::size_t node) { return std::binary_search(group.begin(), group.end(), node); };
            bool fails = std::any_of(group.begin(), group.end(), [&](std::size_t x) { return plant.bad.count(x) > 0; });
            for (const auto &[a, b] : plant.pairs) fails = fails || (has(a) && has(b));
            for (std::size_t x : plant.lonely) fails = fails || (has(x) && group.size() > 1);
            for (auto &[x, left] : flakyLeft)
                if (has(x) && left > 0) {
                    --left;
                    fails = true;
                }
            const bool errs = std::any_of(group.begin(), group.end(), [&](std::size_t x) { return plant.erring.count(x) > 0; });
            verdicts.push_back(errs ? Verdict::error : fails ? Verdict::fail : Verdict::pass);
        }
        run.report(verdicts);
    }
    EXPECT_TRUE(run.done());
    out.findings = run.findings();
    out.rounds = run.rounds();
    out.groupRuns = run.groupRuns();
    return out;
}

std::set<std::size_t> named(const Outcome &o, Finding::Kind kind) {
    std::set<std::size_t> out;
    for (const auto &f : o.findings)
        if (f.kind == kind) out.insert(f.nodes.begin(), f.nodes.end());
    return out;
}

}  // namespace

TEST(AdaptiveIsolation, NamesExactlyThePlantedFaults) {
    struct Case {
        std::string name;
        std::size_t n;
        Plant plant;
        std::set<std::size_t> nodes, marginal;
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        std::size_t maxRounds;
    };
    const std::vector<Case> cases = {
        {"one of 64", 64, {{37}}, {37}, {}, {}, 6},
        {"three of 256", 256, {{3, 100, 101}}, {3, 100, 101}, {}, {}, 8},
        {"five of 1024", 1024, {{0, 511, 512, 700, 1023}}, {0, 511, 512, 700, 1023}, {}, {}, 8},
        {"two nodes, second bad", 2, {{1}}, {1}, {}, {}, 3},
        {"a single node", 1, {{0}}, {0}, {}, {}, 1},
        {"every node of 8", 8, {{0, 1, 2, 3, 4, 5, 6, 7}}, {0, 1, 2, 3, 4, 5, 6, 7}, {}, {}, 1},
        {"every node of 64", 64, {.bad = [] { std::set<std::size_t> all; for (std::size_t i = 0; i < 64; ++i) all.insert(i); return all; }()},
         [] { std::set<std::size_t> all; for (std::size_t i = 0; i < 64; ++i) all.insert(i); return all; }(), {}, {}, 7},
        {"an erring node", 64, {.erring = {9}}, {9}, {}, {}, 6},
        {"a flaky node fails once", 64, {.flaky = {20}}, {}, {}, {}, 12},
        {"a flaky node fails down to itself", 64, {.flaky = {20}, .flakyRuns = 2}, {}, {20}, {}, 8},
        {"a pair inside a first group", 64, {.pairs = {{8, 10}}}, {}, {}, {{8, 10}}, 12},
        {"a pair across first groups", 1024, {.pairs = {{5, 900}}}, {}, {}, {{5, 900}}, 30},
        {"a node failing with every partner", 64, {.lonely = {33}}, {33}, {}, {}, 12},
        {"a bad node beside a bad pair", 256, {.bad = {200}, .pairs = {{1, 130}}}, {200}, {}, {{1, 130}}, 30},
        // Pairs behind a bad node: found by the run of the rest once the bad node is named.
        {"a pair inside the bad node's group", 64, {.bad = {5}, .pairs = {{4, 6}}}, {5}, {}, {{4, 6}}, 20},
        {"a pair from the bad node's group to a passing one", 64, {.bad = {5}, .pairs = {{6, 40}}}, {5}, {}, {{6, 40}}, 20},
        {"a pair from a bad node's group to another's", 1024, {.bad = {3, 700}, .pairs = {{4, 701}}}, {3, 700}, {}, {{4, 701}}, 30},
        // Nodes that failed a single-node test seed the search.
        {"a seeded bad node", 64, {.bad = {37}, .failedAlone = {37}}, {37}, {}, {}, 3},
        {"a seed that passes with its partner", 64, {.flaky = {20}, .flakyRuns = 0, .failedAlone = {20}}, {}, {20}, {}, 3},
        {"a seed beside an unseeded bad node", 256, {.bad = {9, 100}, .failedAlone = {100}}, {9, 100}, {}, {}, 9},
        {"every node seeded", 4, {.bad = {0, 1, 2, 3}, .failedAlone = {0, 1, 2, 3}}, {0, 1, 2, 3}, {}, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = isolate(c.n, c.plant);
        EXPECT_EQ(named(o, Finding::Kind::node), c.nodes);
        EXPECT_EQ(named(o, Finding::Kind::marginal), c.marginal);
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (const auto &f : o.findings)
            if (f.kind == Finding::Kind::pair) pairs.emplace_back(f.nodes[0], f.nodes[1]);
        EXPECT_EQ(pairs, c.pairs);
        EXPECT_LE(o.rounds, c.maxRounds);
        for (const auto &f : o.findings) EXPECT_FALSE(f.evidence.empty());
    }
}

TEST(AdaptiveIsolation, EvidenceSaysHowEachFindingWasReached) {
    auto name = [](std::size_t i) { return "n" + std::to_string(i); };
    auto evidence = [&](std::size_t n, Plant plant) {
        AdaptiveIsolation run(n, {}, name);
        std::map<std::size_t, int> flaky;
        for (auto wave = run.nextWave(); !wave.empty(); wave = run.nextWave()) {
            std::vector<Verdict> verdicts;
            for (const auto &g : wave) {
                auto has = [&](std::size_t x) { return std::binary_search(g.begin(), g.end(), x); };
                bool fails = std::any_of(g.begin(), g.end(), [&](std::size_t x) { return plant.bad.count(x) > 0; });
                for (const auto &[a, b] : plant.pairs) fails = fails || (has(a) && has(b));
                for (std::size_t x : plant.lonely) fails = fails || (has(x) && g.size() > 1);
                for (std::size_t x : plant.flaky) fails = fails || (has(x) && flaky[x]++ < plant.flakyRuns);
                const bool errs = std::any_of(g.begin(), g.end(), [&](std::size_t x) { return plant.erring.count(x) > 0; });
                verdicts.push_back(errs ? Verdict::error : fails ? Verdict::fail : Verdict::pass);
            }
            run.report(verdicts);
        }
        std::vector<std::string> out;
        for (const auto &f : run.findings()) out.push_back(f.evidence);
        return out;
    };
    // The partner is the first node known to pass that no open search holds.
    EXPECT_EQ(evidence(4, {{2}}), (std::vector<std::string>{"failed alone, and failed again with n0"}));
    EXPECT_EQ(evidence(4, {.erring = {2}}), (std::vector<std::string>{"errored alone, and errored again with n0"}));
    // Where no node passed, a node that failed with its group and alone is named at once; a
    // single node, failed once in the step, runs alone once more.
    EXPECT_EQ(evidence(2, {{0, 1}}),
              (std::vector<std::string>{"failed with its group and again alone; no node passed to confirm it with",
                                        "failed with its group and again alone; no node passed to confirm it with"}));
    EXPECT_EQ(evidence(1, {{0}}), (std::vector<std::string>{"failed alone, and failed again alone (no known-good partner)"}));
    EXPECT_EQ(evidence(4, {.flaky = {3}}), (std::vector<std::string>{"failed alone once, then passed with n0"}));
    EXPECT_EQ(evidence(8, {.pairs = {{1, 6}}}),
              (std::vector<std::string>{"n1 and n6 fail together; each passes alone, n1 with n0 and n6 with n2"}));
    EXPECT_EQ(evidence(8, {.lonely = {6}}),
              (std::vector<std::string>{"passes alone but fails with every partner: with n7, with n0 and with n2"}));
    // n4 fails with n5 and with n0, its first partner, but passes with a third: two pairs.
    EXPECT_EQ(evidence(8, {.pairs = {{0, 4}, {4, 5}}}),
              (std::vector<std::string>{
                  "n4 and n5 fail together; each passes alone, n4 with n2 and n5 with n1",
                  "n4 and n0 fail together; n4 fails with n5 and n0 only, it passes alone and with n2"}));
    EXPECT_EQ(evidence(4, {.flaky = {1}, .flakyRuns = 0}),
              (std::vector<std::string>{"the failure of n0, n1, n2 and n3 together did not recur in any combination of them"}));
}

TEST(AdaptiveIsolation, RoundsStayWithinTheConcurrencyBoundAndStopWhenAccountedFor) {
    // One failing node of 64 in 16 groups of 4: 16 groups, then the failing group's four nodes
    // alone beside the 15 passing groups together, then the confirmation, then the other 63
    // together: 4 rounds, 16 + 5 + 1 + 1 group runs, no passing group run alone twice.
    const Outcome o = isolate(64, {{37}});
    EXPECT_EQ(o.rounds, 4u);
    EXPECT_EQ(o.groupRuns, 23u);
    ASSERT_EQ(o.waves.size(), 4u);
    EXPECT_EQ(o.waves[0].size(), 16u);
    EXPECT_EQ(o.waves[1], (std::vector<Group>{{36}, {37}, {38}, {39}, [] {
                               Group rest;
                               for (std::size_t i = 0; i < 64; ++i)
                                   if (i < 36 || i > 39) rest.push_back(i);
                               return rest;
                           }()}));
    EXPECT_EQ(o.waves[2], (std::vector<Group>{{0, 37}}));
    ASSERT_EQ(o.waves[3].size(), 1u);
    EXPECT_EQ(o.waves[3][0].size(), 63u);
    EXPECT_FALSE(std::binary_search(o.waves[3][0].begin(), o.waves[3][0].end(), 37u));
    // Five failing groups of 64 share the 16: each splits three ways (15 runs beside the
    // passing groups' run), and every level after that as well.
    const Outcome five = isolate(1024, {{10, 200, 400, 600, 1000}});
    ASSERT_GE(five.waves.size(), 2u);
    EXPECT_EQ(five.waves[1].size(), 16u);
    EXPECT_EQ(five.waves[1][0].size(), 22u);
    // A bound of 3 groups: the 16 first groups take 6 rounds.
    const Outcome bounded = isolate(64, {{37}}, Options{3, 16});
    EXPECT_EQ(named(bounded, Finding::Kind::node), (std::set<std::size_t>{37}));
    EXPECT_EQ(bounded.waves[0].size(), 3u);
    // Then halves (the passing groups' run takes the third place), the node alone, the
    // confirmation, the rest.
    EXPECT_EQ(bounded.rounds, 6u + 2u + 1u + 1u);
    // A seed is not searched for: the first round splits the other 63 nodes, the seed waits
    // for their partner.
    const Outcome seeded = isolate(64, {.bad = {37}, .failedAlone = {37}});
    ASSERT_EQ(seeded.waves.size(), 3u);
    for (const auto &group : seeded.waves[0]) EXPECT_FALSE(std::binary_search(group.begin(), group.end(), 37u));
    EXPECT_EQ(seeded.waves[1], (std::vector<Group>{{0, 37}}));
}

TEST(AdaptiveIsolation, ForecastAndModeTexts) {
    const auto one = AdaptiveIsolation::forecast(1024, 1);
    // 16 groups, 64 split 15 ways, the 4 or 5 left alone, the confirmation, the rest.
    EXPECT_EQ(one.rounds, 5u);
    const auto five = AdaptiveIsolation::forecast(1024, 5);
    EXPECT_LE(five.rounds, 8u);
    EXPECT_GT(five.groupRuns, one.groupRuns);
    // Known from a single-node test: the first round, the confirmation, the rest.
    EXPECT_EQ(AdaptiveIsolation::forecast(1024, 1, {}, {700}).rounds, 3u);
    EXPECT_EQ(AdaptiveIsolation::forecast(0, 3).rounds, 0u);
    EXPECT_EQ(AdaptiveIsolation::forecast(1, 1).pairRounds, 0u);
    // The figure of a fault between two nodes holds for such faults wherever they lie, alone or
    // behind a bad node (whose search comes first), is at most two rounds above the most they
    // took, and is no figure of bad nodes.
    for (const std::size_t n : {8u, 64u, 256u, 1024u}) {
        SCOPED_TRACE(std::to_string(n) + " nodes");
        const auto f = AdaptiveIsolation::forecast(n, 1);
        EXPECT_GT(f.pairRounds, f.rounds);
        std::mt19937 random(static_cast<unsigned>(n));
        std::uniform_int_distribution<std::size_t> pick(0, n - 1);
        std::size_t most = 0;
        for (int draw = 0; draw < 60; ++draw) {
            std::size_t a = pick(random), b = pick(random), bad = pick(random);
            while (a == b) b = pick(random);
            Plant plant{.pairs = {{std::min(a, b), std::max(a, b)}}};
            // Every other draw behind a bad node, half of those beside it in its first group.
            if (draw % 2 == 1) {
                if (draw % 4 == 1) bad = std::min(a, b) + 1 < std::max(a, b) ? std::min(a, b) + 1 : n;
                if (bad != a && bad != b && bad < n) plant.bad = {bad};
            }
            const Outcome o = isolate(n, plant);
            most = std::max(most, o.rounds);
            EXPECT_LE(o.rounds, f.pairRounds) << a << "-" << b << (plant.bad.empty() ? "" : " behind a bad node");
        }
        EXPECT_GE(most + 2, f.pairRounds);
    }
    // A pair hidden behind a bad node, the course that took one round more than the figure
    // before it counted that course: on 8 nodes in groups of 2, from the group before the bad
    // node's to the last node of the bad node's.
    EXPECT_LE(isolate(8, {.bad = {4}, .pairs = {{0, 5}}}, {4, 4}).rounds, AdaptiveIsolation::forecast(8, 1, {4, 4}).pairRounds);
    EXPECT_EQ(modeFromText(" Adaptive "), Mode::adaptive);
    EXPECT_EQ(modeFromText("bisection"), Mode::bisection);
    EXPECT_EQ(modeFromText("halving"), std::nullopt);
    EXPECT_STREQ(modeText(Mode::adaptive), "adaptive");
}

TEST(AdaptiveIsolation, RandomPlantsOfBadNodesAndAPairAreNamedExactly) {
    // Up to five bad nodes, at most one pair of healthy nodes (wherever it falls, also behind a
    // bad node), some bad nodes known from a single-node test: exactly those named, every time.
    std::mt19937 random(11);
    for (int draw = 0; draw < 400; ++draw) {
        const std::size_t n = std::vector<std::size_t>{8, 17, 64, 256}[static_cast<std::size_t>(draw) % 4];
        std::uniform_int_distribution<std::size_t> pick(0, n - 1);
        Plant plant;
        const std::size_t bad = random() % 6;
        while (plant.bad.size() < bad) plant.bad.insert(pick(random));
        if (random() % 2 || bad == 0) {
            std::size_t a = pick(random), b = pick(random);
            while (a == b || plant.bad.count(a) || plant.bad.count(b)) a = pick(random), b = pick(random);
            plant.pairs.push_back({std::min(a, b), std::max(a, b)});
        }
        for (std::size_t x : plant.bad)
            if (random() % 2) plant.failedAlone.push_back(x);
        SCOPED_TRACE("draw " + std::to_string(draw) + " of " + std::to_string(n) + " nodes");
        const Outcome o = isolate(n, plant);
        EXPECT_EQ(named(o, Finding::Kind::node), plant.bad);
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (const auto &f : o.findings)
            if (f.kind == Finding::Kind::pair) pairs.emplace_back(f.nodes[0], f.nodes[1]);
        EXPECT_EQ(pairs, plant.pairs);
    }
}

TEST(AdaptiveIsolation, ANodeInTwoPairsIsToldFromANodeFailingWithEveryone) {
    // A node that fails with two partners only: both pairs named, the node not, whichever of the
    // two the search meets first and whichever is taken as its known-good partner (node 0 is
    // the first partner there is). A node that fails with every partner is named as a node.
    struct Case {
        std::string name;
        std::size_t n;
        Plant plant;
        std::set<std::size_t> nodes;
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
    };
    const std::vector<Case> cases = {
        {"partner taken is the second pair's", 64, {.pairs = {{0, 20}, {20, 40}}}, {}, {{0, 20}, {20, 40}}},
        {"both pairs in one first group", 64, {.pairs = {{0, 1}, {1, 2}}}, {}, {{0, 1}, {1, 2}}},
        {"two pairs across 1,024", 1024, {.pairs = {{0, 700}, {300, 700}}}, {}, {{0, 700}, {300, 700}}},
        {"beside a bad node", 256, {.bad = {5}, .pairs = {{0, 9}, {9, 130}}}, {5}, {{0, 9}, {9, 130}}},
        {"three pairs of one node", 64, {.pairs = {{0, 20}, {1, 20}, {20, 40}}}, {}, {{0, 20}, {1, 20}, {20, 40}}},
        {"fails with everyone", 64, {.lonely = {20}}, {20}, {}},
        // A pair between the first node of one named pair and the second of another, hidden by
        // both pairs in the runs that leave out every pair's first or every pair's second node.
        {"first of one pair with second of another", 64, {.pairs = {{0, 1}, {2, 3}, {0, 3}}}, {}, {{0, 1}, {2, 3}, {0, 3}}},
        {"second of one pair with first of another", 256, {.pairs = {{10, 200}, {50, 120}, {50, 200}}}, {},
         {{10, 200}, {50, 120}, {50, 200}}},
        {"across the third and fourth of four pairs", 1024,
         {.pairs = {{1, 2}, {100, 900}, {300, 301}, {500, 800}, {300, 800}}}, {},
         {{1, 2}, {100, 900}, {300, 301}, {500, 800}, {300, 800}}},
        {"fails with everyone, of two nodes", 2, {.lonely = {1}}, {}, {{0, 1}}},
    };
    auto sorted = [](std::vector<std::pair<std::size_t, std::size_t>> pairs) {
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    };
    auto pairsOf = [](const Outcome &o) {
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (const auto &f : o.findings)
            if (f.kind == Finding::Kind::pair) pairs.emplace_back(f.nodes[0], f.nodes[1]);
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = isolate(c.n, c.plant);
        EXPECT_EQ(named(o, Finding::Kind::node), c.nodes);
        EXPECT_EQ(pairsOf(o), sorted(c.pairs));
        EXPECT_TRUE(named(o, Finding::Kind::marginal).empty());
    }
    // Random plants: two pairs sharing a node, at times beside a bad node.
    std::mt19937 random(5);
    for (int draw = 0; draw < 300; ++draw) {
        const std::size_t n = std::vector<std::size_t>{8, 17, 64, 256}[static_cast<std::size_t>(draw) % 4];
        std::uniform_int_distribution<std::size_t> pick(0, n - 1);
        Plant plant;
        if (random() % 2) plant.bad.insert(pick(random));
        std::size_t s = pick(random), x = pick(random), y = pick(random);
        while (s == x || s == y || x == y || plant.bad.count(s) || plant.bad.count(x) || plant.bad.count(y))
            s = pick(random), x = pick(random), y = pick(random);
        plant.pairs = {{std::min(s, x), std::max(s, x)}, {std::min(s, y), std::max(s, y)}};
        SCOPED_TRACE("draw " + std::to_string(draw) + " of " + std::to_string(n) + " nodes");
        const Outcome o = isolate(n, plant);
        EXPECT_EQ(named(o, Finding::Kind::node), plant.bad);
        EXPECT_EQ(pairsOf(o), sorted(plant.pairs));
    }
}
