// The session service under the load of a large cluster. One session of 1,024 nodes sends the
// step submissions of a whole round (45 x 1,024 results) and their logs, alone, then asks for
// the report; then 8 sessions do the same at once. Beside each, the floor in the same run: the
// same rows written straight into the same database by this process (SQLite: a prepared
// multi-row INSERT in one transaction per request; PostgreSQL: COPY), with no HTTP, no JSON and
// no checks. Then small requests from 8 clients at once, and the same small requests against an
// empty handler as their floor. On SQLite and on PostgreSQL (a server of its own in a
// temporary directory).
//
//   bench_session [--nodes N] [--sessions N] [--repeat N] [--small N] [--sqlite-only]
//                 [--service PATH-TO-fennor-session] [--workers N]
#include <httplib.h>

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QHttpServerResponder>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <latch>
#include <map>
#include <memory>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "model/step_config.h"
#include "session/embedded_session.h"
#include "session/suggestion_rules.h"
#include "support/postgres_fixture.h"

using velto::Json;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy to sort; for an even count it picks the upper middle, so {1, 2, 3, 4} gives 3, and
// an empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// CPU time of this thread, and of the service's thread (found by its name), in ms: on a busy
// machine they compare the work done where the wall-clock times also count the waits.
double threadCpuMs() {
    // RUSAGE_THREAD is Linux-specific; user and system time are both added, each turned from
    // seconds and microseconds into ms.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
           usage.ru_stime.tv_usec / 1e3;
}

// CPU time (utime + stime) from a /proc stat file, in ms.
double statCpuMs(const QString &path) {
    QFile stat(path);
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    // The process name sits in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from after the last ')'; the +2 skips ") ".
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The service's process when it runs as its own (--service), else 0.
qint64 servicePid = 0;

// The service's CPU time: its whole process, or the threads named after it in this one (the
// front's and the workers').
double serviceCpuMs() {
    // A child service is measured as a whole process; otherwise only the threads of this process
    // whose comm is exactly "velto-session" are summed, so threads of the benchmark itself are
    // left out.
    if (servicePid > 0) return statCpuMs(QStringLiteral("/proc/%1/stat").arg(servicePid));
    double total = 0;
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "velto-session") continue;
        total += statCpuMs(tasks.filePath(tid + QStringLiteral("/stat")));
    }
    return total;
}

// Peak resident memory of the service's own process (VmHWM), in MB; 0 when it runs in this one.
long servicePeakRssMb() {
    if (servicePid <= 0) return 0;
    QFile status(QStringLiteral("/proc/%1/status").arg(servicePid));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong() / 1024;
    return 0;
}

long peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Peak of this whole process, which includes the embedded service when no --service program is
    // given.
    return usage.ru_maxrss / 1024;
}

// add locks so client threads can record at once; pct sorts in place without the lock and is only
// called once those threads have joined.
struct Latencies {
    std::mutex mutex;
    std::vector<double> values;
    void add(double v) {
        std::lock_guard lock(mutex);
        values.push_back(v);
    }
    double pct(double p) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        // Index floor(p x n) clamped to the last one: with 2,000 values p = 0.99 picks index 1980,
        // and p = 1.0 would be 2000, so it is clamped to 1999, the maximum.
        return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
    }
};

// Answers every request with "{}" and nothing else: what HTTP alone costs.
class EmptyServer : public QAbstractHttpServer {
protected:
    // Returning true marks every request as handled, so missingHandler is never reached and stays
    // empty.
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override {
        makeResponder(request, socket).write(QByteArray("{}"), "application/json");
        return true;
    }
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}
};

