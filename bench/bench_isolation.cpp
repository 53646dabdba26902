// Fault isolation after a failed step: the halving one level after the other (the default)
// beside the adaptive group testing, over simulated agents whose group verdict depends on the
// planted nodes a group holds (a bad node fails every group it is in, a bad pair every group
// that holds both).
//
//   bench_isolation [--step-minutes M]   (default 10: one run of a workload step)
//
// For 64, 256 and 1,024 nodes with 1, 3 and 5 bad nodes, with one bad pair, with a bad node and a pair
// hidden behind it (its neighbour and another node) and with every node bad: rounds (step
// runs one after the other), step runs (groups), node-minutes (nodes x minutes of every group
// run), what was named (bad nodes and pairs found, healthy nodes named), and the CPU time the
// adaptive search itself takes per isolation.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/isolation.h"

using namespace velto::isolation;

namespace {

struct Plant {
    std::set<std::size_t> bad;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;

    bool fails(const Group &group) const {
        auto has = [&](std::size_t x) { return std::binary_search(group.begin(), group.end(), x); };
        for (std::size_t b : bad)
            if (has(b)) return true;
        for (const auto &[a, b] : pairs)
            if (has(a) && has(b)) return true;
        return false;
    }
};

struct Tally {
    std::size_t rounds = 0, runs = 0, nodeRuns = 0;
    std::set<std::size_t> named;                          // nodes named as failing
    std::set<std::pair<std::size_t, std::size_t>> pairs;  // pairs named
};

// The halving as the coordinator's default does it: both halves one after the other, down into
// each failing half; when both halves pass it names nothing.
void bisect(const Plant &plant, const Group &group, Tally &t) {
    if (group.size() < 2) {
        if (!group.empty()) t.named.insert(group[0]);
        return;
    }
    const auto middle = group.begin() + static_cast<std::ptrdiff_t>(group.size() / 2);
    const Group first(group.begin(), middle), second(middle, group.end());
    t.rounds += 2;
    t.runs += 2;
    t.nodeRuns += group.size();
    const bool firstFails = plant.fails(first), secondFails = plant.fails(second);
    if (firstFails) bisect(plant, first, t);
    if (secondFails) bisect(plant, second, t);
}

Tally adaptive(const Plant &plant, std::size_t n, double *cpuMs) {
    const auto started = std::chrono::steady_clock::now();
    AdaptiveIsolation search(n);
    for (auto wave = search.nextWave(); !wave.empty(); wave = search.nextWave()) {
        std::vector<Verdict> verdicts;
        for (const auto &group : wave) verdicts.push_back(plant.fails(group) ? Verdict::fail : Verdict::pass);
        search.report(verdicts);
    }
    *cpuMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    Tally t;
    t.rounds = search.rounds();
    t.runs = search.groupRuns();
    t.nodeRuns = search.nodeRuns();
    for (const auto &f : search.findings()) {
        if (f.kind == Finding::Kind::node) t.named.insert(f.nodes[0]);
        if (f.kind == Finding::Kind::pair) t.pairs.insert({f.nodes[0], f.nodes[1]});
    }
    return t;
}

std::string verdict(const Plant &plant, const Tally &t) {
    std::size_t found = 0, healthy = 0;
    for (std::size_t b : plant.bad) found += t.named.count(b);
    for (std::size_t x : t.named) healthy += plant.bad.count(x) ? 0 : 1;
    std::size_t pairs = 0;
    for (const auto &p : plant.pairs) pairs += t.pairs.count(p);
    char text[96];
    if (plant.pairs.empty())
        std::snprintf(text, sizeof text, "%zu/%zu bad named, %zu healthy named", found, plant.bad.size(), healthy);
    else
        std::snprintf(text, sizeof text, "%zu/%zu pairs named, %zu healthy named", pairs, plant.pairs.size(), healthy);
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    double stepMinutes = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--step-minutes") == 0) stepMinutes = std::atof(argv[i + 1]);

    std::mt19937 random(25);  // fixed: the same plants every run
    std::printf("step run: %.0f min; adaptive: %zu groups at once, %zu groups in the first round\n\n", stepMinutes,
                Options{}.maxConcurrentGroups, Options{}.firstGroups);
    std::printf("%-6s %-8s | %-40s | %-40s | %s | %s\n", "nodes", "fault", "halving: rounds runs node-min  named",
                "adaptive: rounds runs node-min  named", "forecast", "d*log2(n/d)");
    bool aimMet = true, forecastMet = true;
    for (std::size_t n : {64u, 256u, 1024u}) {
        // 0: one bad pair, -2: a bad node and a pair from its neighbour to anywhere, -1: every node bad
        for (int fault : {1, 3, 5, 0, -2, -1}) {
            // Every combination is drawn 20 times; the worst rounds and the mean runs are shown.
            const int draws = fault == -1 ? 1 : 20;
            std::size_t worst[2] = {0, 0};
            double runs[2] = {0, 0}, nodeMinutes[2] = {0, 0}, cpu = 0;
            std::string named[2];
            bool allRight[2] = {true, true};
            for (int draw = 0; draw < draws; ++draw) {
                Plant plant;
                std::uniform_int_distribution<std::size_t> pick(0, n - 1);
                if (fault == -1)
                    for (std::size_t i = 0; i < n; ++i) plant.bad.insert(i);
                else if (fault > 0)
                    while (plant.bad.size() < static_cast<std::size_t>(fault)) plant.bad.insert(pick(random));
                else if (fault == 0) {
                    std::size_t a = pick(random), b = pick(random);
                    while (b == a) b = pick(random);
                    plant.pairs.push_back({std::min(a, b), std::max(a, b)});
                } else {
                    // The pair hides behind the bad node: its neighbour fails the same groups.
                    const std::size_t x = pick(random), a = x + 1 < n ? x + 1 : x - 1;
                    std::size_t b = pick(random);
                    while (b == a || b == x) b = pick(random);
                    plant.bad.insert(x);
                    plant.pairs.push_back({std::min(a, b), std::max(a, b)});
                }
                Group all(n);
                for (std::size_t i = 0; i < n; ++i) all[i] = i;
                Tally tallies[2];
                bisect(plant, all, tallies[0]);
                double ms = 0;
                tallies[1] = adaptive(plant, n, &ms);
                cpu = std::max(cpu, ms);
                for (int m = 0; m < 2; ++m) {
                    worst[m] = std::max(worst[m], tallies[m].rounds);
                    runs[m] += static_cast<double>(tallies[m].runs) / draws;
                    nodeMinutes[m] += static_cast<double>(tallies[m].nodeRuns) * stepMinutes / draws;
                    const std::string v = verdict(plant, tallies[m]);
                    const bool right =
                        tallies[m].named == plant.bad &&
                        tallies[m].pairs == std::set<std::pair<std::size_t, std::size_t>>(plant.pairs.begin(), plant.pairs.end());
                    if (!right) {
                        allRight[m] = false;
                        named[m] = v;
                    } else if (named[m].empty()) {
                        named[m] = v;
                    }
                }
            }
            if (n == 1024 && fault == 5 && (worst[1] > 8 || !allRight[1])) aimMet = false;
            const std::string label = fault > 0     ? std::to_string(fault) + " bad"
                                      : fault == 0  ? "1 pair"
                                      : fault == -2 ? "bad+pair"
                                                    : "all bad";
            const double d = fault > 0 ? fault : fault == 0 ? 2 : fault == -2 ? 3 : static_cast<double>(n) / 2;
            // The forecast the coordinator gives: the failing nodes of the step (one where every
            // node failed, as a pair or a bad node in a test across all nodes makes them), the
            // figure of a fault between nodes for the rows with a pair.
            const auto f = AdaptiveIsolation::forecast(n, fault > 0 ? static_cast<std::size_t>(fault) : 1);
            const std::size_t forecastRounds = fault == 0 || fault == -2 ? f.pairRounds : f.rounds;
            if (fault != -1 && worst[1] > forecastRounds) forecastMet = false;
            std::printf("%-6zu %-8s | %6zu %5.0f %9.0f  %-15s | %6zu %5.0f %9.0f  %-15s | %8zu | %5.0f   (adaptive search %.2f ms)\n", n,
                        label.c_str(), worst[0], runs[0], nodeMinutes[0], allRight[0] ? "all right" : named[0].c_str(),
                        worst[1], runs[1], nodeMinutes[1], allRight[1] ? "all right" : named[1].c_str(), forecastRounds,
                        d * std::log2(static_cast<double>(n) / d), cpu);
        }
    }
    std::printf("\naim (1,024 nodes, 5 bad: every bad one named, no healthy one, at most 8 rounds): %s\n",
                aimMet ? "met" : "NOT met");
    std::printf("forecast (rounds at least the worst adaptive rounds, every row but all bad): %s\n",
                forecastMet ? "held" : "NOT held");
    return aimMet ? 0 : 1;
}
