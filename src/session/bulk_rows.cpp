/*
 * Writes and reads many rows on the connection's native driver handle instead of through Qt's
 * query classes. BulkRows keeps values in one flat vector, row after row, with text held as offset
 * and length into one shared string. write() checks that the values fill whole rows, sends them as
 * batched multi-row INSERTs on SQLite or as a COPY stream on PostgreSQL, and clears them only when
 * that succeeds. readRows runs a one-parameter query and hands each row to a callback through a
 * RowView that reads the current SQLite statement row or PostgreSQL result row. nativeHandle gets
 * either handle out of the driver.
 */
#include "session/bulk_rows.h"

#include <QSqlDriver>
#include <QVariant>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "session/session_error.h"

namespace velto::session {

namespace {

// SQLite allows 32,766 parameters per statement; 9 to 15 columns of 256 rows stay well below.
constexpr std::size_t kSqliteRows = 256;

// The drivers name their handle's type as their headers spell it ("sqlite3*"; "PGconn*" or
// the struct's own name "pg_conn*").
template <typename Handle>
Handle nativeHandle(QSqlDatabase &db, std::initializer_list<const char *> typeNames) {
    const QVariant v = db.driver()->handle();
    const bool known = v.isValid() && std::any_of(typeNames.begin(), typeNames.end(),
                                                  [&](const char *name) { return qstrcmp(v.typeName(), name) == 0; });
    // Both an unexpected type name and an invalid QVariant are refused here, before the stored
    // pointer is read.
    if (!known)
        throw StorageError(std::string("the database connection has no native handle of the expected type (") +
                           (v.typeName() ? v.typeName() : "none") + ")");
    // The QVariant stores the handle pointer itself, so constData points at that pointer and is
    // read through a Handle pointer.
    Handle handle = *static_cast<const Handle *>(v.constData());
    if (!handle) throw StorageError("the database connection is closed");
    return handle;
}

// One row of COPY's text format: tab between values, \N for NULL, backslash escapes.
void appendCopyText(std::string &out, std::string_view value) {
    // Only backslash, tab, newline and carriage return are escaped; a text value that reads \N
    // comes out as \\N, so it cannot be taken for NULL.
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
}

}  // namespace

BulkRows::BulkRows(QSqlDatabase &db, bool postgres, std::string table, std::vector<std::string> columns)
    : m_db(db), m_postgres(postgres), m_table(std::move(table)), m_columns(std::move(columns)) {}

void BulkRows::text(std::string_view value) {
    // Text is copied into m_texts and kept as offset and size rather than as a view, so the
    // caller's buffer may go away and m_texts may reallocate as it grows.
    m_values.push_back({Kind::text, 0, m_texts.size(), value.size()});
    m_texts.append(value);
}

void BulkRows::integer(std::int64_t value) { m_values.push_back({Kind::integer, value}); }

void BulkRows::null() { m_values.push_back({Kind::null}); }

void BulkRows::write() {
    // A partial row is refused before anything is sent; for example, 10 values for 3 columns fail
    // here.
    if (m_values.size() % m_columns.size() != 0) throw StorageError("a row of " + m_table + " is incomplete");
    if (m_values.empty()) return;
    if (m_postgres) writePostgres();
    else writeSqlite();
    // Cleared only after the write returned, so on a throw the values stay in place.
    m_values.clear();
    m_texts.clear();
}

void BulkRows::writeSqlite() {
    sqlite3 *db = nativeHandle<sqlite3 *>(m_db, {"sqlite3*"});
    std::string columns;
    for (const std::string &c : m_columns) columns += (columns.empty() ? "" : ", ") + c;
    std::string row = "(";
    // One placeholder group per row, for example "(?, ?, ?)" for three columns.
    for (std::size_t i = 0; i < m_columns.size(); ++i) row += i ? ", ?" : "?";
    row += ")";
    const auto prepare = [&](std::size_t rows) {
        std::string sql = "INSERT INTO " + m_table + " (" + columns + ") VALUES ";
        for (std::size_t i = 0; i < rows; ++i) sql += (i ? ", " : "") + row;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v3(db, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
            SQLITE_OK)
            throw StorageError(std::string("cannot prepare: ") + sqlite3_errmsg(db));
        return statement;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)>;
    const std::size_t total = rows();
    Statement full(nullptr, sqlite3_finalize);
    std::size_t at = 0;  // value index
    // For example, 600 rows go out as two batches of 256 on one statement prepared once, then one
    // batch of 88 on a statement prepared for exactly 88 rows.
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(kSqliteRows, total - done);
        Statement last(nullptr, sqlite3_finalize);
        if (n == kSqliteRows && !full) full.reset(prepare(kSqliteRows));
        if (n != kSqliteRows) last.reset(prepare(n));
        sqlite3_stmt *statement = n == kSqliteRows ? full.get() : last.get();
        const std::size_t count = n * m_columns.size();
        int rc = SQLITE_OK;
        // Placeholders are numbered from 1, and `at` is the first value of this batch; binding
        // stops at the first failure.
        for (std::size_t i = 0; i < count && rc == SQLITE_OK; ++i) {
            const Value &v = m_values[at + i];
            const int index = int(i + 1);
            switch (v.kind) {
            case Kind::text:
                // SQLITE_STATIC requires m_texts to stay unchanged until the bindings are cleared
                // below, and nothing appends to it during write().
                rc = sqlite3_bind_text64(statement, index, m_texts.data() + v.offset, v.size, SQLITE_STATIC,
                                         SQLITE_UTF8);
                break;
            case Kind::integer: rc = sqlite3_bind_int64(statement, index, v.number); break;
            case Kind::null: rc = sqlite3_bind_null(statement, index); break;
            }
        }
        if (rc == SQLITE_OK) rc = sqlite3_step(statement) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
        // The message is taken before reset and clear, so it describes the failed bind or step.
        const std::string why = rc == SQLITE_OK ? std::string() : sqlite3_errmsg(db);
        // Reset and cleared even on failure, so the reused full-batch statement holds no pointers
        // into m_texts afterwards.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (rc != SQLITE_OK) throw StorageError("cannot insert into " + m_table + ": " + why);
        at += count;
        done += n;
    }
}

