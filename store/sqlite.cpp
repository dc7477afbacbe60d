/*
 * Wraps the SQLite C API in owning types. Connection::open configures a handle, prepare binds
 * Param values to placeholders in order, and query or execute step the statement to the end,
 * turning each column into a Value variant. Every SQLite failure goes through fail, which throws
 * store::Error with SQLite's text and extended code, so callers can test is_constraint or
 * is_cannot_open. Rows from one query share one vector of column names. Transaction borrows a
 * Connection, starts with BEGIN IMMEDIATE and rolls back in its destructor unless commit
 * succeeded, so the Connection must outlive it.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <charconv>

namespace store {
namespace {

// Uses the connection's own last message when a handle exists, and otherwise the generic text for
// the code, so a failed open without a handle still produces a readable message.
std::string describe(sqlite3* db, int code, std::string_view what)
{
    std::string message(what);
    message.append(": ");
    message.append(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    return message;
}

// The code comes from the handle where there is one, so code() keeps the extended detail, such as
// a UNIQUE failure as opposed to a foreign-key failure, which the primary code alone would merge.
[[noreturn]] void fail(sqlite3* db, int code, std::string_view what)
{
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
    throw Error(describe(db, code, what), extended);
}

// Finalizes on scope exit, so a statement is released even when binding or stepping throws.
struct StatementCloser
{
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Text and blob pointers from SQLite stay valid only until the next step, so the bytes are copied
// at once. Lengths come from sqlite3_column_bytes, so embedded NUL bytes survive.
Value read_column(sqlite3_stmt* stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
        return std::int64_t{sqlite3_column_int64(stmt, i)};
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
        const auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        // A zero-length BLOB can come back as a null pointer; it still becomes an empty Blob, not
        // NULL.
        return data != nullptr ? Blob(data, data + len) : Blob{};
    }
    default:
        return nullptr;
    }
}

} // namespace

bool Error::is_constraint() const noexcept
{
    // Extended codes keep the primary code in the low byte, e.g. SQLITE_CONSTRAINT_UNIQUE (2067) &
    // 0xff = 19 = SQLITE_CONSTRAINT.
    return (m_code & 0xff) == SQLITE_CONSTRAINT;
}

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : m_columns(std::move(columns))
    , m_values(std::move(values))
{}

// Linear search by name; when two result columns share a name, the first one wins.
const Value& Row::at(std::string_view column) const
{
    const auto& cols = *m_columns;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (cols[i] == column) {
            return m_values[i];
        }
    }
    throw Error("No such column: " + std::string(column));
}

const Value& Row::at(std::size_t index) const
{
    if (index >= m_values.size()) {
        throw Error("Column index out of range");
    }
    return m_values[index];
}

bool Error::is_cannot_open() const noexcept
{
    return (m_code & 0xff) == SQLITE_CANTOPEN;
}

bool Row::is_null(std::string_view column) const
{
    return std::holds_alternative<std::nullptr_t>(at(column));
}

std::string Row::text(std::string_view column) const
{
    const Value& v = at(column);
    if (const auto* s = std::get_if<std::string>(&v)) {
        return *s;
    }
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        return std::to_string(*i);
    }
    if (const auto* d = std::get_if<double>(&v)) {
        // std::to_string prints six decimals, so a REAL 1.5 reads as "1.500000".
        return std::to_string(*d);
    }
    if (const auto* b = std::get_if<Blob>(&v)) {
        return std::string(b->begin(), b->end());
    }
    return {};
}

std::optional<std::string> Row::optional_text(std::string_view column) const
{
    if (is_null(column)) {
        return std::nullopt;
    }
    return text(column);
}

std::int64_t Row::integer(std::string_view column) const
{
    const Value& v = at(column);
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        return *i;
    }
    if (const auto* d = std::get_if<double>(&v)) {
        // A REAL is truncated toward zero: 2.9 becomes 2.
        return static_cast<std::int64_t>(*d);
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
        std::int64_t out = 0;
        // from_chars skips no blanks and stops at the first non-digit: "42abc" gives 42, " 42",
        // "abc" and an out-of-range number leave out at 0.
        std::from_chars(s->data(), s->data() + s->size(), out);
        return out;
    }
    return 0;
}

Blob Row::blob(std::string_view column) const
{
    const Value& v = at(column);
    if (const auto* b = std::get_if<Blob>(&v)) {
        return *b;
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
        return Blob(s->begin(), s->end());
    }
    // INTEGER and REAL values give an empty Blob, not their digits.
    return {};
}

Connection::Connection(sqlite3* db, std::filesystem::path path)
    : m_db(db)
    , m_path(std::move(path))
{}

Connection::Connection(Connection&& other) noexcept
    : m_db(other.m_db)
    , m_path(std::move(other.m_path))
{
    // Clearing the source's handle keeps its destructor from closing the connection that now
    // belongs here.
    other.m_db = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    // Without the self-move check the handle would be closed and then kept.
    if (this != &other) {
        if (m_db != nullptr) {
            sqlite3_close_v2(m_db);
        }
        m_db = other.m_db;
        m_path = std::move(other.m_path);
        other.m_db = nullptr;
    }
    return *this;
}

Connection::~Connection()
{
    if (m_db != nullptr) {
        sqlite3_close_v2(m_db);
    }
}

Connection Connection::open(const std::filesystem::path& path)
{
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's locking for this connection, which is why a Connection must stay
    // on one thread.
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still allocate a handle; the extended code and message are read from
        // it before it is closed.
        const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
        std::string message = describe(db, rc, "Cannot open database");
        sqlite3_close_v2(db);
        throw Error(message, extended);
    }
    Connection conn(db, path);
    // With extended codes on, errors carry detail beyond the primary code, which is what
    // Error::code() reports.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    // The store works without any one of these (a file system without shared
    // memory cannot hold the write-ahead log), but a file that is not a
    // database must reach the caller rather than be papered over.
    for (const char* pragma :
         {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
        const int prc = sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
        const int primary = sqlite3_extended_errcode(db) & 0xff;
        if (prc != SQLITE_OK && (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT)) {
            fail(db, prc, "Database error");
        }
    }
    return conn;
}

sqlite3_stmt* Connection::prepare(std::string_view sql, Params params)
{
    sqlite3_stmt* raw = nullptr;
    // Passing the size means the SQL need not end in NUL; only the first statement is compiled and
    // any text after it is ignored.
    int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        fail(m_db, rc, "Database error");
    }
    // Held in StatementPtr until every bind succeeds, so a failed bind finalizes it; after release
    // the caller owns it.
    StatementPtr stmt(raw);
    // Placeholders are numbered from 1, in the order the Params list gives.
    int index = 1;
    for (const Param& p : params) {
        const Value& v = p.value();
        if (std::holds_alternative<std::nullptr_t>(v)) {
            rc = sqlite3_bind_null(raw, index);
        } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(raw, index, *i);
        } else if (const auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(raw, index, *d);
        } else if (const auto* s = std::get_if<std::string>(&v)) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, since the Param values live only as
            // long as the call's initializer list.
            rc = sqlite3_bind_text64(raw, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (const auto* b = std::get_if<Blob>(&v)) {
            // An empty BLOB must stay a BLOB, not become NULL.
            rc = b->empty() ? sqlite3_bind_zeroblob(raw, index, 0)
                            : sqlite3_bind_blob64(raw, index, b->data(), b->size(), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) {
            fail(m_db, rc, "Database error");
        }
        ++index;
    }
    return stmt.release();
}

Rows Connection::query(std::string_view sql, Params params)
{
    StatementPtr stmt(prepare(sql, params));
    const int count = sqlite3_column_count(stmt.get());
    // Names are read once and shared by every Row through the shared pointer.
    auto columns = std::make_shared<std::vector<std::string>>();
    columns->reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        columns->emplace_back(sqlite3_column_name(stmt.get(), i));
    }
    Rows rows;
    for (;;) {
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) {
            break;
        }
        if (rc != SQLITE_ROW) {
            fail(m_db, rc, "Database error");
        }
        std::vector<Value> values;
        values.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            values.push_back(read_column(stmt.get(), i));
        }
        rows.emplace_back(columns, std::move(values));
    }
    return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, Params params)
{
    // Every row is read, then all but the first are dropped.
    Rows rows = query(sql, params);
    if (rows.empty()) {
        return std::nullopt;
    }
    return std::move(rows.front());
}

int Connection::execute(std::string_view sql, Params params)
{
    StatementPtr stmt(prepare(sql, params));
    int rc = SQLITE_ROW;
    // Rows a statement yields are stepped through and discarded until SQLITE_DONE.
    while (rc == SQLITE_ROW) {
        rc = sqlite3_step(stmt.get());
    }
    if (rc != SQLITE_DONE) {
        fail(m_db, rc, "Database error");
    }
    // Reports the row count of the most recent INSERT, UPDATE or DELETE on this connection.
    return sqlite3_changes(m_db);
}

void Connection::exec_script(std::string_view sql)
{
    // sqlite3_exec needs NUL-terminated text, so the view is copied; every statement in the script
    // is run in turn.
    const std::string text(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string message = "Database error: ";
        message.append(err != nullptr ? err : sqlite3_errstr(rc));
        // The message SQLite allocated must be freed with sqlite3_free, after it is copied into
        // the exception text.
        sqlite3_free(err);
        throw Error(message, sqlite3_extended_errcode(m_db));
    }
}

std::int64_t Connection::last_insert_id() const
{
    return sqlite3_last_insert_rowid(m_db);
}

Transaction::Transaction(Connection& conn)
    : m_conn(conn)
{
    // IMMEDIATE takes the write lock now, waiting up to the busy timeout, and throws if it is
    // still held.
    m_conn.exec_script("BEGIN IMMEDIATE");
}

Transaction::~Transaction()
{
    // A destructor must not throw, so a failed ROLLBACK is swallowed.
    if (!m_done) {
        try {
            m_conn.exec_script("ROLLBACK");
        } catch (...) {
            // The connection is closed next; SQLite rolls back on close anyway.
        }
    }
}

void Transaction::commit()
{
    m_conn.exec_script("COMMIT");
    // Set only after COMMIT succeeds; a throwing COMMIT still leaves the destructor to roll back.
    m_done = true;
}

} // namespace store
