#include "engine/isolation.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace velto::isolation {

namespace {

Group join(const Group &a, const Group &b) {
    Group out;
    out.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

std::pair<Group, Group> halves(const Group &group) {
    const auto middle = group.begin() + static_cast<std::ptrdiff_t>(group.size() / 2);
    return {Group(group.begin(), middle), Group(middle, group.end())};
}

// `count` nearly equal consecutive parts of `group` (fewer when the group is smaller).
std::vector<Group> split(const Group &group, std::size_t count) {
    count = std::clamp<std::size_t>(count, 1, std::max<std::size_t>(group.size(), 1));
    std::vector<Group> parts;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = group.size() / count + (i < group.size() % count ? 1 : 0);
        parts.emplace_back(group.begin() + static_cast<std::ptrdiff_t>(at),
                           group.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return parts;
}

const char *verb(Verdict verdict) { return verdict == Verdict::error ? "errored" : "failed"; }

}  // namespace

// The pairs of sides of a search between nodes, halved: the straight combinations (first half
// with first half, second with second) and the crossed ones, where both halves have nodes. A
// side of one node has an empty first half: its node stands in the second.
AdaptiveIsolation::Cells AdaptiveIsolation::crossCells(const std::vector<Group> &parts) {
    Cells cells;
    for (std::size_t r = 0; r + 1 < parts.size(); r += 2) {
        const auto [a1, a2] = halves(parts[r]);
        const auto [b1, b2] = halves(parts[r + 1]);
        const Group sideA[2] = {a1, a2}, sideB[2] = {b1, b2};
        for (int i = 0; i < 2; ++i) {
            if (!sideA[i].empty() && !sideB[i].empty()) cells.diagonal.emplace_back(sideA[i], sideB[i]);
            if (!sideA[i].empty() && !sideB[1 - i].empty()) cells.anti.emplace_back(sideA[i], sideB[1 - i]);
        }
    }
    return cells;
}

// More pairs of sides than the round has room for: whole pairs of sides together, in as many
// tests as there is room for (at least 2).
std::vector<std::vector<Group>> AdaptiveIsolation::crossChunks(const std::vector<Group> &parts) const {
    const std::size_t pairs = parts.size() / 2;
    const std::size_t count = std::clamp<std::size_t>(m_options.maxConcurrentGroups, 2, std::max<std::size_t>(pairs, 2));
    std::vector<std::vector<Group>> chunks;
    for (std::size_t c = 0; c < count; ++c) {
        std::vector<Group> chunk;
        for (std::size_t r = c * pairs / count; r < (c + 1) * pairs / count; ++r) {
            chunk.push_back(parts[2 * r]);
            chunk.push_back(parts[2 * r + 1]);
        }
        if (!chunk.empty()) chunks.push_back(std::move(chunk));
    }
    return chunks;
}


std::optional<Mode> modeFromText(const std::string &text) {
    std::string t;
    for (unsigned char c : text)
        if (!std::isspace(c)) t.push_back(static_cast<char>(std::tolower(c)));
    if (t == "bisection") return Mode::bisection;
    if (t == "adaptive") return Mode::adaptive;
    return std::nullopt;
}

const char *modeText(Mode mode) { return mode == Mode::adaptive ? "adaptive" : "bisection"; }

AdaptiveIsolation::AdaptiveIsolation(std::size_t nodes, Options options,
                                     std::function<std::string(std::size_t)> name,
                                     std::vector<std::size_t> failedAlone)
    : m_nodes(nodes), m_options(options), m_name(std::move(name)), m_good(nodes, false),
      m_suspect(nodes, false) {
    if (m_options.maxConcurrentGroups < 1) m_options.maxConcurrentGroups = 1;
    if (!m_name) m_name = [](std::size_t i) { return "#" + std::to_string(i); };
    if (nodes == 0) return;
    std::vector<bool> seed(nodes, false);
    // The step has already failed on a single node alone: confirm it.
    if (nodes == 1) seed[0] = true;
    for (std::size_t i : failedAlone)
        if (i < nodes) seed[i] = true;
    Group rest;
    for (std::size_t i = 0; i < nodes; ++i)
        if (!seed[i]) rest.push_back(i);
    if (!rest.empty()) {
        Job job;
        job.kind = JobKind::split;
        job.parts = split(rest, std::max<std::size_t>(m_options.firstGroups, 2));
        job.top = true;
        job.explained = rest.size() < nodes;
        m_seeded = job.explained;
        start(std::move(job));
    }
    for (std::size_t i = 0; i < nodes; ++i) {
        if (!seed[i]) continue;
        Job job;
        job.kind = JobKind::confirm;
        job.parts = {{i}};
        job.earlier = {Verdict::fail};
        job.seeded = true;
        start(std::move(job));
    }
}

std::string AdaptiveIsolation::describe(const Group &group) const {
    std::string out;
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (i > 0) out += i + 1 == group.size() ? " and " : ", ";
        out += m_name(group[i]);
    }
    return out;
}

void AdaptiveIsolation::start(Job job) {
    if (job.kind == JobKind::cross || job.kind == JobKind::crossParts) m_searchedBetween = true;
    m_jobs.push_back(std::move(job));
}

void AdaptiveIsolation::markGood(const Group &group) {
    for (std::size_t node : group) m_good[node] = true;
}

std::size_t AdaptiveIsolation::partnersPossible() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < m_nodes; ++i)
        if (m_good[i] && !m_suspect[i]) ++count;
    return count;
}

