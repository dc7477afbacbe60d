/*
 * Counts failed attempts to open a protected file, once per file and once per file-and-device
 * pair, and turns every fifth failure into a lock that grows with the count. Each entry point
 * first turns the given path into a single key with resolve_target_path, so different spellings of
 * one file share a row; the device functions also trim the fingerprint. The record functions read
 * the earlier count and upsert the new one inside one run_write call, with apply_lock_rule working
 * out the count, lock length and lock end. The clear functions delete the row, and the get
 * functions return it as stored for the caller to judge.
 */
#include "core/clock.h"
#include "core/environment.h"
#include "store/db.h"
#include "store/security_records.h"

#include <chrono>
#include <system_error>

namespace store {
namespace fs = std::filesystem;

namespace {

// A lock falls on every fifth failure and lasts one more step each time, so failures 5, 10 and 15
// lock for 5, 10 and 15 minutes.
constexpr std::int64_t LOCK_EVERY_FAILURES = 5;
constexpr std::int64_t LOCK_MINUTES_PER_STEP = 5;

constexpr std::string_view SELECT_FILE_ATTEMPT_SQL =
    "SELECT target_path, failed_attempts, lock_until, updated_at FROM file_access_attempts WHERE target_path "
    "= ?";
constexpr std::string_view DELETE_FILE_ATTEMPT_SQL = "DELETE FROM file_access_attempts WHERE target_path = ?";
// ON CONFLICT keeps one row per path and overwrites the count with the value computed in C++,
// rather than adding to it in SQL.
constexpr std::string_view UPSERT_FILE_ATTEMPT_SQL =
    "INSERT INTO file_access_attempts (target_path, failed_attempts, lock_until, updated_at) VALUES (?, ?, "
    "?, ?) "
    "ON CONFLICT(target_path) DO UPDATE SET failed_attempts = excluded.failed_attempts, "
    "lock_until = excluded.lock_until, updated_at = excluded.updated_at";

constexpr std::string_view SELECT_DEVICE_ATTEMPT_SQL =
    "SELECT target_path, device_fingerprint, failed_attempts, lock_until, updated_at "
    "FROM device_file_access_attempts WHERE target_path = ? AND device_fingerprint = ?";
constexpr std::string_view DELETE_DEVICE_ATTEMPT_SQL =
    "DELETE FROM device_file_access_attempts WHERE target_path = ? AND device_fingerprint = ?";
// The same upsert keyed by the pair, so one device's failures never raise another device's count
// for the same file.
constexpr std::string_view UPSERT_DEVICE_ATTEMPT_SQL =
    "INSERT INTO device_file_access_attempts (target_path, device_fingerprint, failed_attempts, lock_until, "
    "updated_at) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(target_path, device_fingerprint) DO UPDATE SET failed_attempts = excluded.failed_attempts, "
    "lock_until = excluded.lock_until, updated_at = excluded.updated_at";

// Fills in count and lock of a failure from the count stored before it.
void apply_lock_rule(AccessFailure& failure, std::int64_t previous_count, core::Clock::time_point now)
{
    failure.failed_attempts = previous_count + 1;
    // Example: a stored count of 9 gives 10, and 10 % 5 is 0, so lock_minutes is 5 * 2 = 10 and
    // lock_until is now plus ten minutes. A stored count of 10 gives 11 and no lock.
    if (failure.failed_attempts % LOCK_EVERY_FAILURES == 0) {
        failure.lock_minutes = LOCK_MINUTES_PER_STEP * (failure.failed_attempts / LOCK_EVERY_FAILURES);
        failure.lock_until = core::format_utc(now + std::chrono::minutes(failure.lock_minutes));
    } else {
        // The failure after a lock ends it; the desktop never asks during a lock.
        failure.lock_minutes = 0;
        // An empty lock_until is what the upsert stores for a row that is not locked.
        failure.lock_until.clear();
    }
}

} // namespace

// Any path maps to some key: errors fall back to less thorough forms instead of being reported.
std::string resolve_target_path(const fs::path& target_path)
{
    std::error_code ec;
    // An empty path stands for the current folder; if making the path absolute fails, the path is
    // used as given.
    fs::path absolute = target_path.empty() ? fs::current_path(ec) : fs::absolute(target_path, ec);
    if (ec) {
        absolute = target_path;
    }
    // weakly_canonical resolves links in the part that exists and normalises the
    // rest lexically, so a file that is gone still maps to its old key.
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) {
        // A purely lexical fallback, so dots are still removed when links cannot be resolved.
        resolved = absolute.lexically_normal();
    }
    // A trailing separator leaves an empty filename: "/a/b/" becomes "/a/b" and shares its key.
    // The root has no relative part and is kept.
    if (!resolved.has_filename() && resolved.has_relative_path()) {
        resolved = resolved.parent_path();
    }
    return resolved.string();
}