// The server is created on its own QThread: the context object is moved there so the lambda runs
// on that thread, and the blocking connection makes the constructor wait until listen has stored
// the port (port 0 asks the system for a free one).
struct ThreadedEmpty {
    QThread thread;
    QObject *context = new QObject;
    EmptyServer *server = nullptr;
    quint16 port = 0;
    ThreadedEmpty() {
        context->moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(context, [this] {
            server = new EmptyServer;
            port = server->listen(QHostAddress::LocalHost, 0);
        }, Qt::BlockingQueuedConnection);
    }
    // moveToThread has to be called from the thread that owns the object, so the context is moved
    // back inside the lambda, after the server is deleted on its own thread; only then is the
    // thread stopped and the context deleted here.
    ~ThreadedEmpty() {
        QThread *home = QThread::currentThread();
        QMetaObject::invokeMethod(context, [this, home] {
            delete server;
            context->moveToThread(home);
        }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
        delete context;
    }
};

struct Small {
    double rps, p50, p99;
};

// One client thread per path, each sending perClient GETs over a kept-alive connection. Failed
// requests are reported on stderr but still timed. Throughput is all requests over the wall time:
// 8 paths x 2,000 in 4 s give 4,000 req/s.
Small smallRequests(const std::string &url, const std::string &token, const std::vector<std::string> &paths,
                    int perClient) {
    Latencies lat;
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < paths.size(); ++c)
        clients.emplace_back([&, c] {
            httplib::Client client(url);
            client.set_keep_alive(true);
            const httplib::Headers headers = {{"Authorization", "Bearer " + token}};
            for (int i = 0; i < perClient; ++i) {
                const auto t0 = Clock::now();
                auto r = client.Get(paths[c], headers);
                if (!r || r->status != 200) std::fprintf(stderr, "small request failed\n");
                lat.add(ms(Clock::now() - t0));
            }
        });
    for (auto &t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {double(paths.size()) * perClient / seconds, lat.pct(0.5), lat.pct(0.99)};
}

// One stored value of the floor's rows; the session and batch ids are filled in per writer.
struct Value {
    // session, batch and sessionPrefixed carry no value of their own: the writer substitutes the
    // current session id, the batch id, or the session id followed by textValue.
    enum Kind { text, integer, null, session, batch, sessionPrefixed } kind;
    std::string textValue;
    std::int64_t number = 0;
};
struct Table {
    std::string name;
    std::vector<std::string> columns;
    // Flat row-major storage: the row count is values.size() / columns.size(), and every row
    // pushes exactly one value per column.
    std::vector<Value> values;  // row after row
};
// What one step of one round writes: its results (and their suggestions) in one request, its
// log records in another.
struct StepRows {
    Table results, suggestions, records;
};

// The requests of one session's round, built once and sent by every session (the bodies name
// no session), and the rows the service stores for them.
struct Round {
    std::vector<std::pair<std::string, std::string>> bodies;  // step, submission body
    std::vector<std::string> logBodies;
    std::vector<StepRows> rows;
    std::size_t bytes = 0;
};

// For each reverse step, every test runs on every node; k counts results across the step's tests
// and restarts at 0 for each step. Every result with k % 50 == 7 fails (k = 7, 57, 107, ...). The
// JSON bodies and the floor's rows are built from the same data, so both sides store the same
// content.
Round buildRound(int nodes) {
    Round round;
    for (const velto::ReverseStep &step : velto::reverseSteps()) {
        Json results = Json::array(), records = Json::array();
        // The column lists fix the push order below: nine values per result, fifteen per
        // suggestion, nine per log record.
        StepRows rows{{"step_results", {"session_id", "round", "step", "seq", "test_id", "node_id", "status", "error", "data"}, {}},
                      {"suggestions", {"id", "session_id", "round", "step", "seq", "test_id", "node_id", "status", "rule",
                                       "finding", "confidence", "next_step", "suggestion", "source", "created_at"}, {}},
                      {"log_records", {"batch_id", "seq", "session_id", "round", "step", "node_id", "test_id", "status",
                                       "record"}, {}}};
        int k = 0;
        for (const std::string &test : step.tests)
            for (int n = 1; n <= nodes; ++n, ++k) {
                char node[32];
                std::snprintf(node, sizeof node, "gpu-node-%02d", n);
                const bool bad = k % 50 == 7;
                Json data = {{"status", bad ? "FAILED" : "PASSED"},
                             {"metrics", {{"tflops_avg", 700.5}, {"bus_bandwidth_gbps", 455.1}}},
                             {"stdout", "ok " + test}, {"duration_seconds", 1.5}};
                if (bad) data["error_message"] = "NVRM: Xid (PCI:0000:1b:00): 79, GPU has fallen off the bus";
                Json record = {{"step", step.step}, {"node_id", node}, {"test_id", test},
                               {"status", data["status"]}, {"raw_output", data["stdout"]},
                               {"metrics", data["metrics"]}, {"error_message", nullptr}, {"duration_seconds", 1.5}};
                const std::string status = data["status"];
                auto &r = rows.results.values;
                r.push_back({Value::session});
                r.push_back({Value::integer, {}, 1});
                r.push_back({Value::text, step.step});
                r.push_back({Value::integer, {}, k});
                r.push_back({Value::text, test});
                r.push_back({Value::text, node});
                r.push_back({Value::text, status});
                // The error column is NULL for a passing result and the error text for a failed
                // one.
                r.push_back(bad ? Value{Value::text, data["error_message"].get<std::string>()} : Value{Value::null});
                r.push_back({Value::text, data.dump()});
                Json result = {{"test_id", test}, {"node", node}, {"data", std::move(data)}};
                if (bad) {
                    // Suggestion rows exist only for failed results: five values pushed directly
                    // plus ten texts, matching the fifteen suggestion columns.
                    const velto::session::RuleSuggestion rule = velto::session::suggestFor(test, status, result);
                    auto &g = rows.suggestions.values;
                    // The id becomes the session id followed by "-suggestion-", the step and k,
                    // unique per step and position within one session.
                    g.push_back({Value::sessionPrefixed, "-suggestion-" + step.step + "-" + std::to_string(k)});
                    g.push_back({Value::session});
                    g.push_back({Value::integer, {}, 1});
                    g.push_back({Value::text, step.step});
                    g.push_back({Value::integer, {}, k});
                    for (const std::string &t : {test, std::string(node), status, rule.rule, rule.finding, rule.confidence,
                                                 rule.action, rule.text(), std::string("rule"),
                                                 std::string("2026-01-01T00:00:00.000Z")})
                        g.push_back({Value::text, t});
                }
                auto &l = rows.records.values;
                l.push_back({Value::batch});
                l.push_back({Value::integer, {}, k});
                l.push_back({Value::session});
                l.push_back({Value::integer, {}, 1});
                for (const char *key : {"step", "node_id", "test_id", "status"})
                    l.push_back({Value::text, record[key].get<std::string>()});
                l.push_back({Value::text, record.dump()});
                results.push_back(std::move(result));
                records.push_back(std::move(record));
            }
        // Every submission is round 1; bytes adds up the submission and log bodies of each step,
        // as reported in MB.
        round.bodies.emplace_back(step.step, Json{{"step", step.step}, {"round", 1}, {"results", results}}.dump());
        round.logBodies.push_back(Json{{"logs", records}}.dump());
        round.bytes += round.bodies.back().second.size() + round.logBodies.back().size();
        round.rows.push_back(std::move(rows));
    }
    return round;
}

// The floor: the rows of `sessions` rounds written straight into the database, one transaction
// per request as the service commits them, each waiting for the disk as the service does.
class Floor {
public:
    virtual ~Floor() = default;
    virtual void begin() = 0;
    virtual void write(const Table &table, const std::string &session, const std::string &batch) = 0;
    virtual void commit() = 0;
    // The session row that the suggestions' foreign key needs, as the service has it.
    virtual void createSession(const std::string &id) = 0;
    // Per session: the session row in its own transaction, then for each step two transactions,
    // results with their suggestions and then the log records under a per-step batch id, in the
    // order of the submit and logs requests. Returns the total in ms.
    double round(const Round &round, int sessions, const std::string &tag) {
        const auto start = Clock::now();
        for (int s = 0; s < sessions; ++s) {
            const std::string session = "floor-" + tag + "-" + std::to_string(s);
            begin();
            createSession(session);
            commit();
            for (std::size_t i = 0; i < round.rows.size(); ++i) {
                begin();
                write(round.rows[i].results, session, {});
                write(round.rows[i].suggestions, session, {});
                commit();
                begin();
                write(round.rows[i].records, session, session + "-batch-" + std::to_string(i));
                commit();
            }
        }
        return ms(Clock::now() - start);
    }
};

class SqliteFloor : public Floor {
public:
    explicit SqliteFloor(const std::string &path) {
        // Opened without SQLITE_OPEN_CREATE, so the file and its tables must already exist; the
        // service under test creates them first.
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("open");
        exec("PRAGMA journal_mode=WAL");
        // WAL with synchronous=FULL makes each COMMIT wait for the disk; foreign keys on make the
        // suggestions need the session row; the busy timeout waits up to 60 s for locks held by
        // other connections to the same file.
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
        sqlite3_busy_timeout(m_db, 60000);
    }
    void createSession(const std::string &id) override {
        exec(("INSERT INTO sessions (id, created_at, updated_at, cluster_ips) VALUES ('" + id + "', '', '', '[]')").c_str());
    }
    ~SqliteFloor() override {
        for (auto &[sql, statement] : m_statements) sqlite3_finalize(statement);
        sqlite3_close(m_db);
    }
    // IMMEDIATE takes the write lock at BEGIN instead of at the first INSERT.
    void begin() override { exec("BEGIN IMMEDIATE"); }
    void commit() override { exec("COMMIT"); }
    void write(const Table &table, const std::string &session, const std::string &batch) override {
        // Rows go in statements of up to 256: 1,000 rows become 256, 256, 256 and 232, the last
        // from a separately prepared and cached 232-row statement. An empty table, such as a step
        // with no failures, writes nothing.
        const std::size_t width = table.columns.size(), total = table.values.size() / width;
        constexpr std::size_t kRows = 256;
        for (std::size_t done = 0; done < total;) {
            const std::size_t n = std::min(kRows, total - done);
            sqlite3_stmt *statement = prepared(table, n);
            for (std::size_t i = 0; i < n * width; ++i) {
                const Value &v = table.values[done * width + i];
                const int at = int(i + 1);
                switch (v.kind) {
                // SQLITE_STATIC is enough while the strings outlive sqlite3_step; the concatenated
                // sessionPrefixed text is a temporary, so it is bound with SQLITE_TRANSIENT, which
                // makes SQLite copy it.
                case Value::text: sqlite3_bind_text(statement, at, v.textValue.data(), int(v.textValue.size()), SQLITE_STATIC); break;
                case Value::integer: sqlite3_bind_int64(statement, at, v.number); break;
                case Value::null: sqlite3_bind_null(statement, at); break;
                case Value::session: sqlite3_bind_text(statement, at, session.data(), int(session.size()), SQLITE_STATIC); break;
                case Value::batch: sqlite3_bind_text(statement, at, batch.data(), int(batch.size()), SQLITE_STATIC); break;
                case Value::sessionPrefixed: {
                    const std::string text = session + v.textValue;
                    sqlite3_bind_text(statement, at, text.data(), int(text.size()), SQLITE_TRANSIENT);
                    break;
                }
                }
            }
            if (sqlite3_step(statement) != SQLITE_DONE) fail("insert");
            // Resetting lets the cached statement run again; every parameter is rebound before its
            // next step.
            sqlite3_reset(statement);
            done += n;
        }
    }

private:
    // Statements are cached by their full SQL text, so there is one per table and row count.
    sqlite3_stmt *prepared(const Table &table, std::size_t rows) {
        std::string sql = "INSERT INTO " + table.name + " (";
        for (std::size_t i = 0; i < table.columns.size(); ++i) sql += (i ? ", " : "") + table.columns[i];
        sql += ") VALUES ";
        for (std::size_t r = 0; r < rows; ++r) {
            sql += r ? ", (" : "(";
            for (std::size_t i = 0; i < table.columns.size(); ++i) sql += i ? ", ?" : "?";
            sql += ")";
        }
        auto it = m_statements.find(sql);
        if (it != m_statements.end()) return it->second;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), int(sql.size()), &statement, nullptr) != SQLITE_OK) fail("prepare");
        m_statements.emplace(sql, statement);
        return statement;
    }
    void exec(const char *sql) {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
    }
    // Any SQLite failure prints the message and ends the benchmark with status 1.
    [[noreturn]] void fail(const char *what) {
        std::fprintf(stderr, "floor: %s: %s\n", what, m_db ? sqlite3_errmsg(m_db) : "no database");
        std::exit(1);
    }
    sqlite3 *m_db = nullptr;
    std::map<std::string, sqlite3_stmt *> m_statements;
};

