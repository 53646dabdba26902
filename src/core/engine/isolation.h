#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto::isolation {

// How a failed bisect step is narrowed down: the halving one level after the other ("bisection",
// the default) or the adaptive group testing of AdaptiveIsolation ("adaptive").
enum class Mode { bisection, adaptive };

// "bisection" / "adaptive" (case-insensitive, surrounding blanks ignored); nullopt otherwise.
std::optional<Mode> modeFromText(const std::string &text);
const char *modeText(Mode mode);

// The outcome of running the step on one group of nodes: every result passed, some result
// failed, or some result could not be produced at all (an agent that did not answer, a status
// "ERROR"). An error is no pass: the group is narrowed down like a failed one, and the
// evidence says that it errored.
enum class Verdict { pass, fail, error };

using Group = std::vector<std::size_t>;  // node indices, ascending

// What the isolation names.
struct Finding {
    enum class Kind {
        node,      // fails alone and again with a known-good partner, or fails with every partner
        pair,      // two nodes that pass alone and with others but fail together
        marginal,  // failed once, passed when run again: not named as bad
        unresolved // the failure did not recur in any group: nothing to name
    };
    Kind kind = Kind::node;
    std::vector<std::size_t> nodes;  // one for node/marginal, two for pair, none for unresolved
    std::string evidence;            // the runs behind it, nodes written by the name function
};

struct Options {
    std::size_t maxConcurrentGroups = 16;  // groups running at the same time, at least 1
    std::size_t firstGroups = 16;          // groups of the first round (at most the node count)
};

// Adaptive group testing over n nodes whose step run (all n together) has failed.
//
// Rounds ("waves") run disjoint groups at the same time, at most Options::maxConcurrentGroups.
// The first round splits the nodes into Options::firstGroups groups; every failing group is then
// split into k parts, all running in the same round, until single nodes remain: k is as many as
// the round has room for (the bound shared among the failing groups), at least 2. So d failing
// nodes among n take about log_k(n / firstGroups) + 3 rounds and k·d·log_k(n / d) group runs
// (k / ln k is about the same for k from 2 to 4, so a wider split costs no runs), and groups
// that pass are not narrowed further. A single node that failed alone is run once more with a
// known-good partner: failing again it is named, passing it is marginal. Where no node has
// passed at all (every group failed), a node that failed in its group and alone is named at
// once: there is no partner to try it with, and running it alone a third time tells nothing new.
//
// When a failed group's parts all pass alone, the fault lies between them: the parts are split
// in two sides, and the sides' halves are combined straight (A1+B1 with A2+B2 in one round);
// where both pass, the crossed pairs of sides (A1 with B2, A2 with B1) share no node and are
// halved in the same way, all in the next round, until their straight combinations no longer
// fit in a round: then whole pairs of sides run together, one test each, and the failing one is
// searched on, until one node on each side remains. Each of the two is then run
// with a known-good partner: where both pass, the pair is named. A node that fails with its
// partner too runs once more with a third partner: failing again it is named (it fails with
// every partner), passing it fails only with the two, and both of its pairs are named.
//
// A fault between nodes is hidden where a failing node fails their groups anyway: when the first
// round has both failing and passing groups, the passing ones run once more all together, beside
// the narrowing, and if that fails the search between them starts as above.
//
// A pair between a node of a failing group and another node, or two good nodes inside a
// failing group, stays hidden behind the bad node there. So when the search is over and it has
// named a node or a pair (or a seed below turned out marginal), every node not named (and of a
// named pair only the first) runs once more all together; if that still fails, the search
// starts again over them. Where a pair was named, a second such run keeps each pair's second
// node and leaves out the first, so that a second pair of either node comes to light too; with
// several pairs named, 2·ceil(log2 pairs) more runs mix the sides left out, so that a pair
// between a node of one named pair and a node of another comes to light as well.
//
// Nodes already known to have failed alone (`failedAlone`: a single-node test of the step
// failed on them) are not searched for: they wait for the first round to give a known-good
// partner and are confirmed with it, while the first round splits only the other nodes.
//
// Driven from outside: nextWave() gives the groups to run, report() takes their verdicts in
// the same order, until nextWave() is empty.
class AdaptiveIsolation {
public:
    // `name` writes a node index in the findings' evidence (default "#i").
    AdaptiveIsolation(std::size_t nodes, Options options = {},
                      std::function<std::string(std::size_t)> name = {},
                      std::vector<std::size_t> failedAlone = {});

    // The next round's groups, pairwise disjoint; empty when the isolation is over.
    std::vector<Group> nextWave();
    // The verdicts of the groups of the last nextWave(), in its order.
    void report(const std::vector<Verdict> &verdicts);

    bool done() const { return m_jobs.empty(); }
    const std::vector<Finding> &findings() const { return m_findings; }