void BulkRows::writePostgres() {
    PGconn *conn = nativeHandle<PGconn *>(m_db, {"PGconn*", "pg_conn*"});
    // The driver may still hold the end of its last result: the connection must be idle.
    while (PGresult *pending = PQgetResult(conn)) PQclear(pending);
    std::string columns;
    for (const std::string &c : m_columns) columns += (columns.empty() ? "" : ", ") + c;
    const std::string sql = "COPY " + m_table + " (" + columns + ") FROM STDIN";
    PGresult *start = PQexec(conn, sql.c_str());
    // The server answers PGRES_COPY_IN when it waits for data; any other status means the COPY
    // command itself failed.
    const bool copying = PQresultStatus(start) == PGRES_COPY_IN;
    std::string why = copying ? std::string() : PQerrorMessage(conn);
    PQclear(start);
    if (!copying) throw StorageError("cannot copy into " + m_table + ": " + why);
    std::string chunk;
    // Each value is followed by a tab, or by a newline after a row's last column; with 3 columns,
    // value index 2 ends a row because (2+1) % 3 == 0. A chunk is sent once it reaches 1 MiB or
    // the last value is added.
    chunk.reserve(1 << 20);
    bool sent = true;
    const std::size_t width = m_columns.size();
    for (std::size_t i = 0; i < m_values.size() && sent; ++i) {
        const Value &v = m_values[i];
        switch (v.kind) {
        case Kind::text: appendCopyText(chunk, std::string_view(m_texts.data() + v.offset, v.size)); break;
        case Kind::integer: chunk += std::to_string(v.number); break;
        case Kind::null: chunk += "\\N"; break;
        }
        chunk += (i + 1) % width == 0 ? '\n' : '\t';
        if (chunk.size() >= (1 << 20) || i + 1 == m_values.size()) {
            sent = PQputCopyData(conn, chunk.data(), int(chunk.size())) == 1;
            chunk.clear();
        }
    }
    // After a failed send, the connection's message is kept as the reason.
    if (!sent) why = PQerrorMessage(conn);
    // Ending with an error message aborts the COPY: nothing of it is stored.
    const int ended = PQputCopyEnd(conn, sent ? nullptr : "the rows could not be sent");
    bool ok = sent && ended == 1;
    // The results are drained until none is left, so the connection ends idle; any status other
    // than COMMAND_OK marks failure, and the first error message is kept.
    while (PGresult *result = PQgetResult(conn)) {
        if (PQresultStatus(result) != PGRES_COMMAND_OK) {
            ok = false;
            if (why.empty()) why = PQresultErrorMessage(result);
        }
        PQclear(result);
    }
    if (!ok) throw StorageError("cannot copy into " + m_table + ": " + (why.empty() ? PQerrorMessage(conn) : why));
}