class PostgresFloor : public Floor {
public:
    explicit PostgresFloor(const std::string &url) : m_conn(PQconnectdb(url.c_str())) {
        if (PQstatus(m_conn) != CONNECTION_OK) fail("connect");
    }
    ~PostgresFloor() override { PQfinish(m_conn); }
    void createSession(const std::string &id) override {
        exec(("INSERT INTO sessions (id, created_at, updated_at, cluster_ips) VALUES ('" + id + "', '', '', '[]')").c_str(),
             PGRES_COMMAND_OK);
    }
    void begin() override { exec("BEGIN", PGRES_COMMAND_OK); }
    void commit() override { exec("COMMIT", PGRES_COMMAND_OK); }
    // Uses COPY text format: backslash, tab, newline and carriage return are escaped, NULL is
    // written as \N, and data is sent in chunks once past 1 MiB or at the last value.
    void write(const Table &table, const std::string &session, const std::string &batch) override {
        if (table.values.empty()) return;
        std::string sql = "COPY " + table.name + " (";
        for (std::size_t i = 0; i < table.columns.size(); ++i) sql += (i ? ", " : "") + table.columns[i];
        exec((sql + ") FROM STDIN").c_str(), PGRES_COPY_IN);
        std::string chunk;
        const std::size_t width = table.columns.size();
        const auto escaped = [&chunk](const std::string &text) {
            for (char c : text) {
                if (c == '\\') chunk += "\\\\";
                else if (c == '\t') chunk += "\\t";
                else if (c == '\n') chunk += "\\n";
                else if (c == '\r') chunk += "\\r";
                else chunk += c;
            }
        };
        for (std::size_t i = 0; i < table.values.size(); ++i) {
            const Value &v = table.values[i];
            switch (v.kind) {
            case Value::text: escaped(v.textValue); break;
            case Value::integer: chunk += std::to_string(v.number); break;
            case Value::null: chunk += "\\N"; break;
            case Value::session: escaped(session); break;
            case Value::batch: escaped(batch); break;
            case Value::sessionPrefixed: escaped(session + v.textValue); break;
            }
            // A tab between fields and a newline after every width-th value: with nine columns,
            // values 8, 17, ... end their rows.
            chunk += (i + 1) % width ? '\t' : '\n';
            if (chunk.size() > (1 << 20) || i + 1 == table.values.size()) {
                if (PQputCopyData(m_conn, chunk.data(), int(chunk.size())) != 1) fail("copy");
                chunk.clear();
            }
        }
        if (PQputCopyEnd(m_conn, nullptr) != 1) fail("copy end");
        // After the end of COPY every pending result must be COMMAND_OK, else the run exits.
        while (PGresult *r = PQgetResult(m_conn)) {
            const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
            if (!ok) fail("copy result");
        }
    }

private:
    // Each statement is checked against the status it must give: COMMAND_OK for plain commands,
    // COPY_IN for the start of a COPY.
    void exec(const char *sql, ExecStatusType expected) {
        PGresult *r = PQexec(m_conn, sql);
        const bool ok = PQresultStatus(r) == expected;
        PQclear(r);
        if (!ok) fail(sql);
    }
    [[noreturn]] void fail(const char *what) {
        std::fprintf(stderr, "floor: %s: %s\n", what, PQerrorMessage(m_conn));
        std::exit(1);
    }
    PGconn *m_conn;
};

