/*
 * Runs a staged validation of worker nodes over A2A messages and streams its course as
 * ValidationEvent values through an async generator. execute() first collects every worker's
 * inventory, then runs each reverse step's tests on all workers, emitting a step start, one event
 * per test result with running averages, and a step result. Within a step, executeStep runs one
 * test at a time: it sends it to every worker at once and gathers the answers through a per-test
 * ResultChannel fed by dispatchTest. A failed gating step ends the run. A failed step of another
 * kind may be searched for the culprit node, either by recursive halving (bisect) or by adaptive
 * isolation in waves of disjoint groups (isolate, runGroup). Step results, logs and inventory go
 * to the cloud client, and failures there are only logged.
 */
#include "engine/coordinator.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>

#include <QUrl>

#include "clients/a2a/a2a_client.h"
#include "clients/cloud/cloud_client.h"
#include "model/log.h"
#include "model/settings.h"
#include "engine/result_channel.h"
#include "engine/run_results.h"

namespace velto {

using run_results::dataOf;
using run_results::metricsOf;
using run_results::MetricSums;
using run_results::stringOf;

namespace {

// Strips leading and trailing whitespace; for "  a " the result is "a".
std::string trim(const std::string &text) {
    const auto begin = std::find_if_not(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isspace(c); });
    // The reverse scan's base() points just past the last non-space character. For an all-space or
    // empty text it meets the forward result at or before it, so the comparison below yields an
    // empty string.
    const auto end = std::find_if_not(text.rbegin(), text.rend(),
                                      [](unsigned char c) { return std::isspace(c); }).base();
    return begin < end ? std::string(begin, end) : std::string();
}

// Data of a "progress" event part: progress and the three averages, in this order.
Json progressWithAverages(double progress, const Json &averages) {
    Json data = Json::object();
    data["progress"] = progress;
    data["throughput"] = averages["throughput"];
    data["tflops"] = averages["tflops"];
    data["networkBandwidth"] = averages["networkBandwidth"];
    return data;
}

// Builds a ValidationEvent from its parts; data is an empty object unless the caller passes one.
ValidationEvent event(EventType type, std::optional<std::string> step, std::optional<std::string> status,
                      std::string message, Json data = Json::object()) {
    ValidationEvent ev;
    ev.type = type;
    ev.step = std::move(step);
    ev.status = std::move(status);
    ev.message = std::move(message);
    ev.data = std::move(data);
    return ev;
}

// One worker's exchange for one test, turned into a normalised result whatever happens.
QCoro::Task<void> dispatchTest(A2aClient *client, std::string url, Json values, std::string skill,
                               std::string testId, std::string node,
                               std::shared_ptr<detail::ResultChannel<Json>> channel) {
    // Never throws: every outcome, including any exception from the exchange, becomes exactly one
    // result pushed to the channel. executeStep counts on that single push per worker to know when
    // a test is finished. The shared_ptr keeps the channel alive for this coroutine even while it
    // outlives the loop that started it.
    Json data = Json::object();
    try {
        const A2aMessage reply = co_await client->sendMessage(url, std::move(values), skill);
        // A successful reply gets the first text part as standard output and exit code 0. Any keys
        // in the agent's data part are then copied over these, so the agent can override stdout,
        // exit code or status.
        data[result_key::stdOut] = reply.firstText().value_or("");
        data[result_key::exitCode] = 0;
        if (auto agentData = reply.firstData())
            for (auto it = agentData->begin(); it != agentData->end(); ++it) data[it.key()] = it.value();
    } catch (const std::exception &e) {
        // Reset so that fields set before the failure, such as stdout, do not leak into the
        // failure record.
        data = Json::object();
        data[result_key::status] = "FAILED";
        data[result_key::error] = e.what();
        data[result_key::exitCode] = 1;
    } catch (...) {
        data = Json::object();
        data[result_key::status] = "FAILED";
        data[result_key::error] = "unknown error";
        data[result_key::exitCode] = 1;
    }
    // Wraps the data with the test id and node, the shape that run_results::dataOf, testIdOf and
    // nodeOf read back.
    Json result = Json::object();
    result[result_key::testId] = std::move(testId);
    result[result_key::node] = std::move(node);
    result[result_key::data] = std::move(data);
    channel->push(std::move(result));
}

// One worker's inventory: its first data part, {} without one, or the failure map.
QCoro::Task<Json> collectInventory(A2aClient *client, std::string url, std::string node) {
    // The worker is told which node id it is collected as.
    Json values = Json::object();
    values["node_id"] = node;
    try {
        std::string skill = "inventory-collection";
        const A2aMessage reply = co_await client->sendMessage(url, std::move(values), std::move(skill));
        co_return reply.firstData().value_or(Json::object());
    } catch (...) {
        logSwallowed("Inventory collection failed:", std::current_exception());
    }
    // Reached only after a swallowed exception, so the inventory phase gets an error map for this
    // node instead of an exception.
    Json failed = Json::object();
    failed[result_key::error] = "collection failed";
    co_return failed;
}

}  // namespace

