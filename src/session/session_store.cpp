#include "session/session_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <map>
#include <set>

#include "model/json_decode.h"
#include "model/step_config.h"
#include "session/bulk_rows.h"
#include "session/report_composer.h"
#include "session/session_error.h"
#include "session/suggestion_rules.h"

namespace velto::session {

namespace {

QString now() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }
QString q(const std::string &s) { return QString::fromStdString(s); }
const std::string kPassed = "PASSED";
std::string s(const QVariant &v) { return v.toString().toStdString(); }
QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }
std::string dumpJson(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
QString digestOf(const Json &j) {
    const std::string text = dumpJson(j);
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromRawData(text.data(), qsizetype(text.size())),
                                 QCryptographicHash::Sha256)
            .toHex());
}
QString digestOfText(std::string_view text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(text.data(), qsizetype(text.size())), QCryptographicHash::Sha256)
            .toHex());
}
// A value of a checked body (see BodyText) as a tree.
Json parseChecked(std::string_view text) { return Json::parse(text.begin(), text.end()); }
// An integer of the body from `low` to `high`; none for any other value (a fraction or an
// exponent is not an integer, as a parsed number with them is not).
std::optional<std::int64_t> integerIn(std::string_view text, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}
Json parseStored(const QVariant &v) {
    if (v.isNull()) return nullptr;
    // Stored text was written by this service, but a row from an older version may be deeper
    // than a request may be now: it reads as a discarded value rather than a crash.
    return json_text::parseOrDiscarded(v.toString().toStdString());
}

[[noreturn]] void refuse(int status, const std::string &detail) { throw RequestError(status, detail); }

const Json &objectBody(const Json &body) {
    if (!body.is_object()) refuse(422, "the body must be a JSON object");
    return body;
}

std::string nodeIdAt(std::size_t position) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "gpu-node-%02zu", position);
    return buf;
}

// Index of a step in the catalogue; -1 when it is not one of its steps.
int stepIndex(const std::string &step) {
    const auto &steps = reverseSteps();
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (steps[i].step == step) return int(i);
    return -1;
}

std::string textOr(const Json &object, const char *key, std::string fallback = {}) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

// The error text of a failed result, as the run's issue list writes it.
std::string errorTextOf(const Json &result, const std::string &status) {
    const Json data = result.contains("data") && result["data"].is_object() ? result["data"] : Json::object();
    std::string text = textOr(data, "error_message");
    if (text.empty()) text = textOr(data, "error");
    if (text.empty() && data.contains("metrics")) text = textOr(data["metrics"], "detail");
    if (text.empty())
        text = textOr(result, "test_id", "Unknown test") + " failed on " +
               textOr(result, "node", "unknown node") + " (status: " + status + ")";
    return text;
}

// One lock per SQLite file for the writers of this process: a writer waits on it and wakes as
// soon as the one before it commits, where SQLite's own busy wait sleeps in steps of up to
// 100 ms. Other processes on the same file still meet the busy time-out.
std::shared_ptr<std::mutex> writerLockOf(const QString &path) {
    static std::mutex registry;
    static std::map<QString, std::weak_ptr<std::mutex>> locks;
    std::lock_guard guard(registry);
    std::shared_ptr<std::mutex> lock = locks[path].lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        locks[path] = lock;
    }
    return lock;
}

// A transaction that rolls back unless committed. The cached statements are reset at its end,
// so that none keeps a read open past it. On SQLite a transaction that writes takes the write
// lock at its start (BEGIN IMMEDIATE): a deferred one that read first could not take it later
// once another connection had committed, and would fail at once instead of waiting.
class Transaction {
public:
    enum Kind { Read, Write };
    Transaction(QSqlDatabase &db, std::map<QString, QSqlQuery> &statements, std::mutex *writerLock = nullptr,
                Kind kind = Read)
        : m_db(db), m_statements(statements), m_immediate(writerLock && kind == Write) {
        if (m_immediate) {
            m_writer = std::unique_lock(*writerLock);
            QSqlQuery begin(m_db);
            if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
                throw StorageError("cannot begin: " + begin.lastError().text().toStdString());
            return;
        }
        if (!m_db.transaction()) throw StorageError("cannot begin: " + m_db.lastError().text().toStdString());
    }
    void commit() {
        finishAll();
        if (!m_db.commit()) throw StorageError("cannot commit: " + m_db.lastError().text().toStdString());
        m_done = true;
        if (m_writer.owns_lock()) m_writer.unlock();
    }
    ~Transaction() {
        if (!m_done) {
            finishAll();
            m_db.rollback();
        }
    }

private:
    void finishAll() {
        for (auto &[sql, q] : m_statements) q.finish();
    }
    QSqlDatabase &m_db;
    std::map<QString, QSqlQuery> &m_statements;
    bool m_immediate = false;
    std::unique_lock<std::mutex> m_writer;
    bool m_done = false;
};

