#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QSqlDatabase>

struct sqlite3_stmt;
struct pg_result;

namespace velto::session {

// Many rows for one table, written inside the caller's open transaction on the connection's
// native handle: on SQLite through one prepared multi-row INSERT (prepared once per write, with
// the values bound as UTF-8), on PostgreSQL through COPY. Values are appended column by column,
// row after row; write() stores them all. A failure throws StorageError, and the caller's
// transaction rolls back as for any other statement.
class BulkRows {
public:
    BulkRows(QSqlDatabase &db, bool postgres, std::string table, std::vector<std::string> columns);

    // Room for `rows` rows and `textBytes` bytes of text, when known up front.
    void reserve(std::size_t rows, std::size_t textBytes) {
        m_values.reserve(rows * m_columns.size());
        m_texts.reserve(textBytes);
    }
    void text(std::string_view value);
    void integer(std::int64_t value);
    void null();
    std::size_t rows() const { return m_values.size() / m_columns.size(); }

    void write();

private:
    enum class Kind : unsigned char { text, integer, null };
    struct Value {
        Kind kind;
        std::int64_t number = 0;
        std::size_t offset = 0, size = 0;  // into m_texts
    };
    void writeSqlite();
    void writePostgres();

    QSqlDatabase &m_db;
    bool m_postgres;
    std::string m_table;
    std::vector<std::string> m_columns;
    std::vector<Value> m_values;
    std::string m_texts;
};

// One row of readRows: its columns by index (from 0), as the database holds them.
class RowView {
public:
    // The column's text (UTF-8), empty for NULL; valid until the callback returns.
    std::string_view text(int column) const;
    std::int64_t integer(int column) const;
    bool isNull(int column) const;

private:
    friend void readRows(QSqlDatabase &, bool, const std::string &, std::string_view,
                         const std::function<void(const RowView &)> &);
    sqlite3_stmt *m_sqlite = nullptr;
    pg_result *m_postgres = nullptr;
    int m_row = 0;
};

// The rows of a query with one text parameter (written $1), read on the connection's native
// handle inside the caller's open transaction, so that tens of thousands of rows are read
// without a QVariant and a QString per value. `row` is called once per row, in order. A
// failure throws StorageError.
void readRows(QSqlDatabase &db, bool postgres, const std::string &sql, std::string_view param,
              const std::function<void(const RowView &)> &row);

}  // namespace velto::session