std::optional<Row> get_file_access_attempt(const fs::path& target_path)
{
    const std::string key = resolve_target_path(target_path);
    return run_read([&](Connection& conn) { return conn.query_one(SELECT_FILE_ATTEMPT_SQL, {key}); });
}

void clear_file_access_attempts(const fs::path& target_path)
{
    const std::string key = resolve_target_path(target_path);
    run_write([&](Connection& conn) { conn.execute(DELETE_FILE_ATTEMPT_SQL, {key}); });
}

AccessFailure record_file_access_failure(const fs::path& target_path)
{
    AccessFailure failure;
    failure.target_path = resolve_target_path(target_path);
    // Taken once, so lock_until and updated_at come from the same instant.
    const auto now = core::now();
    // Read and write in one immediate transaction, so two failures recorded at
    // the same moment both count.
    run_write([&](Connection& conn) {
        const auto row = conn.query_one(SELECT_FILE_ATTEMPT_SQL, {failure.target_path});
        // A missing row counts as 0, so the first failure is stored as 1.
        apply_lock_rule(failure, row ? row->integer("failed_attempts") : 0, now);
        conn.execute(
            UPSERT_FILE_ATTEMPT_SQL,
            {failure.target_path, failure.failed_attempts, failure.lock_until, core::format_utc(now)});
    });
    // The caller gets the new count and lock to show without a second read.
    return failure;
}

std::optional<Row> get_device_file_access_attempt(const fs::path& target_path,
                                                  std::string_view device_fingerprint)
{
    const std::string key = resolve_target_path(target_path);
    // Trimmed here as in record_device_file_access_failure, so lookups match the stored key.
    const std::string_view device = core::trim(device_fingerprint);
    return run_read([&](Connection& conn) {
        return conn.query_one(SELECT_DEVICE_ATTEMPT_SQL, {key, device});
    });
}

void clear_device_file_access_attempts(const fs::path& target_path, std::string_view device_fingerprint)
{
    const std::string key = resolve_target_path(target_path);
    const std::string_view device = core::trim(device_fingerprint);
    run_write([&](Connection& conn) { conn.execute(DELETE_DEVICE_ATTEMPT_SQL, {key, device}); });
}

AccessFailure record_device_file_access_failure(const fs::path& target_path,
                                                std::string_view device_fingerprint)
{
    AccessFailure failure;
    failure.target_path = resolve_target_path(target_path);
    // Stored trimmed, so a fingerprint with stray spaces still maps to one row.
    failure.device_fingerprint = std::string(core::trim(device_fingerprint));
    const auto now = core::now();
    run_write([&](Connection& conn) {
        const auto row =
            conn.query_one(SELECT_DEVICE_ATTEMPT_SQL, {failure.target_path, failure.device_fingerprint});
        apply_lock_rule(failure, row ? row->integer("failed_attempts") : 0, now);
        conn.execute(UPSERT_DEVICE_ATTEMPT_SQL,
                     {failure.target_path,
                      failure.device_fingerprint,
                      failure.failed_attempts,
                      failure.lock_until,
                      core::format_utc(now)});
    });
    return failure;
}

} // namespace store
