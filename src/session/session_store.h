#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

#include "model/json.h"
#include "session/body_text.h"
#include "session/report_composer.h"


namespace velto::session {

// Where the sessions live: a SQLite file (the embedded default) or a PostgreSQL database
// shared by several services. Parsed from "sqlite:PATH", "sqlite:///ABS/PATH", a bare path,
// or "postgresql://USER[:PASSWORD]@HOST[:PORT]/DB" ("postgres://" too; HOST may be a socket
// directory written as "%2Fpath").
struct DatabaseUrl {
    enum class Kind { sqlite, postgresql } kind = Kind::sqlite;
    QString path;  // SQLite file
    QString host, user, password, database;
    int port = 5432;
    static DatabaseUrl parse(const QString &text);
    // The URL without its password, for log lines.
    QString redacted() const;
};

// A suggestion whose text an external model may rewrite.
struct StoredSuggestion {
    std::string id;
    std::string testId, nodeId, text;
    Json evidence;  // the result the rule read
};

// Every stored fact of the sessions, behind the requests of the REST interface. One object per
// connection and thread; several stores on one database may serve requests at once. Each request runs in one transaction: a refusal (RequestError) or a
// storage failure (StorageError) leaves nothing behind. Every id and value reaches SQL only as
// a bound parameter.
class SessionStore {
public:
    explicit SessionStore(const DatabaseUrl &url);
    ~SessionStore();
    SessionStore(const SessionStore &) = delete;
    SessionStore &operator=(const SessionStore &) = delete;

    bool isPostgres() const { return m_postgres; }
    int schemaVersion();

    Json createSession(const Json &body);
    Json stepConfig(const std::string &sessionId, const std::string &stepId);
    Json pushInventory(const std::string &sessionId, const Json &body);
    // The reply carries the new suggestions' ids in "suggestion_ids" only through `created`.
    // The two large requests read their body's text where it lies (no tree of it is built).
    Json submitStep(const std::string &sessionId, const std::string &stepId, const BodyText &body,
                    std::vector<StoredSuggestion> *created = nullptr);
    Json pushLogs(const std::string &sessionId, const BodyText &body);
    Json suggestions(const std::string &sessionId);
    Json clearSuggestions(const std::string &sessionId);
    Json pendingDiagnostics(const std::string &sessionId);
    Json diagnosticResult(const std::string &sessionId, const std::string &requestId, const Json &body);
    Json generateReport(const std::string &sessionId);
    Json listReports(const std::string &sessionId);
    Json report(const std::string &sessionId, const std::string &reportId);

    // Replaces a rule-written suggestion by a refined text; false when it was cleared or gone.
    bool refineSuggestion(const std::string &suggestionId, const std::string &text,
                          const std::string &source);

    // Everything the report is composed from (see report_composer.h).
    Json reportData(const std::string &sessionId);

private:
    // A statement with parameters, prepared once per connection; its result stays readable
    // until the same text runs again.
    // The same without the results, which go to `results` as plain rows.
    Json reportData(const std::string &sessionId, std::vector<ReportResult> &results);
    QSqlQuery &run(const QString &sql, const QVariantList &binds = {});
    void exec(const QString &sql);
    void migrate();
    // RequestError 404 when the session does not exist; forWrite locks its row for the
    // transaction (PostgreSQL).
    void requireSession(const std::string &sessionId, bool forWrite);

    std::map<QString, QSqlQuery> m_statements;
    // SQLite: shared by the stores of this process on the same file (null on PostgreSQL).
    std::shared_ptr<std::mutex> m_writerLock;
    QString m_connection;
    QSqlDatabase m_db;
    bool m_postgres = false;
};

// Ids that travel in paths and bodies: letters, digits and "._:-", 1 to 128 characters.
// Anything else is refused before it reaches storage.
bool isPlainId(const std::string &id);

// The highest round a submission may name. The report writes one column per round, so an
// unbounded number would make one request build a report of any size.
inline constexpr std::int64_t kMaxRound = 1000;

}  // namespace velto::session
