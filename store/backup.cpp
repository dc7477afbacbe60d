/*
 * Takes and restores catalogue backups, and rewrites stored folder paths after folders move.
 * snapshot_database writes one self-contained copy of the live database through VACUUM INTO a
 * ".part" file, which is then renamed into place. restore_database opens a staged file read-only,
 * refuses it unless it passes the integrity check and holds tables, copies its pages over the live
 * connection, and then makes schemas be ensured again. read_backup_secrets gathers the signing
 * secret and the settings sealing key to travel with a backup. install_backup_secrets writes them
 * into the secret store and returns what the slots held before, so a second call can put the old
 * values back.
 */
#include "store/backup.h"

#include "secrets/secret_store.h"
#include "store/db.h"
#include "store/settings.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace store {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view VACUUM_INTO_SQL = "VACUUM INTO ?";
constexpr std::string_view INTEGRITY_CHECK_SQL = "PRAGMA integrity_check";
// Lets check_integrity refuse a well-formed file that holds no tables.
constexpr std::string_view COUNT_TABLES_SQL = "SELECT count(*) FROM sqlite_schema WHERE type = 'table'";

// The select must name its columns row_id and stored_path, and the update takes the new path first
// and the rowid second, because both rewrite loops rely on those names and that order.
struct PathColumn
{
    std::string_view select;
    std::string_view update;
};

// Every catalogue column that holds an absolute path; the audit log is history
// and keeps the paths it recorded.
constexpr std::array PATH_COLUMNS = {
    PathColumn{"SELECT rowid AS row_id, target_path AS stored_path FROM watermarks ORDER BY rowid",
               "UPDATE watermarks SET target_path = ? WHERE rowid = ?"},
    PathColumn{"SELECT rowid AS row_id, vault_path AS stored_path FROM vaults ORDER BY rowid",
               "UPDATE vaults SET vault_path = ? WHERE rowid = ?"},
    PathColumn{"SELECT rowid AS row_id, source_path AS stored_path FROM jobs ORDER BY rowid",
               "UPDATE jobs SET source_path = ? WHERE rowid = ?"},
    PathColumn{"SELECT rowid AS row_id, temp_path AS stored_path FROM jobs ORDER BY rowid",
               "UPDATE jobs SET temp_path = ? WHERE rowid = ?"},
    PathColumn{"SELECT rowid AS row_id, final_path AS stored_path FROM jobs ORDER BY rowid",
               "UPDATE jobs SET final_path = ? WHERE rowid = ?"},
    PathColumn{"SELECT rowid AS row_id, target_path AS stored_path FROM file_versions ORDER BY rowid",
               "UPDATE file_versions SET target_path = ? WHERE rowid = ?"},
    PathColumn{"SELECT rowid AS row_id, version_path AS stored_path FROM file_versions ORDER BY rowid",
               "UPDATE file_versions SET version_path = ? WHERE rowid = ?"},
    PathColumn{"SELECT rowid AS row_id, target_path AS stored_path FROM file_tags ORDER BY rowid",
               "UPDATE file_tags SET target_path = ? WHERE rowid = ?"},
    PathColumn{"SELECT rowid AS row_id, target_path AS stored_path FROM collection_items ORDER BY rowid",
               "UPDATE collection_items SET target_path = ? WHERE rowid = ?"},
    PathColumn{"SELECT rowid AS row_id, target_path AS stored_path FROM file_access_attempts ORDER BY rowid",
               "UPDATE file_access_attempts SET target_path = ? WHERE rowid = ?"},
    PathColumn{
        "SELECT rowid AS row_id, target_path AS stored_path FROM device_file_access_attempts ORDER BY rowid",
        "UPDATE device_file_access_attempts SET target_path = ? WHERE rowid = ?"},
    PathColumn{"SELECT rowid AS row_id, target_path AS stored_path FROM tracked_files ORDER BY rowid",
               "UPDATE tracked_files SET target_path = ? WHERE rowid = ?"},
};

struct RawCloser
{
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using RawDb = std::unique_ptr<sqlite3, RawCloser>;

// Uses the connection's own message when there is a handle; with no handle it falls back to the
// generic text for SQLITE_ERROR.
[[noreturn]] void fail(sqlite3* db, std::string_view what)
{
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    throw Error(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)), code);
}

RawDb open_raw(const fs::path& path, int flags)
{
    sqlite3* db = nullptr;
    // No per-connection mutex is used; each raw handle here lives inside a single function call.
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // sqlite3_open_v2 can hand back a handle even when it fails, so ownership is taken before the
    // check; fail then reads that handle's message and the handle is still closed.
    RawDb owned(db);
    if (rc != SQLITE_OK) {
        fail(db, "Cannot open database " + path.string());
    }
    // With extended codes on, fail reports a specific code such as SQLITE_IOERR_READ rather than
    // the plain SQLITE_IOERR.
    sqlite3_extended_result_codes(db, 1);
    return owned;
}

