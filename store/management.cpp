/*
 * Keeps the managed-user directory and the history of policy snapshots. Input is trimmed and
 * defaulted before any connection is opened, then one upsert or insert runs through run_write.
 * Snapshots are serialized with a fixed JSON style so that equal policies produce identical text.
 */
#include "core/environment.h"
#include "core/errors.h"
#include "store/db.h"
#include "store/security_records.h"

#include <algorithm>

namespace store {

namespace {

constexpr int MAX_SNAPSHOT_LIMIT = 100;

constexpr std::string_view UPSERT_MANAGED_USER_SQL =
    "INSERT INTO managed_users (username, display_name, email, role_name, status, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(username) DO UPDATE SET display_name = excluded.display_name, email = excluded.email, "
    "role_name = excluded.role_name, status = excluded.status, updated_at = excluded.updated_at";
constexpr std::string_view LIST_MANAGED_USERS_SQL =
    "SELECT id, username, display_name, email, role_name, status, created_at, updated_at FROM managed_users "
    "ORDER BY username";

constexpr std::string_view INSERT_SNAPSHOT_SQL =
    "INSERT INTO policy_snapshots (policy_name, policy_json, created_at) VALUES (?, ?, ?)";
constexpr std::string_view LIST_SNAPSHOTS_SQL =
    "SELECT id, policy_name, policy_json, created_at FROM policy_snapshots ORDER BY id DESC LIMIT ?";

// Sorted keys, ", " and ": ", ASCII only: the stored snapshot text must not
// depend on the order in which a caller happened to build its record.
constexpr core::JsonStyle SNAPSHOT_STYLE{", ", ": ", true, -1, true};

} // namespace

void upsert_managed_user(std::string_view username,
                         std::string_view display_name,
                         std::string_view email,
                         std::string_view role,
                         std::string_view status)
{
    // Usernames are compared after trimming and ASCII lower-casing, so " Alice " and "alice" name
    // the same row.
    const std::string clean_username = core::to_lower_ascii(core::trim(username));
    if (clean_username.empty()) {
        throw core::Error("Username is required");
    }
    const std::string_view clean_display = core::trim(display_name);
    // An empty email is stored as empty text, not replaced by a default.
    const std::string clean_email = core::to_lower_ascii(core::trim(email));
    std::string clean_role = core::to_lower_ascii(core::trim(role));
    if (clean_role.empty()) {
        clean_role = "operator";
    }
    std::string clean_status = core::to_lower_ascii(core::trim(status));
    if (clean_status.empty()) {
        clean_status = "active";
    }
    // The upsert is keyed on username. An existing row gets every field replaced and a new
    // updated_at, while created_at keeps its first value.
    run_write([&](Connection& conn) {
        const std::string now = utc_now();
        conn.execute(UPSERT_MANAGED_USER_SQL,
                     {clean_username, clean_display, clean_email, clean_role, clean_status, now, now});
    });
}

Rows list_managed_users()
{
    return run_read([](Connection& conn) { return conn.query(LIST_MANAGED_USERS_SQL); });
}

std::string policy_snapshot_json(const core::Json& policy)
{
    return core::dump_json(policy, SNAPSHOT_STYLE);
}

std::int64_t create_policy_snapshot(std::string_view policy_name, const core::Json& policy)
{
    // A blank or whitespace-only name is stored as "default"; each call inserts a new row and
    // returns its id.
    std::string name(core::trim(policy_name));
    if (name.empty()) {
        name = "default";
    }
    const std::string text = policy_snapshot_json(policy);
    return run_write([&](Connection& conn) {
        conn.execute(INSERT_SNAPSHOT_SQL, {name, text, utc_now()});
        return conn.last_insert_id();
    });
}

Rows list_policy_snapshots(int limit)
{
    // Clamped to 1..MAX_SNAPSHOT_LIMIT: a limit of 0 or below returns only the newest snapshot,
    // and 500 returns the newest 100.
    const int bounded = std::clamp(limit, 1, MAX_SNAPSHOT_LIMIT);
    return run_read([&](Connection& conn) { return conn.query(LIST_SNAPSHOTS_SQL, {bounded}); });
}

} // namespace store