std::optional<std::size_t> AdaptiveIsolation::takePartner(std::vector<bool> &busy) {
    for (std::size_t i = 0; i < m_nodes; ++i)
        if (m_good[i] && !m_suspect[i] && !busy[i]) {
            busy[i] = true;
            return i;
        }
    return std::nullopt;
}

bool AdaptiveIsolation::prepare(Job &job, std::vector<bool> &busy, bool alone) {
    auto add = [&](Group group) { job.tests.push_back(Test{std::move(group), std::nullopt, false}); };
    switch (job.kind) {
    case JobKind::split:
        for (const auto &part : job.parts) add(part);
        return true;
    case JobKind::check: {
        Group all;
        for (const auto &part : job.parts) all = join(all, part);
        add(all);
        return true;
    }
    case JobKind::recheck:
        add(job.parts[0]);
        return true;
    case JobKind::crossParts: {
        const std::size_t m = job.parts.size();
        Group left, right;
        for (std::size_t i = 0; i < m; ++i) (i < m / 2 ? left : right) = join(i < m / 2 ? left : right, job.parts[i]);
        add(left);
        add(right);
        return true;
    }
    case JobKind::cross: {
        if (job.origin.empty())
            for (const auto &part : job.parts) job.origin = join(job.origin, part);
        const auto cells = crossCells(job.parts);
        if (cells.diagonal.size() <= std::max<std::size_t>(m_options.maxConcurrentGroups, 2)) {
            job.step = 0;
            for (const auto &[a, b] : cells.diagonal) add(join(a, b));
        } else {
            job.step = 1;
            for (const auto &chunk : crossChunks(job.parts)) {
                Group all;
                for (const auto &part : chunk) all = join(all, part);
                add(all);
            }
        }
        return true;
    }
    case JobKind::confirm: {
        // A node known to have failed alone waits for the first round's partners.
        if (job.seeded && m_seeded && m_rounds == 0) return false;
        // The partner is only chosen here; the wave takes it like any node of a group.
        const std::size_t suspect = job.parts[0][0];
        std::vector<bool> trial = busy;
        const auto partner = takePartner(trial);
        if (!partner && !alone && partnersPossible() > 0) return false;
        job.partners.clear();
        if (partner) job.partners.push_back(*partner);
        add(partner ? join({suspect}, {*partner}) : Group{suspect});
        return true;
    }
    case JobKind::pairConfirm: {
        std::vector<bool> trial = busy;
        const auto p1 = takePartner(trial);
        const auto p2 = p1 ? takePartner(trial) : std::nullopt;
        if (!p2) return false;
        job.partners = {*p1, *p2};
        add(join({job.parts[0][0]}, {*p1}));
        add(join({job.parts[1][0]}, {*p2}));
        return true;
    }
    case JobKind::partnerCheck: {
        // A third partner for each node that failed with its first: not the pair's other node
        // nor the partners tried (all of them held by this job, so none is free).
        std::vector<bool> trial = busy;
        std::vector<std::size_t> third;
        for (std::size_t k = 0; k < job.sides.size(); ++k) {
            const auto partner = takePartner(trial);
            if (!partner) return false;
            third.push_back(*partner);
        }
        job.partners.resize(2);
        for (std::size_t k = 0; k < job.sides.size(); ++k) {
            job.partners.push_back(third[k]);
            add(join({job.parts[job.sides[k]][0]}, {third[k]}));
        }
        return true;
    }
    }
    return true;
}