struct RoundTimes {
    double seconds = 0;
    int failures = 0;
};

// `sessions` sessions send the whole round at once, each on its own connection, then ask for
// the report.
RoundTimes sendRounds(const std::string &url, const std::string &token, const Round &round, int nodes, int sessions,
                      const std::string &tag, Latencies &submit, Latencies &logs, Latencies &report,
                      double *reportCpuMs = nullptr) {
    // Each session thread creates its own session, with an id from the tag, its index and the
    // clock, then sends submit and logs step by step on its own connection. The latch holds every
    // report until all sessions have sent their rounds, and seconds ends at the latest finish, so
    // report time is excluded.
    RoundTimes out;
    std::mutex failMutex;
    const auto start = Clock::now();
    Clock::time_point roundsDone = start;  // the last step's logs stored, before the reports
    std::latch allRounds(sessions);
    std::vector<std::thread> workers;
    for (int s = 0; s < sessions; ++s)
        workers.emplace_back([&, s] {
            httplib::Client client(url);
            // Ten-minute timeouts leave room for the large submissions and reports.
            client.set_read_timeout(600, 0);
            client.set_write_timeout(600, 0);
            const httplib::Headers headers = {{"Authorization", "Bearer " + token}};
            const std::string sid = "bench-" + tag + "-" + std::to_string(s) + "-" +
                                    std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
            Json ips = Json::array();
            // Node n becomes 10.1.(n/256).(n%256): n = 300 gives 10.1.1.44.
            for (int n = 0; n < nodes; ++n) ips.push_back("10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256));
            // Latency is recorded even for a failed request; the failure count is shared by the
            // threads, so it is updated under the mutex.
            auto post = [&](const std::string &path, const std::string &body, Latencies *into) {
                const auto t0 = Clock::now();
                auto r = client.Post(path, headers, body, "application/json");
                if (into) into->add(ms(Clock::now() - t0));
                if (!r || r->status != 200) {
                    std::lock_guard lock(failMutex);
                    ++out.failures;
                    std::fprintf(stderr, "%s failed: %s\n", path.c_str(), r ? r->body.substr(0, 200).c_str() : "no reply");
                }
            };
            post("/api/v1/sessions", Json{{"session_id", sid}, {"cluster_ips", ips}}.dump(), nullptr);
            for (std::size_t i = 0; i < round.bodies.size(); ++i) {
                post("/api/v1/sessions/" + sid + "/steps/" + round.bodies[i].first + "/submit", round.bodies[i].second,
                     &submit);
                post("/api/v1/sessions/" + sid + "/logs", round.logBodies[i], &logs);
            }
            {
                std::lock_guard lock(failMutex);
                // The latest end among all sessions, under the same mutex as the failures.
                roundsDone = std::max(roundsDone, Clock::now());
            }
            // The reports wait for every session's round: the round's time is the rows alone.
            allRounds.arrive_and_wait();
            // The service's CPU time for the report (meaningful with one session alone).
            const double cpu0 = reportCpuMs ? serviceCpuMs() : 0;
            post("/api/v1/sessions/" + sid + "/reports/generate", "{}", &report);
            if (reportCpuMs) *reportCpuMs = serviceCpuMs() - cpu0;
        });
    for (auto &t : workers) t.join();
    out.seconds = std::chrono::duration<double>(roundsDone - start).count();
    return out;
}

// The service under test: in this process on its own thread (as embedded), or the fennor-session
// program as a child process, so that its memory is its own.
struct ServiceUnderTest {
    std::unique_ptr<velto::session::EmbeddedSessionService> embedded;
    std::unique_ptr<QProcess> process;
    std::string url, token;
    // Without a program the service is embedded with a 512 MiB body limit; otherwise the program
    // is started with the token in its environment and port 0, and its URL is the fourth word of
    // its first output line. workers of -1 keeps the default; a child is given at least 1 while
    // the embedded service gets the value as is.
    ServiceUnderTest(const QString &database, const QString &program, int workers) {
        if (program.isEmpty()) {
            velto::session::ServiceOptions options;
            options.database = database;
            options.maxBodyBytes = 512ll * 1024 * 1024;
            if (workers >= 0) options.workers = workers;
            embedded = std::make_unique<velto::session::EmbeddedSessionService>(options);
            url = embedded->url().toStdString();
            token = embedded->token().toStdString();
            return;
        }
        token = "bench-token";
        process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELTO_SESSION_TOKEN"), QString::fromStdString(token));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args = {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--db"), database,
                            QStringLiteral("--max-body-mb"), QStringLiteral("512")};
        if (workers >= 0) args << QStringLiteral("--workers") << QString::number(std::max(1, workers));
        process->start(program, args);
        // No output within 30 s ends the benchmark with an exception.
        if (!process->waitForReadyRead(30000)) throw std::runtime_error("fennor-session did not start");
        // "fennor-session listening on URL (database)"
        url = QString::fromUtf8(process->readLine()).section(' ', 3, 3).toStdString();
        // Setting servicePid switches serviceCpuMs and servicePeakRssMb to the child process.
        servicePid = process->processId();
    }
    // Stops the child and clears servicePid, so later CPU readings go back to this process's
    // threads.
    ~ServiceUnderTest() {
        if (!process) return;
        process->terminate();
        process->waitForFinished(30000);
        servicePid = 0;
    }
};

