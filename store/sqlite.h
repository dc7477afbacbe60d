#pragma once

#include "core/errors.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace store {

/// A store operation failed; the message carries SQLite's own text.
class Error : public core::Error
{
public:
    Error(const std::string& message, int code = 0)
        : core::Error(message)
        , m_code(code)
    {}
    /// SQLite's extended result code, or 0 when the failure is not SQLite's.
    int code() const noexcept { return m_code; }
    /// A UNIQUE, NOT NULL or foreign-key rule refused the write.
    bool is_constraint() const noexcept;
    /// The file could not be opened at all (SQLITE_CANTOPEN).
    bool is_cannot_open() const noexcept;

private:
    int m_code;
};

using Blob = std::vector<std::uint8_t>;
/// One stored value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

/// A bound statement parameter; built implicitly from the usual C++ values so
/// that every value reaches SQLite through a placeholder, never through the SQL text.
class Param
{
public:
    Param(std::nullptr_t)
        : m_value(nullptr)
    {}
    Param(bool v)
        : m_value(std::int64_t{v ? 1 : 0})
    {}
    Param(int v)
        : m_value(std::int64_t{v})
    {}
    Param(long v)
        : m_value(std::int64_t{v})
    {}
    Param(long long v)
        : m_value(std::int64_t{v})
    {}
    Param(unsigned v)
        : m_value(std::int64_t{v})
    {}
    Param(double v)
        : m_value(v)
    {}
    Param(const char* v)
        : m_value(std::string(v))
    {}
    Param(std::string_view v)
        : m_value(std::string(v))
    {}
    Param(const std::string& v)
        : m_value(v)
    {}
    Param(std::string&& v)
        : m_value(std::move(v))
    {}
    Param(const Blob& v)
        : m_value(v)
    {}
    Param(std::span<const std::uint8_t> v)
        : m_value(Blob(v.begin(), v.end()))
    {}
    Param(std::optional<std::string> v)
        : m_value(v ? Value(std::move(*v)) : Value(nullptr))
    {}

    const Value& value() const noexcept { return m_value; }

private:
    Value m_value;
};

/// One result row; values are reached by column name or by position.
class Row
{
public:
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

    const std::vector<std::string>& columns() const noexcept { return *m_columns; }
    std::size_t size() const noexcept { return m_values.size(); }
    /// Throws store::Error for a column the row does not have.
    const Value& at(std::string_view column) const;
    const Value& at(std::size_t index) const;

    bool is_null(std::string_view column) const;
    /// TEXT as is, numbers in decimal, NULL as the empty text.
    std::string text(std::string_view column) const;
    /// TEXT, or nullopt for NULL.
    std::optional<std::string> optional_text(std::string_view column) const;
    /// INTEGER (NULL as 0; text holding digits is converted).
    std::int64_t integer(std::string_view column) const;
    /// BLOB bytes (TEXT as its bytes, NULL as empty).
    Blob blob(std::string_view column) const;

private:
    std::shared_ptr<const std::vector<std::string>> m_columns;
    std::vector<Value> m_values;
};

using Rows = std::vector<Row>;
using Params = std::initializer_list<Param>;

/// One SQLite connection; closes itself. Not shared between threads.
class Connection
{
public:
    /// Opens (creating when missing) with foreign keys on, the write-ahead log,
    /// synchronous NORMAL and a 5-second busy wait. A pragma the file system
    /// cannot honour is skipped; a file that is not a database throws.
    static Connection open(const std::filesystem::path& path);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    /// Runs several statements without parameters (schema scripts).
    void exec_script(std::string_view sql);
    /// Runs one statement and returns every row.
    Rows query(std::string_view sql, Params params = {});
    std::optional<Row> query_one(std::string_view sql, Params params = {});
    /// Runs one statement; returns the number of rows it changed.
    int execute(std::string_view sql, Params params = {});
    std::int64_t last_insert_id() const;
    const std::filesystem::path& path() const noexcept { return m_path; }
    sqlite3* handle() const noexcept { return m_db; }

private:
    explicit Connection(sqlite3* db, std::filesystem::path path);
    sqlite3_stmt* prepare(std::string_view sql, Params params);

    sqlite3* m_db = nullptr;
    std::filesystem::path m_path;
};

/// A write transaction (BEGIN IMMEDIATE, so a writer waits for the lock up
/// front instead of failing on upgrade); rolls back unless committed.
class Transaction
{
public:
    explicit Transaction(Connection& conn);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void commit();

private:
    Connection& m_conn;
    bool m_done = false;
};

} // namespace store