// Schema versions, applied in order; a version once shipped is never edited.
const std::vector<std::vector<const char *>> &migrations() {
    static const std::vector<std::vector<const char *>> list = {
        {
            "CREATE TABLE sessions (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, "
            "updated_at TEXT NOT NULL, cluster_ips TEXT NOT NULL)",
            "CREATE TABLE nodes (session_id TEXT NOT NULL REFERENCES sessions(id), node_id TEXT NOT NULL, "
            "position INTEGER NOT NULL, address TEXT NOT NULL, PRIMARY KEY (session_id, node_id))",
            "CREATE TABLE inventory (session_id TEXT NOT NULL REFERENCES sessions(id), node_id TEXT NOT NULL, "
            "data TEXT NOT NULL, received_at TEXT NOT NULL, PRIMARY KEY (session_id, node_id))",
            "CREATE TABLE submissions (session_id TEXT NOT NULL REFERENCES sessions(id), round INTEGER NOT NULL, "
            "step TEXT NOT NULL, step_index INTEGER NOT NULL, digest TEXT NOT NULL, "
            "result_count INTEGER NOT NULL, failed_count INTEGER NOT NULL, received_at TEXT NOT NULL, "
            "PRIMARY KEY (session_id, round, step))",
            "CREATE TABLE step_results (session_id TEXT NOT NULL, round INTEGER NOT NULL, step TEXT NOT NULL, "
            "seq INTEGER NOT NULL, test_id TEXT NOT NULL, node_id TEXT NOT NULL, status TEXT NOT NULL, "
            "error TEXT, data TEXT NOT NULL, PRIMARY KEY (session_id, round, step, seq))",
            "CREATE TABLE log_batches (session_id TEXT NOT NULL REFERENCES sessions(id), round INTEGER NOT NULL, "
            "digest TEXT NOT NULL, batch_id TEXT NOT NULL, record_count INTEGER NOT NULL, "
            "received_at TEXT NOT NULL, PRIMARY KEY (session_id, round, digest))",
            "CREATE TABLE log_records (batch_id TEXT NOT NULL, seq INTEGER NOT NULL, session_id TEXT NOT NULL, "
            "round INTEGER NOT NULL, step TEXT, node_id TEXT, test_id TEXT, status TEXT, record TEXT NOT NULL, "
            "PRIMARY KEY (batch_id, seq))",
            "CREATE INDEX log_records_session ON log_records (session_id, round)",
            "CREATE TABLE suggestions (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id), "
            "round INTEGER NOT NULL, step TEXT NOT NULL, seq INTEGER NOT NULL, test_id TEXT NOT NULL, "
            "node_id TEXT NOT NULL, status TEXT NOT NULL, rule TEXT NOT NULL, finding TEXT NOT NULL, "
            "confidence TEXT NOT NULL, next_step TEXT NOT NULL, suggestion TEXT NOT NULL, "
            "source TEXT NOT NULL, created_at TEXT NOT NULL, cleared_at TEXT)",
            "CREATE INDEX suggestions_session ON suggestions (session_id, cleared_at)",
            "CREATE TABLE diagnostic_requests (request_id TEXT PRIMARY KEY, "
            "session_id TEXT NOT NULL REFERENCES sessions(id), round INTEGER NOT NULL, node_id TEXT NOT NULL, "
            "test_id TEXT NOT NULL, checks TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, "
            "result TEXT, completed_at TEXT)",
            "CREATE INDEX diagnostic_requests_session ON diagnostic_requests (session_id, status)",
            "CREATE TABLE reports (report_id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id), "
            "created_at TEXT NOT NULL, markdown TEXT NOT NULL)",
        },
        {
            // A node id names a position in the list of its round; the list may change between
            // rounds. Each round keeps which address held which id, and the inventory is kept
            // per address.
            "CREATE TABLE round_nodes (session_id TEXT NOT NULL REFERENCES sessions(id), round INTEGER NOT NULL, "
            "node_id TEXT NOT NULL, position INTEGER NOT NULL, address TEXT NOT NULL, "
            "PRIMARY KEY (session_id, round, node_id))",
            "CREATE TABLE node_inventory (session_id TEXT NOT NULL REFERENCES sessions(id), address TEXT NOT NULL, "
            "node_id TEXT NOT NULL, data TEXT NOT NULL, received_at TEXT NOT NULL, PRIMARY KEY (session_id, address))",
            "INSERT INTO node_inventory (session_id, address, node_id, data, received_at) "
            "SELECT i.session_id, COALESCE(n.address, i.node_id), i.node_id, i.data, i.received_at FROM inventory i "
            "LEFT JOIN nodes n ON n.session_id = i.session_id AND n.node_id = i.node_id",
            "DROP TABLE inventory",
        },
    };
    return list;
}

std::atomic<int> connectionCounter{0};

}  // namespace

bool isPlainId(const std::string &id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    return id != "." && id != "..";
}

DatabaseUrl DatabaseUrl::parse(const QString &text) {
    DatabaseUrl out;
    if (text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"))) {
        const QUrl url(text);
        if (!url.isValid()) throw std::invalid_argument("invalid database URL");
        out.kind = Kind::postgresql;
        out.host = url.host();
        out.port = url.port(5432);
        out.user = url.userName();
        out.password = url.password();
        out.database = url.path().mid(1);
        const QUrlQuery query(url);
        if (query.hasQueryItem(QStringLiteral("host")))
            out.host = query.queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded);
        if (out.database.isEmpty()) throw std::invalid_argument("the database URL names no database");
        return out;
    }
    QString path = text;
    if (path.startsWith(QLatin1String("sqlite://"))) path = path.mid(9);
    else if (path.startsWith(QLatin1String("sqlite:"))) path = path.mid(7);
    if (path.isEmpty()) throw std::invalid_argument("the database URL names no file");
    out.path = path;
    return out;
}

QString DatabaseUrl::redacted() const {
    if (kind == Kind::sqlite) return QStringLiteral("sqlite:") + path;
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(user, host).arg(port).arg(database);
}