void runBackend(const char *name, const QString &database, const Round &round, int nodes, int sessions, int repeat,
                int small, const QString &program, int workers) {
    ServiceUnderTest service(database, program, workers);
    const std::string url = service.url;
    const std::string token = service.token;
    std::unique_ptr<Floor> floor;
    if (database.startsWith(QLatin1String("postgresql://"))) floor = std::make_unique<PostgresFloor>(database.toStdString());
    else floor = std::make_unique<SqliteFloor>(database.toStdString());
    // Results plus log records per session: with 45 tests and 1,024 nodes, 92,160 rows.
    const double rows = double(velto::catalogueTestCount()) * nodes * 2;

    // One session alone: the round's ten requests one after the other, then its report.
    std::vector<double> alone, aloneFloor, reports, reportCpu, aloneCpu, floorCpu;
    int failures = 0;
    for (int i = 0; i < repeat; ++i) {
        Latencies submit, logs, report;
        const double cpu0 = serviceCpuMs();
        double reportMs = 0;
        const RoundTimes t = sendRounds(url, token, round, nodes, 1, std::string(name) + "-one-" + std::to_string(i),
                                        submit, logs, report, &reportMs);
        reportCpu.push_back(reportMs);
        aloneCpu.push_back(serviceCpuMs() - cpu0);  // the report included
        failures += t.failures;
        alone.push_back(t.seconds * 1000);
        // With one session the report list holds exactly one latency, because post records it even
        // when the request fails.
        reports.push_back(report.values.at(0));
        const double floorCpu0 = threadCpuMs();
        aloneFloor.push_back(floor->round(round, 1, std::string(name) + "-one-" + std::to_string(i)));
        // The floor runs on this thread, so this thread's CPU time is the floor's.
        floorCpu.push_back(threadCpuMs() - floorCpu0);
    }
    std::printf("[%s] one session, whole round (%d results + %d log records, %.1f MB): median %.0f ms, floor %.0f ms, "
                "%.2fx (%d runs)\n",
                name, int(rows / 2), int(rows / 2), double(round.bytes) / 1e6, median(alone), median(aloneFloor),
                median(alone) / median(aloneFloor), repeat);
    std::printf("[%s] report of %d results: median %.0f ms wall, %.0f ms CPU of the service\n", name, int(rows / 2),
                median(reports), median(reportCpu));
    std::printf("[%s] CPU time: service %.0f ms for the round and its report, floor %.0f ms\n", name,
                median(aloneCpu), median(floorCpu));

    // All sessions at once.
    std::vector<double> together, togetherFloor;
    // The latencies are shared by every repeat, so the percentiles pool all repeats of all
    // sessions.
    Latencies submit, logs, report;
    std::vector<double> togetherCpu;
    for (int i = 0; i < repeat; ++i) {
        const double cpu0 = serviceCpuMs();
        const RoundTimes t = sendRounds(url, token, round, nodes, sessions,
                                        std::string(name) + "-all-" + std::to_string(i), submit, logs, report);
        togetherCpu.push_back(serviceCpuMs() - cpu0);
        failures += t.failures;
        together.push_back(t.seconds * 1000);
        togetherFloor.push_back(floor->round(round, sessions, std::string(name) + "-all-" + std::to_string(i)));
    }
    std::printf("[%s] %d sessions at once, whole round (until the last logs are stored): median %.0f ms, floor (rows only) %.0f ms, %.2fx; "
                "%.0f rows/s; %d failures\n",
                name, sessions, median(together), median(togetherFloor), median(together) / median(togetherFloor),
                rows * sessions / (median(together) / 1000), failures);
    std::printf("[%s] CPU time of the service for the %d rounds and reports: median %.0f ms\n", name, sessions,
                median(togetherCpu));
    std::printf("[%s] submit  p50 %.0f ms  p99 %.0f ms (%zu requests)\n", name, submit.pct(0.5), submit.pct(0.99),
                submit.values.size());
    std::printf("[%s] logs    p50 %.0f ms  p99 %.0f ms (%zu requests)\n", name, logs.pct(0.5), logs.pct(0.99),
                logs.values.size());
    // pct(1.0) is clamped to the last sorted value, which is the maximum.
    std::printf("[%s] report  p50 %.0f ms  max %.0f ms; peak RSS of the process so far %ld MB\n", name, report.pct(0.5),
                report.pct(1.0), peakRssMb());
    if (servicePid > 0) std::printf("[%s] peak RSS of the service's own process %ld MB\n", name, servicePeakRssMb());

    // Small requests: 8 clients polling the pending diagnostics of their own new session.
    std::vector<std::string> paths;
    {
        // Eight sessions of one node each, created only to be polled; the creation replies are not
        // checked.
        httplib::Client client(url);
        const httplib::Headers headers = {{"Authorization", "Bearer " + token}};
        for (int c = 0; c < 8; ++c) {
            const std::string sid = std::string("poll-") + name + "-" + std::to_string(c) + "-" +
                                    std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
            client.Post("/api/v1/sessions", headers, Json{{"session_id", sid}, {"cluster_ips", {"10.0.0.1"}}}.dump(),
                        "application/json");
            paths.push_back("/api/v1/sessions/" + sid + "/diagnostics/pending");
        }
    }
    const Small real = smallRequests(url, token, paths, small);
    std::printf("[%s] small GET, 8 clients: %.0f req/s  p50 %.2f ms  p99 %.2f ms\n", name, real.rps, real.p50, real.p99);
    // The floor in the same run: the same requests answered by a handler that does nothing.
    ThreadedEmpty empty;
    // The empty server ignores authorization, so any token works; the paths are the same ones as
    // in the real run.
    const Small emptyFloor = smallRequests("http://127.0.0.1:" + std::to_string(empty.port), "none", paths, small);
    std::printf("[%s] floor, empty handler, same requests: %.0f req/s  p50 %.2f ms  p99 %.2f ms\n", name, emptyFloor.rps,
                emptyFloor.p50, emptyFloor.p99);
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Line-buffered stdout shows every result line at once, even when the output is piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int nodes = 1024, sessions = 8, small = 2000, repeat = 3;
    bool sqliteOnly = false;
    QString program;
    int workers = -1;  // the service's default
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // atoi accepts anything and gives 0 for text that is not a number; only --repeat is raised
        // to at least 1.
        if (a == "--nodes" && i + 1 < argc) nodes = std::atoi(argv[++i]);
        else if (a == "--sessions" && i + 1 < argc) sessions = std::atoi(argv[++i]);
        else if (a == "--small" && i + 1 < argc) small = std::atoi(argv[++i]);
        else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--sqlite-only") sqliteOnly = true;
        else if (a == "--service" && i + 1 < argc) program = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--workers" && i + 1 < argc) workers = std::atoi(argv[++i]);
    }
    // The temporary directory holds the SQLite file and is removed when main returns.
    QTemporaryDir dir;
    // The round is built once and sent unchanged to both backends.
    const Round round = buildRound(nodes);
    std::printf("requests built: %ld MB peak RSS before the service starts\n", peakRssMb());
    runBackend("sqlite", dir.filePath(QStringLiteral("bench.sqlite")), round, nodes, sessions, repeat, small, program, workers);
    if (!sqliteOnly) {
        velto::test::PostgresServer pg;
        // When the PostgreSQL server cannot be set up, that backend is skipped and the exit status
        // stays 0.
        if (!pg.failure().empty()) {
            std::printf("[postgresql] not run: %s\n", pg.failure().c_str());
            return 0;
        }
        runBackend("postgresql", QString::fromStdString(pg.url()), round, nodes, sessions, repeat, small, program, workers);
    }
    return 0;
}