std::vector<Group> AdaptiveIsolation::nextWave() {
    std::vector<Group> wave;
    m_waveIndex.clear();
    if (m_jobs.empty()) recheck();
    if (m_jobs.empty()) return wave;

    std::fill(m_suspect.begin(), m_suspect.end(), false);
    for (const auto &job : m_jobs)
        if (job.kind != JobKind::check)  // nodes that passed: partners while they wait
            for (const auto &part : job.parts)
                for (std::size_t node : part) m_suspect[node] = true;

    // A pair without two nodes to try it with is named as it stands, and so is a node that
    // failed twice where no node has passed.
    const std::size_t partners = partnersPossible();
    for (std::size_t j = 0; j < m_jobs.size();) {
        const Job &open = m_jobs[j];
        if (open.tests.empty() && ((open.kind == JobKind::pairConfirm && partners < 2) ||
                                   (open.kind == JobKind::partnerCheck && partners < open.sides.size()) ||
                                   (open.kind == JobKind::confirm && open.failedTwice && partners == 0))) {
            Job job = std::move(m_jobs[j]);
            m_jobs.erase(m_jobs.begin() + static_cast<std::ptrdiff_t>(j));
            finish(std::move(job));
        } else {
            ++j;
        }
    }
    if (m_jobs.empty()) recheck();

    // Failing groups still to be split share the room the other jobs' runs leave in this round.
    std::size_t unsplit = 0, others = 0;
    for (const auto &job : m_jobs) {
        if (job.unsplit) {
            ++unsplit;
            continue;
        }
        const std::size_t waiting = static_cast<std::size_t>(
            std::count_if(job.tests.begin(), job.tests.end(), [](const Test &t) { return !t.sent; }));
        if (!job.tests.empty()) others += waiting;
        else if (job.kind == JobKind::split) others += job.parts.size();
        else if (job.kind == JobKind::partnerCheck) others += job.sides.size();
        else others += job.kind == JobKind::check || job.kind == JobKind::recheck || job.kind == JobKind::confirm ? 1 : 2;
    }
    if (unsplit > 0) {
        const std::size_t room = m_options.maxConcurrentGroups > others ? m_options.maxConcurrentGroups - others : 0;
        const std::size_t ways = std::max<std::size_t>(2, room / unsplit);
        for (auto &job : m_jobs)
            if (job.unsplit) {
                job.parts = split(job.parts[0], ways);
                job.unsplit = false;
            }
    }

    for (bool alone : {false, true}) {
        std::vector<bool> busy(m_nodes, false);
        for (std::size_t j = 0; j < m_jobs.size(); ++j) {
            Job &job = m_jobs[j];
            if (job.tests.empty() && !prepare(job, busy, alone)) continue;
            for (std::size_t t = 0; t < job.tests.size(); ++t) {
                Test &test = job.tests[t];
                if (test.sent || wave.size() >= m_options.maxConcurrentGroups) continue;
                if (std::any_of(test.group.begin(), test.group.end(), [&](std::size_t node) { return busy[node]; }))
                    continue;
                for (std::size_t node : test.group) busy[node] = true;
                test.sent = true;
                wave.push_back(test.group);
                m_waveIndex.emplace_back(j, t);
            }
        }
        if (!wave.empty()) break;
    }
    if (!wave.empty()) {
        ++m_rounds;
        m_groupRuns += wave.size();
        for (const auto &group : wave) m_nodeRuns += group.size();
    }
    return wave;
}

void AdaptiveIsolation::report(const std::vector<Verdict> &verdicts) {
    if (verdicts.size() != m_waveIndex.size())
        throw std::invalid_argument("one verdict per group of the wave is needed");
    for (std::size_t i = 0; i < verdicts.size(); ++i)
        m_jobs[m_waveIndex[i].first].tests[m_waveIndex[i].second].verdict = verdicts[i];
    m_waveIndex.clear();
    std::vector<Job> complete;
    for (std::size_t j = 0; j < m_jobs.size();) {
        const auto &tests = m_jobs[j].tests;
        const bool answered = !tests.empty() && std::all_of(tests.begin(), tests.end(),
                                                            [](const Test &t) { return t.verdict.has_value(); });
        if (answered) {
            complete.push_back(std::move(m_jobs[j]));
            m_jobs.erase(m_jobs.begin() + static_cast<std::ptrdiff_t>(j));
        } else {
            ++j;
        }
    }
    for (auto &job : complete) finish(std::move(job));
    if (m_jobs.empty()) recheck();
}

