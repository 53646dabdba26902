/*
 * Runs the session service program as a child process and keeps four client threads writing to it.
 * It kills the process with SIGKILL in the middle of the burst, restarts it on the same database
 * and compares what the clients saw acknowledged with the rows read back directly. Three threads
 * post single log records with unique ids, and one thread posts whole step submissions of 200
 * results each. A mutex guards the acknowledgement sets, and an atomic counter decides when enough
 * writes have happened to kill. The test runs once on a SQLite file and once on a PostgreSQL
 * server from the fixture.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "model/json.h"
#include "session/session_store.h"
#include "support/postgres_fixture.h"

using velto::Json;

namespace {

// The same token goes into the child's environment as VELTO_SESSION_TOKEN and into every request
// through auth(), so both sides agree on it.
const char *kToken = "kill-test-token";

// fennor-session as a child process on a SQLite file; answers its address.
std::string startService(QProcess &process, const QString &database) {
    const QString program = qEnvironmentVariable("VELTO_BUILD_DIR") + QStringLiteral("/src/session/fennor-session");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELTO_SESSION_TOKEN"), QString::fromLatin1(kToken));
    process.setProcessEnvironment(env);
    process.start(program, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--db"), database});
    // Port 0 in the listen address leaves the port to the system, so the child's first output line
    // is the only place to learn the address. An empty string tells the caller the child wrote
    // nothing within 20 seconds.
    if (!process.waitForReadyRead(20000)) return {};
    // The fourth space-separated word of that line is taken as the base URL.
    return QString::fromUtf8(process.readLine()).section(' ', 3, 3).toStdString();
}

httplib::Headers auth() { return {{"Authorization", std::string("Bearer ") + kToken}}; }

// A connection of the test's own to the service's database, for reading what it stored.
QSqlDatabase openForCheck(const QString &database) {
    // The same text the service was given is parsed here, so a SQLite path and a PostgreSQL URL
    // each reach their own Qt driver. The fixed name "kill-check" keeps this connection apart from
    // Qt's default one.
    const velto::session::DatabaseUrl url = velto::session::DatabaseUrl::parse(database);
    QSqlDatabase db;
    if (url.kind == velto::session::DatabaseUrl::Kind::sqlite) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("kill-check"));
        db.setDatabaseName(url.path);
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("kill-check"));
        db.setHostName(url.host);
        db.setPort(url.port);
        db.setUserName(url.user);
        db.setDatabaseName(url.database);
    }
    db.open();
    return db;
}

class SessionKill : public ::testing::TestWithParam<std::string> {};

}  // namespace

// SIGKILL in the middle of a burst of writes from several clients at once: every write the
// service acknowledged is there when it starts again on the same database, and no submission
// is stored in part.
TEST_P(SessionKill, AcknowledgedWritesSurviveSigkill) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::unique_ptr<velto::test::PostgresServer> pg;
    QString database = dir.filePath(QStringLiteral("sessions.sqlite"));
    // Only the postgresql parameter needs a server. The SQLite file lives in the temporary
    // directory, which outlives both service processes.
    if (GetParam() == "postgresql") {
        pg = std::make_unique<velto::test::PostgresServer>();
        ASSERT_TRUE(pg->failure().empty()) << pg->failure();
        database = QString::fromStdString(pg->url());
    }
    QProcess first;
    const std::string url = startService(first, database);
    ASSERT_FALSE(url.empty());
    {
        httplib::Client c(url);
        // K1 must exist before any writer starts, because every later request is posted under it.
        auto r = c.Post("/api/v1/sessions", auth(), R"({"session_id":"K1","cluster_ips":["10.0.0.1","10.0.0.2"]})",
                        "application/json");
        ASSERT_TRUE(r && r->status == 200);
    }

    // The mutex guards both acknowledgement containers. acked is atomic so the main thread can
    // poll it without taking the lock.
    std::mutex mutex;
    std::set<std::string> ackedLogs;
    std::vector<std::pair<int, std::string>> ackedSteps;  // (round, step)
    std::atomic<int> acked{0};
    std::atomic<bool> stop{false};
    auto logWriter = [&](int writer) {
        httplib::Client c(url);
        c.set_read_timeout(10, 0);
        for (int i = 0; !stop; ++i) {
            // Ids such as "w2-17" (writer 2, request 17) are unique across all writers, so each
            // acknowledged log can be looked up by id afterwards.
            const std::string id = "w" + std::to_string(writer) + "-" + std::to_string(i);
            const Json body = {{"logs", Json::array({{{"step", "R1"}, {"node_id", "gpu-node-01"}, {"test_id", id},
                                                      {"raw_output", std::string(512, 'x')}}})}};
            auto r = c.Post("/api/v1/sessions/K1/logs", auth(), body.dump(), "application/json");
            // A missing result means the connection failed, which after the kill is how a writer
            // normally ends.
            if (!r) return;
            if (r->status == 200) {
                std::lock_guard lock(mutex);
                ackedLogs.insert(id);
                ++acked;
            }
        }
    };
    auto stepWriter = [&] {
        httplib::Client c(url);
        c.set_read_timeout(10, 0);
        const char *steps[] = {"R1", "R2", "R3", "R4", "R5"};
        // Each round submits R1 to R5 in order before the round number rises, so the writer itself
        // never breaks the service's order rules.
        for (int round = 1; !stop; ++round) {
            for (const char *step : steps) {
                Json results = Json::array();
                // Every fiftieth node fails (50, 100, 150, 200), giving 4 failures in 200 results.
                // That is enough rows that a write cut midway would show as a count below 200.
                for (int n = 1; n <= 200; ++n)
                    results.push_back({{"test_id", std::string(step) + ".t"},
                                       {"node", "gpu-node-" + std::to_string(n)},
                                       {"data", {{"status", n % 50 == 0 ? "FAILED" : "PASSED"}}}});
                const Json body = {{"step", step}, {"round", round}, {"results", results}};
                auto r = c.Post("/api/v1/sessions/K1/steps/" + std::string(step) + "/submit", auth(), body.dump(),
                                "application/json");
                if (!r) return;
                if (r->status == 200) {
                    std::lock_guard lock(mutex);
                    ackedSteps.emplace_back(round, step);
                    ++acked;
                }
            }
        }
    };
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) writers.emplace_back(logWriter, w);
    writers.emplace_back(stepWriter);
    // Waits at most 3000 × 10 ms = 30 s and leaves early once 300 writes are acknowledged, so the
    // kill lands while the writers are still busy.
    for (int i = 0; i < 3000 && acked < 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid_t(first.processId()), SIGKILL);
    first.waitForFinished(20000);
    // stop is raised only after the kill, so writers keep sending until the server is gone. Each
    // writer then leaves on its failed request or on seeing stop.
    stop = true;
    for (auto &t : writers) t.join();
    // Checked only after the joins, because an assertion returns from the test, and destroying a
    // joinable std::thread ends the program.
    ASSERT_GE(acked.load(), 300) << "the burst was too slow to test anything";

    // The database as the next start finds it.
    QProcess second;
    // The second start must succeed on the database as the kill left it, and must answer for K1,
    // before the rows are read.
    const std::string again = startService(second, database);
    ASSERT_FALSE(again.empty()) << "the service does not start again on the same database";
    {
        httplib::Client c(again);
        auto r = c.Get("/api/v1/sessions/K1/suggestions", auth());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    second.terminate();
    second.waitForFinished(20000);

    std::set<std::string> storedLogs;
    std::set<std::pair<int, std::string>> storedSteps;
    // Rows per (round, step) from step_results. A submission stored in part would show here as a
    // count below 200.
    std::map<std::pair<int, std::string>, int> resultCounts;
    {
        QSqlDatabase db = openForCheck(database);
        ASSERT_TRUE(db.isOpen());
        QSqlQuery logs(QStringLiteral("SELECT test_id FROM log_records WHERE session_id = 'K1'"), db);
        while (logs.next()) storedLogs.insert(logs.value(0).toString().toStdString());
        QSqlQuery steps(QStringLiteral("SELECT round, step FROM submissions WHERE session_id = 'K1'"), db);
        while (steps.next()) storedSteps.emplace(steps.value(0).toInt(), steps.value(1).toString().toStdString());
        QSqlQuery counts(QStringLiteral("SELECT round, step, COUNT(*) FROM step_results WHERE session_id = 'K1' "
                                        "GROUP BY round, step"),
                         db);
        while (counts.next())
            resultCounts[{counts.value(0).toInt(), counts.value(1).toString().toStdString()}] = counts.value(2).toInt();
        if (GetParam() == "sqlite") {
            QSqlQuery integrity(QStringLiteral("PRAGMA integrity_check"), db);
            ASSERT_TRUE(integrity.next());
            EXPECT_EQ(integrity.value(0).toString(), QStringLiteral("ok"));
        }
    }
    // Called after the block, once the QSqlDatabase handle is out of scope, because Qt expects no
    // live handle on a connection it removes.
    QSqlDatabase::removeDatabase(QStringLiteral("kill-check"));
    for (const std::string &id : ackedLogs) EXPECT_TRUE(storedLogs.count(id)) << "acknowledged log " << id << " lost";
    for (const auto &step : ackedSteps) {
        EXPECT_TRUE(storedSteps.count(step)) << "acknowledged step " << step.second << " of round " << step.first << " lost";
        // operator[] inserts a zero count for a pair that was never stored, so a lost step also
        // fails here.
        EXPECT_EQ(resultCounts[step], 200) << "step " << step.second << " of round " << step.first << " stored half";
    }
    // A submission is stored whole or not at all, acknowledged or not.
    for (const auto &[key, count] : resultCounts) EXPECT_EQ(count, 200);
}

// The name generator makes the two instances end in /sqlite and /postgresql.
INSTANTIATE_TEST_SUITE_P(Databases, SessionKill, ::testing::Values("sqlite", "postgresql"),
                         [](const auto &info) { return info.param; });