// An isolation mode text that does not parse falls back to bisection.
ValidationCoordinator::ValidationCoordinator(A2aClient &a2aClient, CloudClient &cloudClient,
                                             std::int64_t round, std::string sessionId,
                                             std::vector<std::string> clusterIps,
                                             std::vector<std::string> workerUrls)
    : a2aClient(&a2aClient), cloudClient(&cloudClient), m_round(round),
      m_sessionId(std::move(sessionId)), m_clusterIps(std::move(clusterIps)),
      m_workerUrls(std::move(workerUrls)),
      m_isolation(isolation::modeFromText(settings::isolationMode()).value_or(isolation::Mode::bisection)),
      m_isolationOptions{settings::isolationGroups(), settings::isolationGroups()} {}

// Without reported node ids, a worker is named by its position, for example index 0 as
// "gpu-node-01". Otherwise the url's position in the full worker list picks the id; the given
// index is used when the url is not in the list. A position past the id list falls back to the
// positional name.
std::string ValidationCoordinator::workerNodeId(const std::string &url, std::size_t index) const {
    if (m_workerNodeIds.empty()) return nodeId(index + 1);
    const auto it = std::find(m_workerUrls.begin(), m_workerUrls.end(), url);
    const auto at = it == m_workerUrls.end() ? index : static_cast<std::size_t>(it - m_workerUrls.begin());
    return at < m_workerNodeIds.size() ? m_workerNodeIds[at] : nodeId(index + 1);
}

// Pads to at least two digits: 3 gives "gpu-node-03", 12 gives "gpu-node-12", 100 gives
// "gpu-node-100".
std::string ValidationCoordinator::nodeId(std::size_t position) {
    std::string digits = std::to_string(position);
    if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
    return "gpu-node-" + digits;
}

// Counts only the full-cluster runs of each step, one check per worker per test. For example, 4
// workers and steps of 3 and 2 tests give 20. Runs made while bisecting or isolating are not part
// of this total.
std::int64_t ValidationCoordinator::totalChecksPlanned(std::int64_t workerCount) {
    std::int64_t total = 0;
    for (const auto &step : reverseSteps())
        total += workerCount * static_cast<std::int64_t>(step.tests.size());
    return total;
}

// A total below one gives 0 rather than dividing by zero. The clamp keeps the value within 0 to 1,
// so 5 of 20 gives 0.25.
double ValidationCoordinator::progressForChecks(std::int64_t completed, std::int64_t total) {
    if (total < 1) return 0.0;
    return std::clamp(static_cast<double>(completed) / static_cast<double>(total), 0.0, 1.0);
}

// Callers treat an empty host as "no usable address".
std::string ValidationCoordinator::extractHost(const std::string &url) {
    return QUrl(QString::fromStdString(url)).host().toStdString();
}