void AdaptiveIsolation::recheck() {
    // A marginal node explains nothing of the step's failure, except where the search left the
    // failure to it (a seed): it alone does not start a re-run, which could go on for as long
    // as a flaky node keeps failing now and then.
    const std::size_t named = m_seedsMarginal + static_cast<std::size_t>(std::count_if(
        m_findings.begin(), m_findings.end(),
        [](const Finding &f) { return f.kind == Finding::Kind::node || f.kind == Finding::Kind::pair; }));
    if (named != m_namedAtRecheck) {
        m_namedAtRecheck = named;
        m_recheckSides = recheckPlan();
        m_recheckAt = 0;
    }
    for (; m_recheckAt < m_recheckSides.size(); ++m_recheckAt) {
        const auto &sides = m_recheckSides[m_recheckAt];
        std::vector<bool> out(m_nodes, false);
        std::size_t pair = 0;
        for (const auto &f : m_findings) {
            if (f.kind == Finding::Kind::node) out[f.nodes[0]] = true;
            if (f.kind == Finding::Kind::pair) out[f.nodes[sides[pair++]]] = true;  // the pair is broken up
        }
        Group rest;
        for (std::size_t i = 0; i < m_nodes; ++i)
            if (!out[i]) rest.push_back(i);
        if (rest.size() < 2) continue;
        Job job;
        job.kind = JobKind::recheck;
        job.parts = {std::move(rest)};
        start(std::move(job));
        return;
    }
}

std::vector<std::vector<std::uint8_t>> AdaptiveIsolation::recheckPlan() const {
    const std::size_t pairs = static_cast<std::size_t>(std::count_if(
        m_findings.begin(), m_findings.end(), [](const Finding &f) { return f.kind == Finding::Kind::pair; }));
    // Without pairs one run of the rest; with pairs, the node left out of each is chosen so that
    // any two nodes of different named pairs are in some run together without their partners:
    // every pair's second left out, every pair's first, and for each bit of the pairs' numbers
    // the side given by that bit and its opposite (two pairs differ in some bit, so those two
    // runs give them the mixed choices, the first two the equal ones).
    std::vector<std::vector<std::uint8_t>> plan;
    plan.emplace_back(pairs, std::uint8_t{1});
    if (pairs == 0) return plan;
    plan.emplace_back(pairs, std::uint8_t{0});
    for (std::size_t bit = 0; (std::size_t{1} << bit) < pairs; ++bit)
        for (std::uint8_t flip : {std::uint8_t{0}, std::uint8_t{1}}) {
            std::vector<std::uint8_t> sides(pairs);
            for (std::size_t k = 0; k < pairs; ++k) sides[k] = static_cast<std::uint8_t>(((k >> bit) & 1u) ^ flip);
            plan.push_back(std::move(sides));
        }
    return plan;
}

void AdaptiveIsolation::narrow(const Group &group, Verdict verdict) {
    Job job;
    if (group.size() == 1) {
        job.kind = JobKind::confirm;
        job.parts = {group};
        job.earlier = {verdict};
        job.failedTwice = true;
    } else {
        job.kind = JobKind::split;
        job.parts = {group};
        job.unsplit = true;
    }
    start(std::move(job));
}