SessionStore::SessionStore(const DatabaseUrl &url)
    : m_connection(QStringLiteral("velto-session-%1").arg(connectionCounter.fetch_add(1))),
      m_postgres(url.kind == DatabaseUrl::Kind::postgresql) {
    if (m_postgres) {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
        m_db.setHostName(url.host);
        m_db.setPort(url.port);
        m_db.setUserName(url.user);
        m_db.setPassword(url.password);
        m_db.setDatabaseName(url.database);
        m_db.setConnectOptions(QStringLiteral("connect_timeout=10"));
    } else {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        m_db.setDatabaseName(url.path);
        m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        m_writerLock = writerLockOf(url.path);
    }
    if (!m_db.open()) {
        const std::string why = m_db.lastError().text().toStdString();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
        throw StorageError("cannot open " + url.redacted().toStdString() + ": " + why);
    }
    try {
        if (!m_postgres) {
            // WAL keeps readers beside the writer; FULL makes every committed (acknowledged)
            // write reach the disk before the reply goes out.
            exec(QStringLiteral("PRAGMA journal_mode=WAL"));
            exec(QStringLiteral("PRAGMA synchronous=FULL"));
            exec(QStringLiteral("PRAGMA foreign_keys=ON"));
        } else {
            // Every worker's connection runs the migration's "IF NOT EXISTS": no notice each time.
            exec(QStringLiteral("SET client_min_messages TO warning"));
        }
        migrate();
    } catch (...) {
        // No destructor runs for a constructor that throws: the connection is closed here.
        m_statements.clear();
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
        throw;
    }
}

SessionStore::~SessionStore() {
    m_statements.clear();
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connection);
}

QSqlQuery &SessionStore::run(const QString &sql, const QVariantList &binds) {
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    // Prepared once per connection: on PostgreSQL every prepare is a round trip of its own.
    // The caller reads the cached statement itself (a map keeps it in place as others are added).
    auto cached = m_statements.find(sql);
    if (cached == m_statements.end()) {
        if (!query.prepare(sql)) throw StorageError(query.lastError().text().toStdString());
        cached = m_statements.emplace(sql, std::move(query)).first;
    }
    QSqlQuery &statement = cached->second;
    statement.finish();
    for (int i = 0; i < binds.size(); ++i) statement.bindValue(i, binds[i]);
    if (!statement.exec()) throw StorageError(statement.lastError().text().toStdString());
    return statement;
}

void SessionStore::exec(const QString &sql) {
    // Statements without parameters (the schema's among them) run as they are: PostgreSQL
    // cannot prepare DDL. Their rows, if any, are not kept.
    QSqlQuery query(m_db);
    if (!query.exec(sql)) throw StorageError(query.lastError().text().toStdString());
}

int SessionStore::schemaVersion() {
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("SELECT MAX(version) FROM schema_migrations")))
        throw StorageError(query.lastError().text().toStdString());
    return query.next() ? query.value(0).toInt() : 0;
}

void SessionStore::migrate() {
    exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                       "applied_at TEXT NOT NULL)"));
    const auto &list = migrations();
    Transaction tx(m_db, m_statements, m_writerLock.get(), Transaction::Write);
    // Two services starting on one PostgreSQL database migrate one after the other.
    if (m_postgres) exec(QStringLiteral("SELECT pg_advisory_xact_lock(72011)"));
    const int current = schemaVersion();
    if (current > int(list.size()))
        throw StorageError("the database has schema version " + std::to_string(current) +
                           ", newer than this service knows (" + std::to_string(list.size()) + ")");
    for (int v = current + 1; v <= int(list.size()); ++v) {
        for (const char *statement : list[std::size_t(v - 1)]) exec(QString::fromLatin1(statement));
        run(QStringLiteral("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)"), {v, now()});
    }
    tx.commit();
}

void SessionStore::requireSession(const std::string &sessionId, bool forWrite) {
    if (!isPlainId(sessionId)) refuse(422, "invalid session id");
    // Writers of one session take turns on its row (two services on one PostgreSQL database);
    // readers take no lock, so a poll never waits for a disk flush.
    QString sql = QStringLiteral("SELECT id FROM sessions WHERE id = ?");
    if (m_postgres && forWrite) sql += QStringLiteral(" FOR UPDATE");
    QSqlQuery &query = run(sql, {q(sessionId)});
    if (!query.next()) refuse(404, "unknown session " + sessionId);
}

Json SessionStore::createSession(const Json &body) {
    objectBody(body);
    if (!body.contains("session_id") || !body["session_id"].is_string())
        refuse(422, "\"session_id\" must be a string");
    const std::string id = body["session_id"].get<std::string>();
    if (!isPlainId(id)) refuse(422, "invalid session id: use letters, digits and . _ : - (at most 128)");
    if (!body.contains("cluster_ips") || !body["cluster_ips"].is_array())
        refuse(422, "\"cluster_ips\" must be a list of addresses");
    const Json &ips = body["cluster_ips"];
    if (ips.size() > 100000) refuse(413, "too many addresses");
    for (const Json &ip : ips)
        if (!ip.is_string() || ip.get_ref<const std::string &>().empty() ||
            ip.get_ref<const std::string &>().size() > 255)
            refuse(422, "every entry of \"cluster_ips\" must be a non-empty address text");

    Transaction tx(m_db, m_statements, m_writerLock.get(), Transaction::Write);
    const QString stamp = now();
    QString lookup = QStringLiteral("SELECT cluster_ips FROM sessions WHERE id = ?");
    if (m_postgres) lookup += QStringLiteral(" FOR UPDATE");
    QSqlQuery &existing = run(lookup, {q(id)});
    std::string state = "created";
    if (existing.next()) {
        // A new node list for the same session replaces the old one; the same list again
        // changes nothing.
        state = s(existing.value(0)) == dumpJson(ips) ? "unchanged" : "updated";
        if (state == "updated") {
            run(QStringLiteral("UPDATE sessions SET cluster_ips = ?, updated_at = ? WHERE id = ?"),
                {q(dumpJson(ips)), stamp, q(id)});
            run(QStringLiteral("DELETE FROM nodes WHERE session_id = ?"), {q(id)});
        }
    } else {
        if (m_postgres) {
            run(QStringLiteral("INSERT INTO sessions (id, created_at, updated_at, cluster_ips) VALUES (?, ?, ?, ?) "
                               "ON CONFLICT (id) DO NOTHING"),
                {q(id), stamp, stamp, q(dumpJson(ips))});
        } else {
            run(QStringLiteral("INSERT INTO sessions (id, created_at, updated_at, cluster_ips) VALUES (?, ?, ?, ?)"),
                {q(id), stamp, stamp, q(dumpJson(ips))});
        }
    }
    if (state != "unchanged") {
        for (std::size_t i = 0; i < ips.size(); ++i)
            run(QStringLiteral("INSERT INTO nodes (session_id, node_id, position, address) VALUES (?, ?, ?, ?) "
                               "ON CONFLICT (session_id, node_id) DO UPDATE SET address = excluded.address"),
                {q(id), q(nodeIdAt(i + 1)), qint64(i + 1), q(ips[i].get<std::string>())});
    }
    tx.commit();
    Json nodes = Json::array();
    for (std::size_t i = 0; i < ips.size(); ++i)
        nodes.push_back({{"node_id", nodeIdAt(i + 1)}, {"address", ips[i]}});
    return {{"session_id", id}, {"status", state}, {"nodes", nodes}};
}