// Trims and lowercases first, so " LocalHost " counts. Only these three spellings are recognised
// as loopback.
bool ValidationCoordinator::isLoopbackHost(const std::string &host) {
    std::string h = trim(host);
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

std::string ValidationCoordinator::resolveMasterAddr(const std::vector<std::string> &urls) const {
    // Applies only to a strict, non-empty subset of the workers; an empty list or the full list
    // takes the cluster-wide choice below.
    if (!urls.empty() && urls.size() < m_workerUrls.size()) {
        // A part of the workers (a bisection half) meets at one of its own nodes: a node
        // outside the group would never join its rendezvous.
        std::vector<std::string> addresses;
        for (const auto &url : urls) {
            const auto it = std::find(m_workerUrls.begin(), m_workerUrls.end(), url);
            const auto at = static_cast<std::size_t>(it - m_workerUrls.begin());
            // A cluster IP is taken as a worker's own address only when the IP list and the worker
            // list are the same length, so that positions pair one to one.
            const bool paired = it != m_workerUrls.end() && m_clusterIps.size() == m_workerUrls.size();
            const std::string address = paired ? trim(m_clusterIps[at]) : std::string();
            addresses.push_back(address.empty() ? extractHost(url) : address);
        }
        for (const auto &address : addresses)
            if (!address.empty() && !isLoopbackHost(address)) return address;
        // When every candidate is empty or loopback, the first one is still used, so a
        // single-machine group can meet locally.
        return addresses.front();
    }
    for (const auto &address : m_clusterIps) {
        const std::string trimmed = trim(address);
        if (!trimmed.empty() && !isLoopbackHost(trimmed)) return trimmed;
    }
    for (const auto &url : urls) {
        const std::string host = extractHost(url);
        if (!host.empty() && !isLoopbackHost(host)) return host;
    }
    // With no cluster IPs, the first url's host is used, or an empty string when there are no
    // urls. Otherwise the first cluster IP is returned as it stands, untrimmed and possibly
    // loopback.
    if (m_clusterIps.empty()) return urls.empty() ? std::string() : extractHost(urls.front());
    return m_clusterIps.front();
}

Json ValidationCoordinator::nodeAddresses() const {
    Json addresses = Json::object();
    // With the workers' own node ids the addresses stand beside the workers; else the
    // addresses are the node list, in node order.
    const bool perWorker = !m_workerNodeIds.empty();
    for (std::size_t i = 0; i < m_clusterIps.size(); ++i) {
        // Empty entries are skipped but still use up their position. For example, IPs ["a", "",
        // "c"] map gpu-node-01 to a and gpu-node-03 to c.
        if (m_clusterIps[i].empty()) continue;
        // IPs beyond the reported node ids have no worker to stand beside, so the walk stops
        // there.
        if (perWorker && i >= m_workerNodeIds.size()) break;
        addresses[perWorker ? m_workerNodeIds[i] : nodeId(i + 1)] = m_clusterIps[i];
    }
    return addresses;
}

// Averages the metrics of all given results through MetricSums, the same accumulator execute uses
// for its running averages.
Json ValidationCoordinator::aggregateMetrics(const std::vector<Json> &results) {
    MetricSums sums;
    for (const auto &result : results) sums.add(result);
    return sums.averages();
}

Json ValidationCoordinator::extractIssues(const std::vector<Json> &results) {
    Json issues = Json::array();
    for (const auto &result : results) {
        const Json &data = dataOf(result);
        const auto status = run_results::statusOf(data);
        // Only FAILED and ERROR results become issues; results without a status are not reported.
        if (!status || (*status != "FAILED" && *status != "ERROR")) continue;
        std::optional<std::string> error = run_results::failureTextOf(data, run_results::EmptyErrorText::replaced);
        const auto testId = run_results::testIdOf(result);
        const auto node = run_results::nodeOf(result);
        // When the result carries no failure text, a message is built from its parts, such as "T
        // failed on gpu-node-02 (status: ERROR)", with placeholders for a missing test id or node.
        if (!error)
            error = testId.value_or("Unknown test") + " failed on " + node.value_or("unknown node") +
                    " (status: " + *status + ")";
        issues.push_back(issueJson(node, testId, *error));
    }
    return issues;
}

// Builds one log record per result in the form the cloud's log endpoint is sent. Missing fields
// become null, and a missing status is written as "PASSED".
Json ValidationCoordinator::toLogs(const std::string &step, const std::vector<Json> &results) {
    Json logs = Json::array();
    for (const auto &result : results) {
        const Json &data = dataOf(result);
        auto valueOrNull = [&](const char *key) {
            auto it = data.find(key);
            return it == data.end() ? Json(nullptr) : *it;
        };
        const std::optional<std::string> error = run_results::errorTextOf(data);
        Json record = Json::object();
        record["step"] = step;
        const std::optional<std::string> node = run_results::nodeOf(result);
        const std::optional<std::string> testId = run_results::testIdOf(result);
        record["node_id"] = node ? Json(*node) : Json(nullptr);
        record[result_key::testId] = testId ? Json(*testId) : Json(nullptr);
        record[result_key::status] = run_results::statusOf(data).value_or("PASSED");
        record[result_key::rawOutput] = valueOrNull(result_key::stdOut);
        record[result_key::metrics] = metricsOf(data);
        record["error_message"] = error ? Json(*error) : Json(nullptr);
        record["duration_seconds"] = valueOrNull("duration_seconds");
        logs.push_back(std::move(record));
    }
    return logs;
}

QCoro::AsyncGenerator<Json> ValidationCoordinator::executeStep(ReverseStep step,
                                                                std::vector<std::string> urls) {
    // Tests run one after another; each waits for the previous test's answers from every worker,
    // because the loop below must drain before the next test starts.
    for (const std::string &testId : step.tests) {
        const bool multiNode = takesRendezvous(testId);
        // The rendezvous address is resolved once per test and is sent only to tests that take
        // one.
        const std::string masterAddr = multiNode ? resolveMasterAddr(urls) : std::string();
        // The rendezvous waits for every rank it is told of: exactly the workers running the
        // test (all of them, or a bisection half), whatever the number of cluster addresses.
        const std::int64_t worldSize = static_cast<std::int64_t>(urls.size());

        // A fresh channel per test keeps late answers of one test from being counted as answers of
        // the next.
        auto channel = std::make_shared<detail::ResultChannel<Json>>();
        for (std::size_t i = 0; i < urls.size(); ++i) {
            Json values = Json::object();
            values[result_key::testId] = testId;
            values["node_id"] = workerNodeId(urls[i], i);
            if (multiNode) {
                values["MASTER_ADDR"] = masterAddr;
                values["WORLD_SIZE"] = worldSize;
                // The rank is the worker's position in this url list, so rank 0 is the first url,
                // including within a bisection half.
                values["RANK"] = static_cast<std::int64_t>(i);
            }
            // Started now and left running: each pushes its result when its worker answers.
            dispatchTest(a2aClient, urls[i], std::move(values), step.skill, testId, workerNodeId(urls[i], i),
                         channel);
        }
        // Exactly one result arrives per dispatched worker, so this loop ends after urls.size()
        // results. Results are yielded in the order workers answer, not in worker order. An empty
        // url list dispatches and awaits nothing.
        for (std::size_t received = 0; received < urls.size(); ++received) {
            Json result = co_await channel->next();
            co_yield result;
        }
    }
}

// Halves a failing group recursively and reports each split and each isolated node as a bisection
// event. The test results of the halves are only checked for pass or fail; they are neither
// yielded nor counted as completed checks.
QCoro::AsyncGenerator<ValidationEvent> ValidationCoordinator::bisect(ReverseStep step,
                                                                     std::vector<std::string> group) {
    const std::size_t n = group.size();
    // A group of one is reported without running it again. Its name comes from its position in the
    // full worker list, and it stays "unknown" when the group is empty or the url is not a known
    // worker.
    if (n < 2) {
        std::string isolated = "unknown";
        if (!group.empty()) {
            auto it = std::find(m_workerUrls.begin(), m_workerUrls.end(), group.front());
            if (it != m_workerUrls.end())
                isolated = workerNodeId(group.front(), static_cast<std::size_t>(it - m_workerUrls.begin()));
        }
        Json data = Json::object();
        data["isolated_node"] = isolated;
        {
            ValidationEvent yielded = event(event_type::bisection, step.step, std::nullopt,
                       "Isolated failing IP: " + isolated, std::move(data));
            co_yield yielded;
        }
        co_return;
    }

    // The second half gets the odd member; for example, 5 IPs split into 2 and 3.
    const std::size_t h = n / 2;
    const std::vector<std::string> first(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(h));
    const std::vector<std::string> second(group.begin() + static_cast<std::ptrdiff_t>(h), group.end());
    {
        ValidationEvent yielded = event(event_type::bisection, step.step, std::nullopt,
                   "Bisecting " + std::to_string(n) + " IPs into groups of " + std::to_string(h) +
                       " and " + std::to_string(n - h));
        co_yield yielded;
    }

    bool halfPassed[2] = {true, true};
    // The halves run one after the other, never together. Each half runs every test of the step,
    // and all of its results are drained even after the first failure.
    for (int half = 0; half < 2; ++half) {
        auto results = executeStep(step, half == 0 ? first : second);
        auto it = co_await results.begin();
        while (it != results.end()) {
            if (!run_results::passed(*it)) halfPassed[half] = false;
            co_await ++it;
        }
    }

    std::vector<const std::vector<std::string> *> drill;
    // When both halves pass, the failure shows only with the whole group, so there is nothing to
    // descend into and the search stops.
    if (halfPassed[0] && halfPassed[1]) {
        {
            ValidationEvent yielded = event(event_type::bisection, step.step, std::nullopt,
                       "Both halves pass individually \u2014 possible network issue between groups");
            co_yield yielded;
        }
        co_return;
    } else if (halfPassed[0]) {
        {
            ValidationEvent yielded = event(event_type::bisection, step.step, std::nullopt, "Second half failed, drilling down...");
            co_yield yielded;
        }
        drill = {&second};
    } else if (halfPassed[1]) {
        {
            ValidationEvent yielded = event(event_type::bisection, step.step, std::nullopt, "First half failed, drilling down...");
            co_yield yielded;
        }
        drill = {&first};
    } else {
        {
            ValidationEvent yielded = event(event_type::bisection, step.step, std::nullopt,
                       "Both halves failed \u2014 issues in multiple IPs");
            co_yield yielded;
        }
        // Both halves are searched, the first one completely before the second.
        drill = {&first, &second};
    }
    // The pointers refer to the two half vectors of this coroutine frame, which outlive every
    // recursive call below.
    for (const auto *half : drill) {
        auto events = bisect(step, *half);
        auto it = co_await events.begin();
        while (it != events.end()) {
            ValidationEvent ev = *it;
            co_yield ev;
            co_await ++it;
        }
    }
}

namespace {

// Formats minutes with one decimal for messages, for example 3.14 as "3.1".
std::string minutesText(double minutes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", minutes);
    return text;
}

// Rounds to one decimal for the event data, for example 3.14159 to 3.1, matching the text from
// minutesText.
double roundedMinutes(double minutes) { return std::round(minutes * 10.0) / 10.0; }

}  // namespace

// Runs a step on one group and reduces all of its results to a single verdict plus the elapsed
// wall-clock seconds.
QCoro::Task<ValidationCoordinator::GroupRun> ValidationCoordinator::runGroup(ReverseStep step,
                                                                               std::vector<std::string> urls) {
    const auto started = std::chrono::steady_clock::now();
    GroupRun run;
    auto results = executeStep(step, std::move(urls));
    auto it = co_await results.begin();
    while (it != results.end()) {
        const auto status = run_results::statusOf(dataOf(*it));
        // An ERROR result always sets the error verdict. A failed result sets fail only while the
        // verdict is still pass, so fail never replaces error.
        if (status == std::optional<std::string>("ERROR")) run.verdict = isolation::Verdict::error;
        else if (!run_results::passed(*it) && run.verdict == isolation::Verdict::pass) run.verdict = isolation::Verdict::fail;
        co_await ++it;
    }
    // Measured after the last result, so the time includes waiting for the slowest worker of the
    // group.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    co_return run;
}

QCoro::AsyncGenerator<ValidationEvent> ValidationCoordinator::isolate(ReverseStep step, double stepSeconds,
                                                                       std::size_t failing,
                                                                       std::vector<std::size_t> failedAlone) {
    // Searches the full worker list for the nodes behind a failed step. It first forecasts the
    // search cost, then runs the search wave by wave, then reports each finding and the actual
    // cost against the forecast.
    const std::size_t n = m_workerUrls.size();
    auto name = [this](std::size_t i) { return workerNodeId(m_workerUrls[i], i); };
    const auto forecast = isolation::AdaptiveIsolation::forecast(n, failing, m_isolationOptions, failedAlone);
    // The cost of one round is taken to be the duration of the full-cluster step; for example, 4
    // rounds at 90 s give 6.0 minutes.
    const double forecastMinutes = roundedMinutes(static_cast<double>(forecast.rounds) * stepSeconds / 60.0);
    Json forecastData = Json::object();
    forecastData["mode"] = "adaptive";
    forecastData["nodes"] = static_cast<std::int64_t>(n);
    forecastData["rounds"] = static_cast<std::int64_t>(forecast.rounds);
    forecastData["minutes"] = forecastMinutes;
    forecastData["group_runs"] = static_cast<std::int64_t>(forecast.groupRuns);
    forecastData["step_seconds"] = std::round(stepSeconds * 10.0) / 10.0;
    // A failure between two IPs that pass alone takes a longer course: its own figures.
    const double pairMinutes = roundedMinutes(static_cast<double>(forecast.pairRounds) * stepSeconds / 60.0);
    const bool pairCourse = forecast.pairRounds > 0;
    if (pairCourse) {
        forecastData["pair_rounds"] = static_cast<std::int64_t>(forecast.pairRounds);
        forecastData["pair_minutes"] = pairMinutes;
        forecastData["pair_group_runs"] = static_cast<std::int64_t>(forecast.pairGroupRuns);
    }
    const std::string pairText = pairCourse ? "; " + std::to_string(forecast.pairRounds) + " rounds, about " +
                                                  minutesText(pairMinutes) + " min if the fault lies between IPs"
                                            : std::string();
    {
        Json data = Json::object();
        data["forecast"] = forecastData;
        ValidationEvent yielded = event(event_type::bisection, step.step, std::nullopt,
                                        "Isolating failures among " + std::to_string(n) + " IPs: forecast " +
                                            std::to_string(forecast.rounds) + " rounds, about " +
                                            minutesText(forecastMinutes) + " min" + pairText,
                                        std::move(data));
        co_yield yielded;
    }

    const auto started = std::chrono::steady_clock::now();
    double nodeSeconds = 0;
    // The search names nodes through the same lambda as the events, and starts from the nodes
    // already known to fail alone.
    isolation::AdaptiveIsolation search(n, m_isolationOptions, name, std::move(failedAlone));
    // An empty wave means the search has nothing left to run.
    for (auto wave = search.nextWave(); !wave.empty(); wave = search.nextWave()) {
        std::size_t nodes = 0;
        for (const auto &group : wave) nodes += group.size();
        {
            Json data = Json::object();
            data["round"] = static_cast<std::int64_t>(search.rounds());
            // Once the search is between IPs, the forecast of that course is the one to go by.
            const bool between = pairCourse && search.searchingBetween();
            data["forecast_rounds"] = static_cast<std::int64_t>(between ? forecast.pairRounds : forecast.rounds);
            if (pairCourse) data["forecast_pair_rounds"] = static_cast<std::int64_t>(forecast.pairRounds);
            if (between) data["between"] = true;
            data["groups"] = static_cast<std::int64_t>(wave.size());
            ValidationEvent yielded = event(event_type::bisection, step.step, std::nullopt,
                                            "Round " + std::to_string(search.rounds()) + ": " +
                                                std::to_string(wave.size()) +
                                                (wave.size() == 1 ? " group" : " groups") + " at once (" +
                                                std::to_string(nodes) + " IPs)",
                                            std::move(data));
            co_yield yielded;
        }
        // Disjoint groups at the same time: each group's tests one after the other, as a step.
        std::vector<QCoro::Task<GroupRun>> runs;
        runs.reserve(wave.size());
        for (const auto &group : wave) {
            std::vector<std::string> urls;
            for (std::size_t i : group) urls.push_back(m_workerUrls[i]);
            runs.push_back(runGroup(step, std::move(urls)));
        }
        std::vector<isolation::Verdict> verdicts;
        for (std::size_t g = 0; g < runs.size(); ++g) {
            // Awaited in wave order, so the verdicts line up with the wave's groups when they are
            // reported.
            const GroupRun run = co_await runs[g];
            verdicts.push_back(run.verdict);
            // Node time weights each group's duration by its size; for example, a group of 3
            // taking 60 s adds 180 node-seconds.
            nodeSeconds += run.seconds * static_cast<double>(wave[g].size());
        }
        // The search needs each wave's verdicts before it can plan the next wave.
        search.report(verdicts);
    }

    for (const auto &finding : search.findings()) {
        Json data = Json::object();
        std::string message;
        switch (finding.kind) {
        case isolation::Finding::Kind::node:
            data["isolated_node"] = name(finding.nodes[0]);
            message = "Isolated failing IP: " + name(finding.nodes[0]);
            break;
        case isolation::Finding::Kind::pair:
            data["isolated_pair"] = Json::array({name(finding.nodes[0]), name(finding.nodes[1])});
            message = "Isolated failing pair: " + name(finding.nodes[0]) + " and " + name(finding.nodes[1]);
            break;
        case isolation::Finding::Kind::marginal:
            data["marginal_node"] = name(finding.nodes[0]);
            message = "Marginal IP, failed once and passed when run again: " + name(finding.nodes[0]);
            break;
        case isolation::Finding::Kind::unresolved:
            message = "The failure did not recur in any group \u2014 no IP isolated";
            break;
        }
        data["evidence"] = finding.evidence;
        ValidationEvent yielded = event(event_type::bisection, step.step, std::nullopt, std::move(message), std::move(data));
        co_yield yielded;
    }

    // Covers the wave runs only, not the forecast event before them.
    const double minutes =
        roundedMinutes(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0);
    Json actual = Json::object();
    actual["rounds"] = static_cast<std::int64_t>(search.rounds());
    actual["minutes"] = minutes;
    actual["group_runs"] = static_cast<std::int64_t>(search.groupRuns());
    actual["node_minutes"] = roundedMinutes(nodeSeconds / 60.0);
    const bool between = pairCourse && search.searchingBetween();
    if (between) actual["between"] = true;
    Json data = Json::object();
    data["forecast"] = forecastData;
    data["actual"] = actual;
    // Against the figures of the course the search took.
    const std::string expected =
        between ? std::to_string(forecast.pairRounds) + " rounds, " + minutesText(pairMinutes) +
                      " min if the fault lies between IPs"
                : std::to_string(forecast.rounds) + " rounds, " + minutesText(forecastMinutes) + " min";
    ValidationEvent yielded = event(event_type::bisection, step.step, std::nullopt,
                                    "Isolation done in " + std::to_string(search.rounds()) + " rounds, " +
                                        minutesText(minutes) + " min (forecast " + expected + ")",
                                    std::move(data));
    co_yield yielded;
}

QCoro::AsyncGenerator<ValidationEvent> ValidationCoordinator::execute() {
    // With no workers, the run ends at once with a single failing completion event. Its figures
    // are zero and its one issue is attributed to the controller.
    if (m_workerUrls.empty()) {
        Json data = Json::object();
        data["progress"] = 0.0;
        data["throughput"] = 0.0;
        data["tflops"] = 0.0;
        data["networkBandwidth"] = 0.0;
        data["completed_checks"] = 0;
        data["total_checks"] = 0;
        data["issues"] = Json::array({issueJson(std::string("controller"), std::string("validation.preflight.workers"),
                                                "No worker URLs configured; no checks were executed.")});
        {
            ValidationEvent yielded = event(event_type::validationComplete, std::nullopt, "fail",
                       "Validation stopped: no active workers discovered. Start agents and retry.",
                       std::move(data));
            co_yield yielded;
        }
        co_return;
    }

    const std::size_t workers = m_workerUrls.size();
    // The planned total is fixed before any test runs and does not grow when failures are
    // searched.
    const std::int64_t total = totalChecksPlanned(static_cast<std::int64_t>(workers));
    std::int64_t completed = 0;
    bool failed = false;
    std::vector<Json> allResults;
    MetricSums sums;

    // Inventory phase: every worker at once.
    {
        Json data = Json::object();
        data["progress"] = 0.0;
        {
            ValidationEvent yielded = event(event_type::stepStart, std::string("inventory"), std::nullopt,
                       "Collecting Hardware Inventory", std::move(data));
            co_yield yielded;
        }
    }
    Json inventory = Json::object();
    {
        // All inventory requests are started before any is awaited, so workers answer
        // concurrently. Each is then awaited in worker order, and none of them throws.
        std::vector<QCoro::Task<Json>> requests;
        requests.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i)
            requests.push_back(collectInventory(a2aClient, m_workerUrls[i], workerNodeId(m_workerUrls[i], i)));
        for (std::size_t i = 0; i < workers; ++i) inventory[workerNodeId(m_workerUrls[i], i)] = co_await requests[i];
    }
    {
        Json data = Json::object();
        data["progress"] = 0.0;
        // The views show each node's inventory while the run goes on.
        data["inventory"] = inventory;
        // Which address each node id of this run stands for: the ids name positions in the
        // node list, which may change between rounds.
        data["addresses"] = nodeAddresses();
        {
            ValidationEvent yielded = event(event_type::stepResult, std::string("inventory"), std::string("pass"),
                       "Hardware Inventory Collected", std::move(data));
            co_yield yielded;
        }
    }
    // Sent after the inventory event has been yielded, so a slow cloud does not delay that event.
    try {
        co_await cloudClient->pushInventory(m_sessionId, inventory);
    } catch (...) {
        // The cloud's copy is a convenience; the run goes on without it.
        logSwallowed("Sending the inventory to the cloud failed:", std::current_exception());
    }

    for (const ReverseStep &step : reverseSteps()) {
        const std::int64_t planned =
            static_cast<std::int64_t>(workers) * static_cast<std::int64_t>(step.tests.size());
        {
            Json data = Json::object();
            data["progress"] = progressForChecks(completed, total);
            data["completed_checks"] = completed;
            data["total_checks"] = total;
            data["step_planned_checks"] = planned;
            {
                ValidationEvent yielded = event(event_type::stepStart, step.step, std::nullopt,
                           step.name + " (" + std::to_string(planned) + " checks)", std::move(data));
                co_yield yielded;
            }
        }

        std::vector<Json> stepResults;
        stepResults.reserve(static_cast<std::size_t>(planned));
        const auto stepStarted = std::chrono::steady_clock::now();
        {
            // The full-cluster run of the step; its results drive progress, the running averages,
            // the cloud submission and the failure decision.
            auto results = executeStep(step, m_workerUrls);
            auto it = co_await results.begin();
            while (it != results.end()) {
                Json result = std::move(*it);
                const Json &d = dataOf(result);
                // A result without a status counts as PASSED; both PASSED and SKIPPED count as a
                // pass in the test event.
                const std::string st = run_results::statusOf(d).value_or("PASSED");
                const bool ok = st == "PASSED" || st == "SKIPPED";
                sums.add(result);
                ++completed;

                std::optional<std::string> error;
                if (!ok) error = run_results::failureTextOf(d);
                // The output shown prefers the agent's raw output field and falls back to standard
                // output.
                std::optional<std::string> rawOutput = stringOf(d, result_key::rawOutput);
                if (!rawOutput) rawOutput = stringOf(d, result_key::stdOut);
                TestResult tested;
                tested.testId = run_results::testIdOf(result).value_or("");
                tested.node = run_results::nodeOf(result).value_or("");
                tested.statusText = st;
                tested.status = testStatusOf(st);
                tested.metrics = metricsOf(d);
                tested.rawOutput = rawOutput.value_or("");

                Json data = progressWithAverages(progressForChecks(completed, total), sums.averages());
                tested.writeTo(data);
                data["completed_checks"] = completed;
                data["total_checks"] = total;
                // An empty failure text is left out of the event rather than sent as an empty
                // error.
                if (error && !error->empty()) data[result_key::error] = *error;

                ValidationEvent ev = event(event_type::testResult, step.step, std::string(ok ? "pass" : "fail"),
                                           tested.testId + " on " + tested.node + " " + (ok ? "PASSED" : "FAILED"),
                                           std::move(data));
                ev.testId = tested.testId;
                // The result is kept for the step and for the whole run before the event is
                // yielded.
                stepResults.push_back(result);
                allResults.push_back(std::move(result));
                co_yield ev;
                co_await ++it;
            }
        }

        // This duration of the full-cluster run is the per-round cost that isolate uses for its
        // forecast.
        const double stepSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stepStarted).count();

        // Both cloud uploads run after the step's results are complete, and each failure is logged
        // without affecting the run.
        try {
            Json results(stepResults);
            co_await cloudClient->submitStep(m_sessionId, step.step, m_round, std::move(results));
        } catch (...) {
            logSwallowed("Submitting the step results failed:", std::current_exception());
        }
        try {
            Json logs = toLogs(step.step, stepResults);
            co_await cloudClient->pushLogs(m_sessionId, std::move(logs));
        } catch (...) {
            logSwallowed("Sending the step logs failed:", std::current_exception());
        }

        const bool stepPassed = std::all_of(stepResults.begin(), stepResults.end(),
                                            [](const Json &r) { return run_results::passed(r); });
        {
            Json data = progressWithAverages(progressForChecks(completed, total), sums.averages());
            data["completed_checks"] = completed;
            data["total_checks"] = total;
            data["step_completed_checks"] = static_cast<std::int64_t>(stepResults.size());
            data["step_planned_checks"] = planned;
            {
                ValidationEvent yielded = event(event_type::stepResult, step.step, std::string(stepPassed ? "pass" : "fail"),
                           step.name + " " + (stepPassed ? "PASSED" : "FAILED"), std::move(data));
                co_yield yielded;
            }
        }
        // A passing step needs no search and the loop goes straight to the next step.
        if (stepPassed) continue;

        // A gating failure ends the run here: only this step's issues are reported, and no later
        // step runs.
        if (step.mode == StepMode::gating) {
            Json data = progressWithAverages(progressForChecks(completed, total), sums.averages());
            data["completed_checks"] = completed;
            data["total_checks"] = total;
            data["issues"] = extractIssues(stepResults);
            data["inventory"] = inventory;
            {
                ValidationEvent yielded = event(event_type::validationComplete, std::nullopt, std::string("fail"),
                           step.step + " is gating \u2014 validation stopped (" + std::to_string(completed) +
                               "/" + std::to_string(total) + " checks).",
                           std::move(data));
                co_yield yielded;
            }
            co_return;
        }
        // The adaptive isolation also searches a failed network burn-in (a step run in sequence
        // whose every test meets across the nodes): a slow link between two nodes shows there
        // and nowhere else. The halving keeps to the steps it has always searched.
        const bool meetsAcross = std::all_of(step.tests.begin(), step.tests.end(),
                                             [](const std::string &id) { return takesRendezvous(id); });
        const bool adaptiveHere = m_isolation == isolation::Mode::adaptive &&
                                  (step.mode == StepMode::bisectOnFail ||
                                   (step.mode == StepMode::sequential && meetsAcross && workers >= 2));
        // When this does not hold, a failed bisect-on-fail step is halved instead. Other failed
        // steps are only marked as failed.
        if (adaptiveHere) {
            // The nodes with a failed result: the failures to expect (all of them when a test
            // of all nodes together failed everywhere, then one is expected).
            // A node whose single-node test failed has failed alone already: it seeds the search.
            std::set<std::string> failedNodes, failedAloneNodes;
            for (const auto &result : stepResults) {
                if (run_results::passed(result)) continue;
                const std::string node = run_results::nodeOf(result).value_or("");
                failedNodes.insert(node);
                if (run_results::testIdOf(result).value_or("").ends_with(".single_node")) failedAloneNodes.insert(node);
            }
            std::vector<std::size_t> failedAlone;
            for (std::size_t i = 0; i < m_workerUrls.size(); ++i)
                if (failedAloneNodes.count(workerNodeId(m_workerUrls[i], i)) > 0) failedAlone.push_back(i);
            // Fewer failing nodes than workers sets the expected count to that number; failures on
            // every node are taken as one fault. For example, with 8 workers, 2 failed nodes
            // expect 2, and 8 expect 1.
            const std::size_t expected = failedNodes.size() < workers ? failedNodes.size() : 1;
            auto events = isolate(step, stepSeconds, expected, std::move(failedAlone));
            auto it = co_await events.begin();
            while (it != events.end()) {
                ValidationEvent ev = *it;
                co_yield ev;
                co_await ++it;
            }
        } else if (step.mode == StepMode::bisectOnFail) {
            auto events = bisect(step, m_workerUrls);
            auto it = co_await events.begin();
            while (it != events.end()) {
                ValidationEvent ev = *it;
                co_yield ev;
                co_await ++it;
            }
        }
        // Reached only for failed non-gating steps, after any search; the later steps still run.
        failed = true;
    }

    Json data = progressWithAverages(progressForChecks(completed, total), sums.averages());
    data["completed_checks"] = completed;
    data["total_checks"] = total;
    // Issues are gathered from every full-cluster result of the run, and only when some step
    // failed.
    if (failed) data["issues"] = extractIssues(allResults);
    data["inventory"] = inventory;
    const std::string counts = std::to_string(completed) + "/" + std::to_string(total) + " checks).";
    {
        ValidationEvent yielded = event(event_type::validationComplete, std::nullopt, std::string(failed ? "fail" : "pass"),
                   std::string(failed ? "Validation completed with failures (" : "All validation steps passed (") +
                       counts,
                   std::move(data));
        co_yield yielded;
    }
}

}  // namespace velto