void AdaptiveIsolation::finish(Job job) {
    auto failed = [](const Test &t) { return *t.verdict != Verdict::pass; };
    switch (job.kind) {
    case JobKind::split: {
        bool any = false;
        std::vector<Group> passing;
        for (const auto &test : job.tests) {
            if (failed(test)) {
                any = true;
                narrow(test.group, *test.verdict);
            } else {
                markGood(test.group);
                passing.push_back(test.group);
            }
        }
        if (any && job.top && passing.size() >= 2) {
            Job check;
            check.kind = JobKind::check;
            check.parts = std::move(passing);
            start(std::move(check));
        }
        if (!any && (job.explained || job.parts.size() < 2)) return;  // the seeds' confirmation and the recheck follow
        if (!any) {
            // Every part passes alone, all of them together failed: the fault lies between them.
            Job cross;
            cross.kind = job.parts.size() == 2 ? JobKind::cross : JobKind::crossParts;
            cross.parts = std::move(job.parts);
            start(std::move(cross));
        }
        return;
    }
    case JobKind::check: {
        if (!failed(job.tests[0])) return;
        Job cross;
        cross.kind = job.parts.size() == 2 ? JobKind::cross : JobKind::crossParts;
        cross.parts = std::move(job.parts);
        start(std::move(cross));
        return;
    }
    case JobKind::recheck: {
        if (!failed(job.tests[0])) {
            markGood(job.parts[0]);
            ++m_recheckAt;  // the next choice of the pairs' sides, if any
            return;
        }
        // Still failing without what was named: search again among the rest (what it names
        // brings a new plan of runs; without a new name the plan is over).
        m_recheckAt = m_recheckSides.size();
        Job again;
        again.kind = JobKind::split;
        again.parts = split(job.parts[0], std::max<std::size_t>(m_options.firstGroups, 2));
        again.top = true;
        start(std::move(again));
        return;
    }
    case JobKind::crossParts: {
        const std::size_t m = job.parts.size();
        const std::vector<Group> sides[2] = {
            std::vector<Group>(job.parts.begin(), job.parts.begin() + static_cast<std::ptrdiff_t>(m / 2)),
            std::vector<Group>(job.parts.begin() + static_cast<std::ptrdiff_t>(m / 2), job.parts.end())};
        bool any = false;
        for (int s = 0; s < 2; ++s) {
            if (!failed(job.tests[static_cast<std::size_t>(s)])) continue;
            any = true;
            if (sides[s].size() == 1) {
                // One part that passed alone before and failed now: narrowed like any failure.
                narrow(sides[s][0], *job.tests[static_cast<std::size_t>(s)].verdict);
            } else {
                Job next;
                next.kind = sides[s].size() == 2 ? JobKind::cross : JobKind::crossParts;
                next.parts = sides[s];
                start(std::move(next));
            }
        }
        if (!any) {
            Job cross;
            cross.kind = JobKind::cross;
            cross.parts = {job.tests[0].group, job.tests[1].group};
            start(std::move(cross));
        }
        return;
    }
    case JobKind::cross: {
        // A failing test holds the pair (or one of them): searched on within it alone.
        auto within = [&](std::vector<Group> parts) {
            Job next;
            if (parts.size() == 2 && parts[0].size() == 1 && parts[1].size() == 1) {
                next.kind = JobKind::pairConfirm;
            } else {
                next.kind = JobKind::cross;
                next.origin = job.origin;
            }
            next.parts = std::move(parts);
            start(std::move(next));
        };
        bool any = false;
        const auto cells = crossCells(job.parts);
        const auto chunks = job.step == 0 ? std::vector<std::vector<Group>>{} : crossChunks(job.parts);
        for (std::size_t t = 0; t < job.tests.size(); ++t) {
            if (!failed(job.tests[t])) {
                markGood(job.tests[t].group);
                continue;
            }
            any = true;
            if (job.step == 0) within({cells.diagonal[t].first, cells.diagonal[t].second});
            else within(chunks[t]);
        }
        if (any) return;
        if (job.step == 0 && !cells.anti.empty()) {
            // In none of the straight combinations: in one of the crossed ones, which share no
            // node, so all of them are searched at once from here.
            Job next;
            next.kind = JobKind::cross;
            next.origin = job.origin;
            for (const auto &[a, b] : cells.anti) {
                next.parts.push_back(a);
                next.parts.push_back(b);
            }
            start(std::move(next));
            return;
        }
        Finding finding;
        finding.kind = Finding::Kind::unresolved;
        finding.evidence = "the failure of " + describe(job.origin) + " together did not recur in any combination of them";
        m_findings.push_back(std::move(finding));
        return;
    }
    case JobKind::confirm: {
        const std::size_t suspect = job.parts[0][0];
        Finding finding;
        finding.nodes = {suspect};
        if (job.tests.empty()) {
            finding.kind = Finding::Kind::node;
            finding.evidence = std::string(verb(job.earlier[0])) +
                               " with its group and again alone; no node passed to confirm it with";
            m_findings.push_back(std::move(finding));
            return;
        }
        const Test &test = job.tests[0];
        const std::string again = job.partners.empty()
                                      ? std::string("alone (no known-good partner)")
                                      : "with " + m_name(job.partners[0]);
        if (failed(test)) {
            finding.kind = Finding::Kind::node;
            finding.evidence = std::string(verb(job.earlier[0])) + " alone, and " + verb(*test.verdict) +
                               " again " + again;
        } else {
            finding.kind = Finding::Kind::marginal;
            finding.evidence = std::string(verb(job.earlier[0])) + " alone once, then passed " + again;
            if (job.seeded) ++m_seedsMarginal;
        }
        m_findings.push_back(std::move(finding));
        return;
    }
    case JobKind::pairConfirm: {
        const std::size_t a = job.parts[0][0], b = job.parts[1][0];
        const std::string together = m_name(a) + " and " + m_name(b) + " fail together";
        if (job.tests.empty()) {
            m_findings.push_back(Finding{Finding::Kind::pair, {a, b},
                                         together + "; each passes alone (no known-good partner to try)"});
            return;
        }
        const bool aFails = failed(job.tests[0]), bFails = failed(job.tests[1]);
        if (!aFails && !bFails) {
            m_findings.push_back(Finding{Finding::Kind::pair, {a, b},
                                         together + "; each passes alone, " + m_name(a) + " with " +
                                             m_name(job.partners[0]) + " and " + m_name(b) + " with " +
                                             m_name(job.partners[1])});
            return;
        }
        // A node that failed with its partner too fails with two nodes: with everyone, or in two
        // pairs. A third partner tells them apart.
        Job check;
        check.kind = JobKind::partnerCheck;
        check.parts = {{a}, {b}, {job.partners[0]}, {job.partners[1]}};
        check.partners = job.partners;
        if (aFails) check.sides.push_back(0);
        if (bFails) check.sides.push_back(1);
        start(std::move(check));
        return;
    }
    case JobKind::partnerCheck: {
        const std::size_t pair[2] = {job.parts[0][0], job.parts[1][0]};
        bool lonely[2] = {false, false}, twoPairs[2] = {false, false};
        std::size_t third[2] = {0, 0};
        for (std::size_t k = 0; k < job.sides.size(); ++k) {
            const std::size_t side = job.sides[k];
            if (job.tests.empty() || failed(job.tests[k])) lonely[side] = true;
            else twoPairs[side] = true;
            if (!job.tests.empty()) third[side] = job.partners[2 + k];
        }
        for (std::size_t side = 0; side < 2; ++side) {
            if (!lonely[side]) continue;
            std::string with = m_name(pair[1 - side]) + (job.tests.empty() ? " and with " : ", with ") +
                               m_name(job.partners[side]);
            if (!job.tests.empty()) with += " and with " + m_name(third[side]);
            m_findings.push_back(Finding{Finding::Kind::node, {pair[side]},
                                         "passes alone but fails with every partner: with " + with});
        }
        auto namePair = [&](std::size_t x, std::size_t y, std::string evidence) {
            const std::vector<std::size_t> nodes = {std::min(x, y), std::max(x, y)};
            for (const auto &f : m_findings)
                if (f.kind == Finding::Kind::pair && f.nodes == nodes) return;
            m_findings.push_back(Finding{Finding::Kind::pair, nodes, std::move(evidence)});
        };
        // How a node of the pair passed: with its first partner, or only with the third.
        auto passes = [&](std::size_t side) {
            return m_name(pair[side]) + " with " + m_name(twoPairs[side] ? third[side] : job.partners[side]);
        };
        if (!lonely[0] && !lonely[1])
            namePair(pair[0], pair[1],
                     m_name(pair[0]) + " and " + m_name(pair[1]) + " fail together; each passes alone, " +
                         passes(0) + " and " + passes(1));
        for (std::size_t side = 0; side < 2; ++side) {
            if (!twoPairs[side]) continue;
            const std::size_t node = pair[side], partner = job.partners[side];
            namePair(node, partner,
                     m_name(node) + " and " + m_name(partner) + " fail together; " + m_name(node) + " fails with " +
                         m_name(pair[1 - side]) + " and " + m_name(partner) + " only, it passes alone and with " +
                         m_name(third[side]));
        }
        return;
    }
    }
}