Json SessionStore::stepConfig(const std::string &sessionId, const std::string &stepId) {
    Transaction tx(m_db, m_statements);
    requireSession(sessionId, false);
    tx.commit();
    // "health.1" is the host check step R1; the catalogue's ids are accepted as well.
    for (const ReverseStep &step : reverseSteps()) {
        const bool health = stepId == "health.1" && step.step == "R1";
        if (health || step.step == stepId)
            return {{"step", stepId}, {"name", step.name}, {"tests", step.tests}};
    }
    refuse(404, "unknown step " + stepId);
}

Json SessionStore::pushInventory(const std::string &sessionId, const Json &body) {
    objectBody(body);
    if (!body.contains("inventory") || !body["inventory"].is_object())
        refuse(422, "\"inventory\" must be an object from node id to inventory");
    const Json &inventory = body["inventory"];
    for (const auto &[node, data] : inventory.items()) {
        if (!isPlainId(node)) refuse(422, "invalid node id in \"inventory\"");
        if (!data.is_object()) refuse(422, "the inventory of " + node + " must be an object");
    }
    Transaction tx(m_db, m_statements, m_writerLock.get(), Transaction::Write);
    requireSession(sessionId, true);
    const QString stamp = now();
    // The inventory comes at the start of a run, from the nodes of the current list.
    std::map<std::string, std::string> addressOf;
    QSqlQuery &listed = run(QStringLiteral("SELECT node_id, address FROM nodes WHERE session_id = ?"), {q(sessionId)});
    while (listed.next()) addressOf[s(listed.value(0))] = s(listed.value(1));
    for (const auto &[node, data] : inventory.items()) {
        auto it = addressOf.find(node);
        const std::string address = it == addressOf.end() ? node : it->second;
        run(QStringLiteral("INSERT INTO node_inventory (session_id, address, node_id, data, received_at) "
                           "VALUES (?, ?, ?, ?, ?) ON CONFLICT (session_id, address) DO UPDATE SET "
                           "node_id = excluded.node_id, data = excluded.data, received_at = excluded.received_at"),
            {q(sessionId), q(address), q(node), q(dumpJson(data)), stamp});
    }
    tx.commit();
    return {{"session_id", sessionId}, {"stored", inventory.size()}};
}