/// Copies every page of `from` over `to` in one step, waiting out a busy writer.
void copy_pages(sqlite3* to, sqlite3* from)
{
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (backup == nullptr) {
        fail(to, "Cannot start database copy");
    }
    int rc = SQLITE_OK;
    // A step of -1 copies every page at once. A busy or locked source is retried up to 100 times,
    // 50 ms apart, which is about five seconds, before the last code is reported.
    for (int attempt = 0; attempt < 100; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Finish runs on every outcome so the backup object is always released; only the code from the
    // last step decides success.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        throw Error(std::string("Cannot copy database: ") + sqlite3_errstr(rc), rc);
    }
}

/// The text of every row of a one-column statement.
std::vector<std::string> column_texts(sqlite3* db, std::string_view sql, const fs::path& path)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        fail(db, "Damaged database " + path.string());
    }
    // The statement is finalized on every exit, including the throw from fail.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    std::vector<std::string> texts;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
        // A NULL value becomes an empty string.
        texts.emplace_back(text != nullptr ? text : "");
    }
    if (rc != SQLITE_DONE) {
        fail(db, "Damaged database " + path.string());
    }
    return texts;
}

void check_integrity(sqlite3* db, const fs::path& path)
{
    const auto verdict = column_texts(db, INTEGRITY_CHECK_SQL, path);
    // A healthy database answers with exactly one row, "ok"; otherwise the first problem reported
    // goes into the message.
    if (verdict != std::vector<std::string>{"ok"}) {
        throw Error("Damaged database " + path.string() + ": " + (verdict.empty() ? "" : verdict.front()),
                    SQLITE_CORRUPT);
    }
    // An empty file opens as an empty database and would wipe every record.
    if (column_texts(db, COUNT_TABLES_SQL, path) == std::vector<std::string>{"0"}) {
        throw Error("Damaged database " + path.string() + ": no tables", SQLITE_CORRUPT);
    }
}

// Replaces only a whole leading path component. With from "/home/a/docs" and to "/mnt/docs",
// "/home/a/docs/x.pdf" becomes "/mnt/docs/x.pdf", while "/home/a/docs2/y" is left alone because
// the character after the prefix is '2', not '/'.
std::optional<std::string>
moved_path(const std::string& stored, const std::string& from, const std::string& to)
{
    if (stored == from) {
        return to;
    }
    if (stored.size() > from.size() && stored.starts_with(from) && stored[from.size()] == '/') {
        return to + stored.substr(from.size());
    }
    return std::nullopt;
}

// Normalises the path and strips trailing slashes, so "/home/a/docs/" becomes "/home/a/docs" and
// moved_path can test for the '/' that follows; a bare "/" is kept as it is.
std::string prefix_text(const fs::path& prefix)
{
    std::string text = prefix.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

/// What a slot holds now: its secret, empty when it holds none, nullopt when the store did not
/// answer.
std::optional<core::SecureBytes> current_secret(std::string_view slot)
{
    secrets::SecretLookup found = secrets::lookup_secret(slot);
    switch (found.status) {
    case secrets::SecretLookupStatus::found:
        return std::move(found.secret);
    // Missing and no_store both count as empty, so reinstating this value later clears the slot.
    case secrets::SecretLookupStatus::missing:
    case secrets::SecretLookupStatus::no_store:
        return core::SecureBytes{};
    case secrets::SecretLookupStatus::no_answer:
        break;
    }
    return std::nullopt;
}

void install_secret(std::string_view slot, const std::optional<core::SecureBytes>& secret)
{
    // nullopt means the store did not answer when the value was read, so the slot is left
    // untouched.
    if (!secret) {
        return;
    }
    // An empty secret clears the slot; a non-empty one is stored.
    const bool done =
        secret->empty() ? secrets::clear_secret(slot) : secrets::store_secret(slot, core::view(*secret));
    if (!done) {
        throw Error(
            "The system secret store did not accept the restored keys; unlock the keyring and try again");
    }
}

} // namespace