AdaptiveIsolation::Forecast AdaptiveIsolation::forecast(std::size_t nodes, std::size_t failing, Options options,
                                                        std::vector<std::size_t> failedAlone) {
    std::erase_if(failedAlone, [&](std::size_t i) { return i >= nodes; });
    failing = std::clamp<std::size_t>(failing, 1, std::max<std::size_t>(nodes, 1));
    // Runs the isolation against planted bad nodes and pairs: rounds, group runs, node runs.
    auto simulate = [&](const std::vector<bool> &planted, const std::vector<std::pair<std::size_t, std::size_t>> &pairs) {
        AdaptiveIsolation run(nodes, options, {}, failedAlone);
        for (auto wave = run.nextWave(); !wave.empty(); wave = run.nextWave()) {
            std::vector<Verdict> verdicts;
            for (const auto &group : wave) {
                auto has = [&](std::size_t n) { return std::binary_search(group.begin(), group.end(), n); };
                bool fails = std::any_of(group.begin(), group.end(), [&](std::size_t n) { return planted[n]; });
                for (const auto &[a, b] : pairs) fails = fails || (has(a) && has(b));
                verdicts.push_back(fails ? Verdict::fail : Verdict::pass);
            }
            run.report(verdicts);
        }
        return Forecast{run.rounds(), run.groupRuns(), run.nodeRuns()};
    };
    std::vector<bool> seeds(nodes, false);
    for (std::size_t i : failedAlone) seeds[i] = true;
    std::vector<bool> planted = seeds;
    // The others spread over the list, each in a part of its own where the parts allow it.
    const std::size_t others = failing > failedAlone.size() ? failing - failedAlone.size() : 0;
    for (std::size_t i = 0; i < others && nodes > 0; ++i) planted[(2 * i + 1) * nodes / (2 * others)] = true;
    Forecast out = simulate(planted, {});
    // A pair of nodes that are no seeds, the most of several places: the first and the last
    // (the search between the halves meets it in the last combination at every level), inside
    // the first group, across the middle, and a few spread by a fixed sequence.
    Group free;
    for (std::size_t i = 0; i < nodes; ++i)
        if (!seeds[i]) free.push_back(i);
    if (free.size() >= 2) {
        const std::size_t m = free.size();
        std::vector<std::pair<std::size_t, std::size_t>> places = {
            {0, m - 1}, {0, 1}, {m / 4, 3 * m / 4}, {m / 2 - 1, m / 2}};
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        for (int k = 0; k < 4; ++k) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            places.emplace_back(static_cast<std::size_t>((x >> 33) % m), static_cast<std::size_t>((x >> 11) % m));
        }
        // Behind the first failing node: from its first group to the groups beside it (the
        // pair is searched after it, from the run of the rest, the longest course).
        const auto at = std::find_if(free.begin(), free.end(), [&](std::size_t i) { return planted[i]; });
        if (at != free.end()) {
            const std::size_t p = static_cast<std::size_t>(at - free.begin());
            const auto firsts = split(free, std::max<std::size_t>(options.firstGroups, 2));
            std::size_t begin = 0;
            for (std::size_t g = 0; g < firsts.size(); begin += firsts[g].size(), ++g) {
                const std::size_t end = begin + firsts[g].size();  // this group: free[begin, end)
                if (p < begin || p >= end) continue;
                if (g > 0) places.emplace_back(begin - firsts[g - 1].size(), end - 1);
                if (g + 1 < firsts.size()) places.emplace_back(begin, end + firsts[g + 1].size() - 1);
                break;
            }
        }
        // Each place alone and behind the failing nodes: the search names those first, and only
        // the run of the rest without them shows the pair.
        for (auto [i, j] : places) {
            if (i == j) continue;
            const std::pair<std::size_t, std::size_t> pair{free[std::min(i, j)], free[std::max(i, j)]};
            for (const auto *plant : {&seeds, &planted}) {
                if (plant == &planted && (planted[pair.first] || planted[pair.second])) continue;
                const Forecast f = simulate(*plant, {pair});
                if (f.rounds > out.pairRounds || (f.rounds == out.pairRounds && f.groupRuns > out.pairGroupRuns)) {
                    out.pairRounds = f.rounds;
                    out.pairGroupRuns = f.groupRuns;
                    out.pairNodeRuns = f.nodeRuns;
                }
            }
        }
    }
    return out;
}

}  // namespace velto::isolation