Json SessionStore::submitStep(const std::string &sessionId, const std::string &stepId, const BodyText &body,
                              std::vector<StoredSuggestion> *created) {
    using namespace body_text;
    const int index = stepIndex(stepId);
    if (index < 0) refuse(404, "unknown step " + stepId);
    const std::string_view stepText = body.member("step");
    if (!isString(stepText) || !stringIs(stepText, stepId)) refuse(422, "\"step\" must be the step id of the path");
    const std::optional<std::int64_t> roundValue = integerIn(body.member("round"), 1, kMaxRound);
    if (!roundValue) refuse(422, "\"round\" must be an integer from 1 to " + std::to_string(kMaxRound));
    const std::int64_t round = *roundValue;
    const std::string_view resultsText = body.member("results");
    if (!isArray(resultsText)) refuse(422, "\"results\" must be a list of results");
    // Each result read where it lies in the body: its ids and status decoded, its data kept as
    // the body's own text. Only a failed result is parsed (its rule reads the whole result).
    struct Result {
        std::string_view text, data;
        std::string testId, node, status;
    };
    std::vector<Result> results;
    forEachItem(resultsText, [&](std::string_view item) {
        std::string_view testId, node, data;
        if (isObject(item))
            forEachMember(item, [&](std::string_view key, std::string_view value) {
                if (stringIs(key, "test_id")) testId = value;
                else if (stringIs(key, "node")) node = value;
                else if (stringIs(key, "data")) data = value;
            });
        if (!isString(testId) || !isString(node))
            refuse(422, "every result must be an object with the texts \"test_id\" and \"node\"");
        Result r{item, data, decodeString(testId), decodeString(node), kPassed};
        if (r.testId.size() > 256 || r.node.size() > 256)
            refuse(422, "a result's \"test_id\" and \"node\" are at most 256 characters");
        if (!data.empty() && !isObject(data) && !isNull(data)) refuse(422, "a result's \"data\" must be an object");
        if (isObject(data)) {
            const std::string_view status = memberOf(data, "status");
            if (!status.empty() && !isString(status)) refuse(422, "a result's \"status\" must be a text");
            if (!status.empty()) r.status = decodeString(status);
        } else {
            r.data = "{}";
        }
        results.push_back(std::move(r));
    });
    const QString digest = digestOfText(resultsText);

    Transaction tx(m_db, m_statements, m_writerLock.get(), Transaction::Write);
    requireSession(sessionId, true);
    QSqlQuery &same = run(QStringLiteral("SELECT digest, result_count, failed_count FROM submissions "
                                        "WHERE session_id = ? AND round = ? AND step = ?"),
                         {q(sessionId), qint64(round), q(stepId)});
    if (same.next()) {
        // The digest is of the list's compact text. One written as the parsed list's text (older
        // rows, or the same results sent in another spelling) is compared as that as well.
        if (same.value(0).toString() != digest && same.value(0).toString() != digestOf(parseChecked(resultsText)))
            refuse(409, "step " + stepId + " of round " + std::to_string(round) +
                            " was already submitted with other results");
        // The same submission again (a retry): answered as before, stored once.
        return {{"session_id", sessionId}, {"step", stepId}, {"round", round},
                {"accepted", same.value(1).toLongLong()}, {"failed", same.value(2).toLongLong()},
                {"duplicate", true}};
    }
    QSqlQuery &latest = run(QStringLiteral("SELECT MAX(round) FROM submissions WHERE session_id = ?"), {q(sessionId)});
    const std::int64_t latestRound = latest.next() && !latest.value(0).isNull() ? latest.value(0).toLongLong() : 0;
    if (round < latestRound)
        refuse(409, "round " + std::to_string(round) + " comes after round " + std::to_string(latestRound) +
                        " was already under way");
    if (round == latestRound) {
        QSqlQuery &later = run(QStringLiteral("SELECT step FROM submissions WHERE session_id = ? AND round = ? "
                                             "AND step_index > ? ORDER BY step_index DESC"),
                              {q(sessionId), qint64(round), index});
        if (later.next())
            refuse(409, "step " + stepId + " comes before step " + s(later.value(0)) +
                            ", already submitted in round " + std::to_string(round));
    }

    if (round > latestRound) {
        // The first submission of a round: which address holds which id in this round.
        run(QStringLiteral("INSERT INTO round_nodes (session_id, round, node_id, position, address) "
                           "SELECT session_id, CAST(? AS BIGINT), node_id, position, address FROM nodes WHERE session_id = ?"),
            {qint64(round), q(sessionId)});
    }

    std::int64_t failed = 0;
    std::map<std::string, std::vector<std::string>> failedHostChecks;  // node -> checks
    const std::string stamp = now().toStdString();
    const std::string roundStep = stepId;
    // A step of a large cluster has tens of thousands of rows: they go in bulk.
    BulkRows resultRows(m_db, m_postgres, "step_results",
                        {"session_id", "round", "step", "seq", "test_id", "node_id", "status", "error", "data"});
    BulkRows suggestionRows(m_db, m_postgres, "suggestions",
                            {"id", "session_id", "round", "step", "seq", "test_id", "node_id", "status", "rule",
                             "finding", "confidence", "next_step", "suggestion", "source", "created_at"});
    resultRows.reserve(results.size(), resultsText.size() + results.size() * (sessionId.size() + stepId.size()));
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result &r = results[i];
        const std::string &status = r.status;
        const std::string &testId = r.testId;
        const std::string &node = r.node;
        const bool bad = status == "FAILED" || status == "ERROR";
        resultRows.text(sessionId);
        resultRows.integer(round);
        resultRows.text(stepId);
        resultRows.integer(std::int64_t(i));
        resultRows.text(testId);
        resultRows.text(node);
        resultRows.text(status);
        if (!bad) {
            resultRows.null();
            resultRows.text(r.data);
            continue;
        }
        const Json result = parseChecked(r.text);
        resultRows.text(errorTextOf(result, status));
        resultRows.text(r.data);
        ++failed;
        const RuleSuggestion rule = suggestFor(testId, status, result);
        const std::string id = newId().toStdString();
        const std::string text = rule.text();
        for (std::string_view v : {std::string_view(id), std::string_view(sessionId)}) suggestionRows.text(v);
        suggestionRows.integer(round);
        suggestionRows.text(roundStep);
        suggestionRows.integer(std::int64_t(i));
        for (std::string_view v : {std::string_view(testId), std::string_view(node), std::string_view(status),
                                   std::string_view(rule.rule), std::string_view(rule.finding),
                                   std::string_view(rule.confidence), std::string_view(rule.action),
                                   std::string_view(text), std::string_view("rule"), std::string_view(stamp)})
            suggestionRows.text(v);
        if (created) created->push_back({id, testId, node, text, result});
        if (testId.rfind("health.1.", 0) == 0) failedHostChecks[node].push_back(testId);
    }
    resultRows.write();
    suggestionRows.write();
    // A failed host check asks for a diagnostic on its node: the failing checks again, then
    // the checks that read the same hardware.
    for (const auto &[node, checks] : failedHostChecks) {
        std::vector<std::string> plan = checks;
        std::set<std::string> seen(checks.begin(), checks.end());
        for (const std::string &c : checks)
            for (const std::string &r : relatedHostChecks(c))
                if (seen.insert(r).second) plan.push_back(r);
        run(QStringLiteral("INSERT INTO diagnostic_requests (request_id, session_id, round, node_id, test_id, checks, "
                           "status, created_at) VALUES (?, ?, ?, ?, ?, ?, 'pending', ?)"),
            {newId(), q(sessionId), qint64(round), q(node), q(checks.front()), q(dumpJson(Json(plan))), q(stamp)});
    }
    run(QStringLiteral("INSERT INTO submissions (session_id, round, step, step_index, digest, result_count, "
                       "failed_count, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
        {q(sessionId), qint64(round), q(stepId), index, digest, qint64(results.size()), qint64(failed), q(stamp)});
    tx.commit();
    return {{"session_id", sessionId}, {"step", stepId}, {"round", round},
            {"accepted", results.size()}, {"failed", failed}, {"duplicate", false}};
}