BackupSecrets read_backup_secrets()
{
    BackupSecrets carried;
    carried.signing_secret = detail::obtain_signing_secret().bytes;
    const secrets::SecretLookup found = secrets::lookup_secret(SETTINGS_SEALING_SLOT);
    if (found.status == secrets::SecretLookupStatus::no_answer) {
        // Without the key, the sealed settings of the backup could never be read elsewhere.
        throw SecretStoreNotAnswering(
            "The backup needs the key that protects secret settings, and the system secret store did not "
            "answer; unlock the keyring and try again");
    }
    // For missing or no_store the field is not assigned here.
    if (found.status == secrets::SecretLookupStatus::found) {
        carried.sealing_key = found.secret;
    }
    return carried;
}

BackupSecrets install_backup_secrets(const BackupSecrets& carried)
{
    BackupSecrets previous;
    // Both slots are read before anything is written, so the caller can restore the earlier state
    // by passing the returned value back in.
    previous.sealing_key = current_secret(SETTINGS_SEALING_SLOT);
    previous.signing_secret = current_secret(SIGNING_SECRET_SLOT);
    try {
        install_secret(SETTINGS_SEALING_SLOT, carried.sealing_key);
        install_secret(SIGNING_SECRET_SLOT, carried.signing_secret);
    } catch (...) {
        // Caches are dropped on failure as well, because the first slot may already hold the new
        // key when the second write fails.
        detail::forget_cached_secrets();
        throw;
    }
    detail::forget_cached_secrets();
    return previous;
}

void snapshot_database(const fs::path& target)
{
    // Leftovers of an earlier interrupted run are removed first, since VACUUM INTO will not write
    // over a file that already holds data.
    const fs::path part = target.string() + ".part";
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        fs::remove(part.string() + suffix, ec);
    }
    try {
        // One read transaction sees every committed row, those still in the log included, and
        // writes a single self-contained file with no "-wal" of its own.
        Connection live = get_connection();
        live.execute(VACUUM_INTO_SQL, {part.string()});
    } catch (...) {
        fs::remove(part, ec);
        throw;
    }
    // The snapshot appears under the target name only once it is complete, so the target never
    // holds a half-written file.
    fs::rename(part, target, ec);
    if (ec) {
        fs::remove(part, ec);
        throw Error("Cannot write database snapshot " + target.string() + ": " + ec.message());
    }
}

void restore_database(const fs::path& staged)
{
    // The staged file is opened read-only, so checking it cannot change it.
    RawDb source = open_raw(staged, SQLITE_OPEN_READONLY);
    check_integrity(source.get(), staged);
    Connection live = get_connection();
    // The whole live database is replaced by the staged pages through the live connection.
    copy_pages(live.handle(), source.get());
    // The restored file may predate tables this version adds.
    detail::forget_ensured_schemas();
}

// Returns how many stored values changed. A root or empty old prefix is refused because it would
// match every absolute path, and an empty new prefix is refused as well.
int rewrite_stored_paths(const fs::path& old_prefix, const fs::path& new_prefix)
{
    const std::string from = prefix_text(old_prefix);
    const std::string to = prefix_text(new_prefix);
    if (from.empty() || from == "/" || to.empty()) {
        throw Error("Path rewrite needs two folders");
    }
    // Every update is made inside this single run_write call.
    return run_write([&](Connection& conn) {
        int rewritten = 0;
        for (const auto& column : PATH_COLUMNS) {
            for (const auto& row : conn.query(column.select)) {
                if (const auto moved = moved_path(row.text("stored_path"), from, to)) {
                    conn.execute(column.update, {*moved, row.integer("row_id")});
                    ++rewritten;
                }
            }
        }
        return rewritten;
    });
}

// All pairs are checked before anything is written, and an empty list returns 0 without starting a
// write. Each stored value is moved by the first matching pair in list order only; the break stops
// a second pair from applying to the same value.
int rewrite_stored_paths(const std::vector<std::pair<fs::path, fs::path>>& moves)
{
    std::vector<std::pair<std::string, std::string>> prefixes;
    for (const auto& [old_prefix, new_prefix] : moves) {
        prefixes.emplace_back(prefix_text(old_prefix), prefix_text(new_prefix));
        if (prefixes.back().first.empty() || prefixes.back().first == "/" || prefixes.back().second.empty()) {
            throw Error("Path rewrite needs two folders");
        }
    }
    if (prefixes.empty()) {
        return 0;
    }
    return run_write([&](Connection& conn) {
        int rewritten = 0;
        for (const auto& column : PATH_COLUMNS) {
            for (const auto& row : conn.query(column.select)) {
                for (const auto& [from, to] : prefixes) {
                    if (const auto moved = moved_path(row.text("stored_path"), from, to)) {
                        conn.execute(column.update, {*moved, row.integer("row_id")});
                        ++rewritten;
                        break;
                    }
                }
            }
        }
        return rewritten;
    });
}

} // namespace store