std::string_view RowView::text(int column) const {
    if (m_sqlite) {
        // SQLite returns a null pointer for NULL, which becomes an empty view; the byte count is
        // read after the text call, so it is the length of that UTF-8 text.
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_sqlite, column));
        return text ? std::string_view(text, std::size_t(sqlite3_column_bytes(m_sqlite, column))) : std::string_view();
    }
    // libpq returns an empty string for NULL as well, so NULL is checked separately and matches
    // the SQLite case.
    if (PQgetisnull(m_postgres, m_row, column)) return {};
    return std::string_view(PQgetvalue(m_postgres, m_row, column), std::size_t(PQgetlength(m_postgres, m_row, column)));
}

std::int64_t RowView::integer(int column) const {
    // SQLite converts the stored value, and NULL reads as 0.
    if (m_sqlite) return sqlite3_column_int64(m_sqlite, column);
    if (PQgetisnull(m_postgres, m_row, column)) return 0;
    // PostgreSQL values arrive as text here and are parsed in base 10; NULL gives 0, as on SQLite.
    return std::strtoll(PQgetvalue(m_postgres, m_row, column), nullptr, 10);
}

bool RowView::isNull(int column) const {
    if (m_sqlite) return sqlite3_column_type(m_sqlite, column) == SQLITE_NULL;
    return PQgetisnull(m_postgres, m_row, column) != 0;
}

void readRows(QSqlDatabase &db, bool postgres, const std::string &sql, std::string_view param,
              const std::function<void(const RowView &)> &row) {
    RowView view;
    if (!postgres) {
        sqlite3 *handle = nativeHandle<sqlite3 *>(db, {"sqlite3*"});
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), int(sql.size()), &statement, nullptr) != SQLITE_OK)
            throw StorageError(std::string("cannot prepare: ") + sqlite3_errmsg(handle));
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> owned(statement, sqlite3_finalize);
        // SQLITE_STATIC requires param's bytes to stay valid until the statement is finalized when
        // this function returns.
        if (sqlite3_bind_text64(statement, 1, param.data(), param.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
            throw StorageError(std::string("cannot bind: ") + sqlite3_errmsg(handle));
        // The callback reads the row that the latest step produced, through this statement.
        view.m_sqlite = statement;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(view);
        if (rc != SQLITE_DONE) throw StorageError(std::string("cannot read: ") + sqlite3_errmsg(handle));
        return;
    }
    PGconn *conn = nativeHandle<PGconn *>(db, {"PGconn*", "pg_conn*"});
    // The driver may still hold the end of its last result: the connection must be idle.
    while (PGresult *pending = PQgetResult(conn)) PQclear(pending);
    // Copied because libpq wants NUL-terminated text; null lengths and formats send the parameter
    // as text.
    const std::string value(param);
    const char *values[] = {value.c_str()};
    std::unique_ptr<PGresult, void (*)(PGresult *)> result(
        PQexecParams(conn, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0), PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK)
        throw StorageError(std::string("cannot read: ") + PQresultErrorMessage(result.get()));
    view.m_postgres = result.get();
    const int rows = PQntuples(result.get());
    // The result is freed on return, so a RowView and its text are valid only inside the callback.
    for (view.m_row = 0; view.m_row < rows; ++view.m_row) row(view);
}

}  // namespace velto::session