Json SessionStore::pushLogs(const std::string &sessionId, const BodyText &body) {
    using namespace body_text;
    const std::string_view logsText = body.member("logs");
    if (!isArray(logsText)) refuse(422, "\"logs\" must be a list of log records");
    // Each record is stored as the body's own compact text, with its four keys decoded.
    static constexpr const char *kKeys[] = {"step", "node_id", "test_id", "status"};
    struct Record {
        std::string_view text;
        std::string fields[4];
    };
    std::vector<Record> logs;
    forEachItem(logsText, [&](std::string_view item) {
        if (!isObject(item)) refuse(422, "every log record must be an object");
        Record record{item, {}};
        std::string_view found[4];
        forEachMember(item, [&](std::string_view key, std::string_view value) {
            for (int k = 0; k < 4; ++k)
                if (stringIs(key, kKeys[k])) found[k] = value;
        });
        for (int k = 0; k < 4; ++k) {
            if (!found[k].empty() && !isString(found[k]) && !isNull(found[k]))
                refuse(422, std::string("a log record's \"") + kKeys[k] + "\" must be a text");
            if (isString(found[k])) record.fields[k] = decodeString(found[k]);
        }
        logs.push_back(std::move(record));
    });
    Transaction tx(m_db, m_statements, m_writerLock.get(), Transaction::Write);
    requireSession(sessionId, true);
    // Logs follow their step's submission: they belong to the round in which that step was
    // last submitted (else the session's latest round).
    const std::string step = logs.empty() ? std::string() : logs.front().fields[0];
    QSqlQuery &roundQuery = run(QStringLiteral("SELECT MAX(round) FROM submissions WHERE session_id = ? "
                                              "AND (step = ? OR ? = '')"),
                               {q(sessionId), q(step), q(step)});
    std::int64_t round = roundQuery.next() && !roundQuery.value(0).isNull() ? roundQuery.value(0).toLongLong() : 0;
    if (round == 0) {
        QSqlQuery &any = run(QStringLiteral("SELECT MAX(round) FROM submissions WHERE session_id = ?"), {q(sessionId)});
        round = any.next() && !any.value(0).isNull() ? any.value(0).toLongLong() : 0;
    }
    // A batch sent again is known by the digest of its list's compact text. For a list written
    // as this service writes JSON (the application's client does), that is the digest that the
    // parsed list's text had before, so a batch stored earlier is still known when sent again.
    const QString digest = digestOfText(logsText);
    QSqlQuery &seen = run(QStringLiteral("SELECT record_count FROM log_batches WHERE session_id = ? AND round = ? "
                                        "AND digest = ?"),
                         {q(sessionId), qint64(round), digest});
    if (seen.next()) return {{"inserted", 0}, {"duplicate", true}};
    const QString batch = newId();
    run(QStringLiteral("INSERT INTO log_batches (session_id, round, digest, batch_id, record_count, received_at) "
                       "VALUES (?, ?, ?, ?, ?, ?)"),
        {q(sessionId), qint64(round), digest, batch, qint64(logs.size()), now()});
    BulkRows recordRows(m_db, m_postgres, "log_records",
                        {"batch_id", "seq", "session_id", "round", "step", "node_id", "test_id", "status", "record"});
    const std::string batchId = batch.toStdString();
    recordRows.reserve(logs.size(), logsText.size() * 2 + logs.size() * (batchId.size() + sessionId.size()));
    for (std::size_t i = 0; i < logs.size(); ++i) {
        const Record &r = logs[i];
        recordRows.text(batchId);
        recordRows.integer(std::int64_t(i));
        recordRows.text(sessionId);
        recordRows.integer(round);
        for (const std::string &field : r.fields) recordRows.text(field);
        recordRows.text(r.text);
    }
    recordRows.write();
    tx.commit();
    return {{"inserted", logs.size()}};
}

Json SessionStore::suggestions(const std::string &sessionId) {
    Transaction tx(m_db, m_statements);
    requireSession(sessionId, false);
    QSqlQuery &query = run(QStringLiteral("SELECT test_id, node_id, suggestion, confidence, finding, next_step, round, "
                                         "step, source FROM suggestions WHERE session_id = ? AND cleared_at IS NULL "
                                         "ORDER BY round, step, seq"),
                          {q(sessionId)});
    Json list = Json::array();
    while (query.next())
        list.push_back({{"test_id", s(query.value(0))}, {"node_id", s(query.value(1))},
                        {"suggestion", s(query.value(2))}, {"confidence", s(query.value(3))},
                        {"finding", s(query.value(4))}, {"next_step", s(query.value(5))},
                        {"round", query.value(6).toLongLong()}, {"step", s(query.value(7))},
                        {"source", s(query.value(8))}});
    tx.commit();
    return {{"suggestions", list}};
}

Json SessionStore::clearSuggestions(const std::string &sessionId) {
    Transaction tx(m_db, m_statements, m_writerLock.get(), Transaction::Write);
    requireSession(sessionId, true);
    // Cleared suggestions stay stored for the report; they are no longer listed.
    QSqlQuery &query = run(QStringLiteral("UPDATE suggestions SET cleared_at = ? WHERE session_id = ? AND cleared_at IS NULL"),
                          {now(), q(sessionId)});
    const std::int64_t cleared = query.numRowsAffected();
    tx.commit();
    return {{"cleared", cleared}};
}

Json SessionStore::pendingDiagnostics(const std::string &sessionId) {
    Transaction tx(m_db, m_statements);
    requireSession(sessionId, false);
    // "address": the host the node id stood for in the request's round, so that a request is
    // not run on another host once the list has changed.
    QSqlQuery &query = run(QStringLiteral("SELECT d.request_id, d.node_id, d.test_id, d.checks, d.round, r.address "
                                         "FROM diagnostic_requests d LEFT JOIN round_nodes r ON r.session_id = "
                                         "d.session_id AND r.round = d.round AND r.node_id = d.node_id "
                                         "WHERE d.session_id = ? AND d.status = 'pending' "
                                         "ORDER BY d.created_at, d.request_id"),
                          {q(sessionId)});
    Json list = Json::array();
    while (query.next()) {
        Json request = {{"request_id", s(query.value(0))}, {"node_id", s(query.value(1))},
                        {"test_id", s(query.value(2))}, {"checks", parseStored(query.value(3))},
                        {"round", query.value(4).toLongLong()}};
        if (!query.value(5).isNull()) request["address"] = s(query.value(5));
        list.push_back(std::move(request));
    }
    tx.commit();
    return {{"requests", list}};
}

