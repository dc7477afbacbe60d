#pragma once

#include "store/sqlite.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace store {

/// The data folder (logs, reports, versions, temporary areas live here).
/// With SECURE_DB_PATH set: that path's parent, created when missing. Otherwise
/// the default folder fixed at first use ("Tarnwick" under LOCALAPPDATA or APPDATA,
/// else ".tarnwick" in the home folder), after a one-time copy of the legacy folder.
std::filesystem::path get_app_dir();
/// The database file: SECURE_DB_PATH (re-read at every call, "~" expanded),
/// else "secure_terminal.db" in the data folder. Creates the parent folder.
std::filesystem::path get_db_path();
/// An open connection to the database file. A file that cannot be opened at all
/// (a folder in its place, for example) is renamed to "<stem>.corrupt-<stamp><suffix>"
/// and a fresh database is created. Throws store::Error when that fails too.
Connection get_connection();
/// Makes the data folder private: the folder and every folder in it 0700,
/// every file 0600 (only what this user owns; the database file alone when
/// the folder belongs to another account). Never throws.
void tighten_data_folder() noexcept;
/// Creates every missing table; never alters existing tables or rows.
void init_database();
/// The current UTC time in the stored form ("2025-03-01T09:15:02.123456+00:00").
std::string utc_now();

/// Appends one audit entry (append-only; statuses "success" and "failed").
void log_audit(std::string_view username,
               std::string_view action,
               std::string_view target_path,
               std::string_view status,
               std::string_view details = {});
/// Newest first (by id); a negative limit returns every entry. Columns: id,
/// username, action, target_path, status, details, created_at.
Rows list_audit_logs(int limit = 25);

namespace detail {

/// The default data folder for the given environment, without side effects.
std::filesystem::path compute_default_app_dir();
/// Where an earlier layout kept its data: ".secure_terminal_data" in the resource folder.
std::filesystem::path legacy_data_dir();
/// Copies the legacy folder into `default_dir` when only the legacy one exists
/// (best effort, once: an existing default folder is never touched), then creates it.
void prepare_default_app_dir(const std::filesystem::path& default_dir);
/// Ensures the schema once per database file per process; a file created or
/// replaced while the program runs is seen as new and receives it again.
void ensure_schema(Connection& conn);
/// Drops group and other access from a file or folder this user owns, and from
/// the SQLite journal files beside it ("-wal", "-shm", "-journal").
void make_owner_only(const std::filesystem::path& path) noexcept;
/// Forgets which files were ensured (tests that swap files behind the store).
void forget_ensured_schemas();

/// A connection whose database is known to hold the schema.
Connection open_ready_connection();

/// A ready connection lent to one store operation. Each thread keeps the last one it gave
/// back and lends it again while it still points at the file the store now names, so a
/// settings read costs a query rather than opening the database and reading its schema.
/// A connection left inside a transaction, or given back while an exception unwinds, is
/// closed instead.
class LentConnection
{
public:
    LentConnection();
    LentConnection(const LentConnection&) = delete;
    LentConnection& operator=(const LentConnection&) = delete;
    ~LentConnection();
    Connection& get() noexcept { return m_conn; }

private:
    Connection m_conn;
    int m_exceptions_at_start;
};

} // namespace detail

/// Runs one store operation as one transaction: the schema is ensured, a
/// connection opened, `work(conn)` run, and everything committed together, or
/// rolled back when `work` throws. The connection is closed afterwards.
template <typename F> auto run_write(F&& work)
{
    detail::LentConnection lent;
    Connection& conn = lent.get();
    Transaction tx(conn);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
        work(conn);
        tx.commit();
    } else {
        auto result = work(conn);
        tx.commit();
        return result;
    }
}

/// Runs a read-only store operation on its own connection.
template <typename F> auto run_read(F&& work)
{
    detail::LentConnection lent;
    return work(lent.get());
}

} // namespace store