    std::size_t rounds() const { return m_rounds; }
    std::size_t groupRuns() const { return m_groupRuns; }
    std::size_t nodeRuns() const { return m_nodeRuns; }  // sum of the sizes of the groups run

    // True once the search has turned to faults between nodes (parts that passed alone failed
    // together), where it takes the longer course of Forecast::pairRounds.
    bool searchingBetween() const { return m_searchedBetween; }

    // Expected rounds and group runs for n nodes with d failing ones (spread over the list),
    // by running the isolation against that plant; and, since a failure may as well lie
    // between two nodes that pass alone (every group passes, the whole fails), the figures of
    // that course: the most over places of a pair (across the first groups, inside one), each
    // alone and behind the d failing nodes (searched after them, from the run of the rest).
    struct Forecast {
        std::size_t rounds = 0;
        std::size_t groupRuns = 0;
        std::size_t nodeRuns = 0;
        std::size_t pairRounds = 0;
        std::size_t pairGroupRuns = 0;
        std::size_t pairNodeRuns = 0;
    };
    // `failedAlone` are planted among the failing nodes and seed the search as above.
    static Forecast forecast(std::size_t nodes, std::size_t failing, Options options = {},
                             std::vector<std::size_t> failedAlone = {});

private:
    struct Test {
        Group group;
        std::optional<Verdict> verdict;
        bool sent = false;
    };
    enum class JobKind { split, crossParts, cross, confirm, pairConfirm, partnerCheck, check, recheck };
    struct Job {
        JobKind kind = JobKind::split;
        std::vector<Group> parts;   // split: the parts to run; crossParts: the parts; cross: pairs of
                                    // sides A, B (one of which holds the pair, between its sides)
        std::size_t step = 0;       // cross: 0 = straight combinations, 1 = whole pairs of sides
        std::vector<Test> tests;    // the job's runs of this round
        std::vector<std::size_t> partners;  // confirm / pairConfirm / partnerCheck: the known-good partners
        std::vector<std::size_t> sides;     // partnerCheck: the sides (0, 1) that failed with their partner,
                                            // one test each with a third partner (in `partners` from 2 on)
        std::vector<Verdict> earlier;       // confirm: the verdict that made the suspect
        bool top = false;                   // split: the first round over all nodes
        bool failedTwice = false;           // confirm: failed in a group and alone already
        bool seeded = false;                // confirm: known to have failed alone before round 1
        bool explained = false;             // split: the seeds may explain the failure, so parts
                                            // that all pass are not searched between
        bool unsplit = false;               // split: parts[0] is still to be split, into as many
                                            // parts as the round has room for
        Group origin;                       // cross: the nodes whose failure together it searches
    };

    struct Cells {
        std::vector<std::pair<Group, Group>> diagonal, anti;
    };
    static Cells crossCells(const std::vector<Group> &parts);
    std::vector<std::vector<Group>> crossChunks(const std::vector<Group> &parts) const;

    void start(Job job);
    // Fills the tests of a job that has none yet; false when the job has to wait for partners.
    // `alone`: a confirmation without a free partner runs the suspect alone.
    bool prepare(Job &job, std::vector<bool> &busy, bool alone);
    // Called with all of a job's tests answered: findings and follow-up jobs.
    void finish(Job job);
    std::optional<std::size_t> takePartner(std::vector<bool> &busy);
    // Nodes that passed and belong to no open job: the partners there are.
    std::size_t partnersPossible() const;
    // A group that failed: halved, or confirmed when it is a single node.
    void narrow(const Group &group, Verdict verdict);
    void markGood(const Group &group);

    std::string describe(const Group &group) const;

    std::size_t m_nodes;
    Options m_options;
    std::function<std::string(std::size_t)> m_name;
    std::deque<Job> m_jobs;
    std::vector<bool> m_good;     // passed in some group
    std::vector<bool> m_suspect;  // in a job that is not over (recomputed per wave)
    std::vector<Finding> m_findings;
    std::vector<std::pair<std::size_t, std::size_t>> m_waveIndex;  // per test of the wave: job, test
    // When the search is over: the nodes not named run together once more (see above), when
    // something was named since the last time.
    void recheck();
    // The runs of the rest still due: per run, the node of each named pair (in the order of the
    // findings) that is left out, 0 = the first, 1 = the second.
    std::vector<std::vector<std::uint8_t>> recheckPlan() const;
    std::size_t m_namedAtRecheck = 0;
    std::vector<std::vector<std::uint8_t>> m_recheckSides;
    std::size_t m_recheckAt = 0;
    bool m_searchedBetween = false;  // the run without each pair's first node is still to come
    std::size_t m_seedsMarginal = 0;  // seeds that passed with their partner
    bool m_seeded = false;
    std::size_t m_rounds = 0, m_groupRuns = 0, m_nodeRuns = 0;
};

}  // namespace velto::isolation