Json SessionStore::diagnosticResult(const std::string &sessionId, const std::string &requestId, const Json &body) {
    objectBody(body);
    if (!isPlainId(requestId)) refuse(422, "invalid request id");
    if (!body.contains("result") || !body["result"].is_object()) refuse(422, "\"result\" must be an object");
    const std::string result = dumpJson(body["result"]);
    Transaction tx(m_db, m_statements, m_writerLock.get(), Transaction::Write);
    requireSession(sessionId, true);
    QSqlQuery &query = run(QStringLiteral("SELECT status, result FROM diagnostic_requests WHERE request_id = ? "
                                         "AND session_id = ?"),
                          {q(requestId), q(sessionId)});
    if (!query.next()) refuse(404, "unknown diagnostic request " + requestId);
    if (s(query.value(0)) != "pending") {
        if (s(query.value(1)) == result) return {{"request_id", requestId}, {"status", "stored"}, {"duplicate", true}};
        refuse(409, "diagnostic request " + requestId + " already has another result");
    }
    run(QStringLiteral("UPDATE diagnostic_requests SET status = 'completed', result = ?, completed_at = ? "
                       "WHERE request_id = ?"),
        {q(result), now(), q(requestId)});
    tx.commit();
    return {{"request_id", requestId}, {"status", "stored"}};
}

Json SessionStore::reportData(const std::string &sessionId) {
    std::vector<ReportResult> rows;
    Json out = reportData(sessionId, rows);
    Json results = Json::array();
    for (ReportResult &r : rows)
        results.push_back({{"round", r.round}, {"step", std::move(r.step)}, {"test_id", std::move(r.testId)},
                           {"node", std::move(r.node)}, {"address", r.address.empty() ? Json() : Json(r.address)},
                           {"status", std::move(r.status)}, {"error", r.error.empty() ? Json() : Json(r.error)}});
    out["results"] = std::move(results);
    return out;
}

Json SessionStore::reportData(const std::string &sessionId, std::vector<ReportResult> &results) {
    Json out = Json::object();
    // Room for every key up front: an ordered object that grows copies its values (its keys
    // are const, so its entries cannot be moved), and one of them is the list of every result.
    out.get_ref<Json::object_t &>().reserve(16);
    QSqlQuery &session = run(QStringLiteral("SELECT id, created_at, cluster_ips FROM sessions WHERE id = ?"), {q(sessionId)});
    if (!session.next()) refuse(404, "unknown session " + sessionId);
    out["session"] = {{"id", s(session.value(0))}, {"created_at", s(session.value(1))}};

    // Which address held which id, per round. Rounds stored before the rounds kept their
    // lists read the current list.
    std::map<std::string, std::string> current;  // node id -> address
    Json nodes = Json::array();
    QSqlQuery &n = run(QStringLiteral("SELECT node_id, address FROM nodes WHERE session_id = ? ORDER BY position"),
                      {q(sessionId)});
    while (n.next()) {
        current[s(n.value(0))] = s(n.value(1));
        nodes.push_back({{"node_id", s(n.value(0))}, {"address", s(n.value(1))}});
    }
    out["nodes"] = nodes;
    std::map<std::int64_t, std::map<std::string, std::string>> byRound;  // round -> node id -> address
    Json rounds = Json::array();
    QSqlQuery &rn = run(QStringLiteral("SELECT round, node_id, address FROM round_nodes WHERE session_id = ? "
                                      "ORDER BY round, position"),
                       {q(sessionId)});
    while (rn.next()) {
        const std::int64_t round = rn.value(0).toLongLong();
        byRound[round][s(rn.value(1))] = s(rn.value(2));
        if (rounds.empty() || rounds.back()["round"].get<std::int64_t>() != round)
            rounds.push_back({{"round", round}, {"nodes", Json::array()}});
        rounds.back()["nodes"].push_back({{"node_id", s(rn.value(1))}, {"address", s(rn.value(2))}});
    }
    out["rounds"] = rounds;
    const auto addressIn = [&](std::int64_t round, const std::string &node) -> Json {
        auto r = byRound.find(round);
        const std::map<std::string, std::string> &list = r == byRound.end() ? current : r->second;
        auto it = list.find(node);
        return it == list.end() ? Json() : Json(it->second);
    };

    Json inventory = Json::object();
    QSqlQuery &inv = run(QStringLiteral("SELECT address, data FROM node_inventory WHERE session_id = ? ORDER BY address"),
                        {q(sessionId)});
    while (inv.next()) inventory[s(inv.value(0))] = parseStored(inv.value(1));
    out["inventory"] = inventory;
    Json subs = Json::array();
    QSqlQuery &sub = run(QStringLiteral("SELECT round, step, result_count, failed_count FROM submissions "
                                       "WHERE session_id = ? ORDER BY round, step_index"),
                        {q(sessionId)});
    while (sub.next())
        subs.push_back({{"round", sub.value(0).toLongLong()}, {"step", s(sub.value(1))},
                        {"results", sub.value(2).toLongLong()}, {"failed", sub.value(3).toLongLong()}});
    out["submissions"] = subs;
    // Tens of thousands of rows: plain rows, sized from the submissions' counts.
    std::int64_t expected = 0;
    for (const Json &sub : subs) expected += sub["results"].get<std::int64_t>();
    results.clear();
    results.reserve(std::size_t(std::max<std::int64_t>(expected, 0)));
    // The rows come round after round: the address list of the round at hand is kept. Read on
    // the connection's own handle: no QVariant and QString per value.
    std::int64_t listRound = -1;
    const std::map<std::string, std::string> *list = &current;
    readRows(m_db, m_postgres,
             "SELECT round, step, test_id, node_id, status, error FROM step_results "
             "WHERE session_id = $1 ORDER BY round, step, seq",
             sessionId, [&](const RowView &row) {
                 ReportResult &r = results.emplace_back();
                 r.round = row.integer(0);
                 if (r.round != listRound) {
                     const auto found = byRound.find(r.round);
                     list = found == byRound.end() ? &current : &found->second;
                     listRound = r.round;
                 }
                 r.step = row.text(1);
                 r.testId = row.text(2);
                 r.node = row.text(3);
                 if (const auto it = list->find(r.node); it != list->end()) r.address = it->second;
                 r.status = row.text(4);
                 r.error = row.text(5);
             });
    Json sugg = Json::array();
    QSqlQuery &sq = run(QStringLiteral("SELECT round, step, test_id, node_id, suggestion, confidence, cleared_at FROM "
                                      "suggestions WHERE session_id = ? ORDER BY round, step, seq"),
                       {q(sessionId)});
    while (sq.next()) {
        const std::int64_t round = sq.value(0).toLongLong();
        const std::string node = s(sq.value(3));
        sugg.push_back({{"round", round}, {"step", s(sq.value(1))}, {"test_id", s(sq.value(2))},
                        {"node_id", node}, {"address", addressIn(round, node)}, {"suggestion", s(sq.value(4))},
                        {"confidence", s(sq.value(5))}, {"cleared", !sq.value(6).isNull()}});
    }
    out["suggestions"] = sugg;
    Json diags = Json::array();
    QSqlQuery &dq = run(QStringLiteral("SELECT request_id, node_id, test_id, checks, status, result, round FROM "
                                      "diagnostic_requests WHERE session_id = ? ORDER BY created_at, request_id"),
                       {q(sessionId)});
    while (dq.next())
        diags.push_back({{"request_id", s(dq.value(0))}, {"node_id", s(dq.value(1))},
                         {"address", addressIn(dq.value(6).toLongLong(), s(dq.value(1)))}, {"test_id", s(dq.value(2))},
                         {"checks", parseStored(dq.value(3))}, {"status", s(dq.value(4))},
                         {"result", parseStored(dq.value(5))}});
    out["diagnostics"] = diags;
    QSqlQuery &lc = run(QStringLiteral("SELECT COUNT(*) FROM log_records WHERE session_id = ?"), {q(sessionId)});
    out["log_records"] = lc.next() ? lc.value(0).toLongLong() : 0;
    return out;
}

Json SessionStore::generateReport(const std::string &sessionId) {
    // The report is read from one snapshot and composed outside any write lock; only its row
    // is written, in a transaction of its own.
    std::string markdown;
    {
        // The data of a report is a tree of every result (tens of MB for a large cluster): one
        // is built at a time in this process, so that reports asked for at once do not add up.
        static std::mutex composing;
        std::lock_guard one(composing);
        Transaction read(m_db, m_statements);
        requireSession(sessionId, false);
        std::vector<ReportResult> results;
        const Json data = reportData(sessionId, results);
        read.commit();
        markdown = composeReport(data, results, QDate::currentDate().toString(Qt::ISODate).toStdString());
    }
    const QString id = newId();
    Transaction tx(m_db, m_statements, m_writerLock.get(), Transaction::Write);
    run(QStringLiteral("INSERT INTO reports (report_id, session_id, created_at, markdown) VALUES (?, ?, ?, ?)"),
        {id, q(sessionId), now(), q(markdown)});
    tx.commit();
    return {{"success", true}, {"report_id", id.toStdString()}, {"markdown", markdown}};
}

Json SessionStore::listReports(const std::string &sessionId) {
    Transaction tx(m_db, m_statements);
    requireSession(sessionId, false);
    QSqlQuery &query = run(QStringLiteral("SELECT report_id, created_at FROM reports WHERE session_id = ? "
                                         "ORDER BY created_at, report_id"),
                          {q(sessionId)});
    Json list = Json::array();
    while (query.next()) list.push_back({{"report_id", s(query.value(0))}, {"created_at", s(query.value(1))}});
    tx.commit();
    return {{"reports", list}};
}

Json SessionStore::report(const std::string &sessionId, const std::string &reportId) {
    if (!isPlainId(reportId)) refuse(422, "invalid report id");
    Transaction tx(m_db, m_statements);
    requireSession(sessionId, false);
    QSqlQuery &query = run(QStringLiteral("SELECT created_at, markdown FROM reports WHERE session_id = ? AND report_id = ?"),
                          {q(sessionId), q(reportId)});
    if (!query.next()) refuse(404, "unknown report " + reportId);
    Json out = {{"report_id", reportId}, {"created_at", s(query.value(0))}, {"markdown", s(query.value(1))}};
    tx.commit();
    return out;
}

bool SessionStore::refineSuggestion(const std::string &suggestionId, const std::string &text,
                                    const std::string &source) {
    Transaction tx(m_db, m_statements, m_writerLock.get(), Transaction::Write);
    QSqlQuery &query = run(QStringLiteral("UPDATE suggestions SET suggestion = ?, source = ? WHERE id = ? "
                                         "AND cleared_at IS NULL AND source = 'rule'"),
                          {q(text), q(source), q(suggestionId)});
    const bool changed = query.numRowsAffected() > 0;
    tx.commit();
    return changed;
}

}  // namespace velto::session
