/*
 * Stores per-user encrypted notes and typed encrypted items as opaque values; nothing here reads
 * inside encrypted_value. Notes are matched by username and trimmed title, and items by username,
 * trimmed type and trimmed label. An upsert either rewrites the first matching row or inserts a
 * new one, and returns the row's id. Listing and deletion are scoped to the username passed in.
 */
#include "core/environment.h"
#include "store/db.h"
#include "store/security_records.h"

namespace store {

namespace {

// With repeated titles the lowest id wins: if ids 3 and 7 share a title, upsert updates 3 and
// leaves 7 as it was.
constexpr std::string_view FIND_NOTE_SQL =
    "SELECT id FROM secure_notes WHERE username = ? AND title = ? ORDER BY id LIMIT 1";
constexpr std::string_view UPDATE_NOTE_SQL =
    "UPDATE secure_notes SET encrypted_value = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view INSERT_NOTE_SQL = "INSERT INTO secure_notes (username, title, encrypted_value, "
                                             "created_at, updated_at) VALUES (?, ?, ?, ?, ?)";
// utc_now writes UTC text in one fixed layout, so sorting updated_at as text sorts by time; id
// breaks ties between equal stamps.
constexpr std::string_view LIST_NOTES_SQL =
    "SELECT id, username, title, encrypted_value, created_at, updated_at FROM secure_notes "
    "WHERE username = ? ORDER BY updated_at DESC, id DESC";
// The username condition means an id belonging to another user deletes nothing.
constexpr std::string_view DELETE_NOTE_SQL = "DELETE FROM secure_notes WHERE id = ? AND username = ?";

constexpr std::string_view FIND_ITEM_SQL =
    "SELECT id FROM secure_items WHERE username = ? AND item_type = ? AND item_label = ? ORDER BY id LIMIT 1";
constexpr std::string_view UPDATE_ITEM_SQL =
    "UPDATE secure_items SET encrypted_value = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view INSERT_ITEM_SQL =
    "INSERT INTO secure_items (username, item_type, item_label, encrypted_value, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view LIST_ITEMS_SQL =
    "SELECT id, username, item_type, item_label, encrypted_value, created_at, updated_at FROM secure_items "
    "WHERE username = ? ORDER BY updated_at DESC, id DESC";
constexpr std::string_view LIST_ITEMS_OF_TYPE_SQL =
    "SELECT id, username, item_type, item_label, encrypted_value, created_at, updated_at FROM secure_items "
    "WHERE username = ? AND item_type = ? ORDER BY updated_at DESC, id DESC";
// Same ownership rule as notes: the item id and the username must both match.
constexpr std::string_view DELETE_ITEM_SQL = "DELETE FROM secure_items WHERE id = ? AND username = ?";

} // namespace

std::int64_t
upsert_secure_note(std::string_view username, std::string_view title, std::string_view encrypted_value)
{
    // Only the title is trimmed; the username is matched exactly as given.
    const std::string_view clean_title = core::trim(title);
    // No unique index backs "one note per title" (older stores may hold
    // repeats), so the lookup and the write share one transaction instead.
    return run_write([&](Connection& conn) -> std::int64_t {
        const std::string now = utc_now();
        if (const auto row = conn.query_one(FIND_NOTE_SQL, {username, clean_title})) {
            const std::int64_t id = row->integer("id");
            conn.execute(UPDATE_NOTE_SQL, {encrypted_value, now, id});
            // On update only encrypted_value and updated_at change; created_at and the stored
            // title stay.
            return id;
        }
        conn.execute(INSERT_NOTE_SQL, {username, clean_title, encrypted_value, now, now});
        return conn.last_insert_id();
    });
}

Rows list_secure_notes(std::string_view username)
{
    return run_read([&](Connection& conn) { return conn.query(LIST_NOTES_SQL, {username}); });
}

void delete_secure_note(std::int64_t note_id, std::string_view username)
{
    run_write([&](Connection& conn) { conn.execute(DELETE_NOTE_SQL, {note_id, username}); });
}

std::int64_t upsert_secure_item(std::string_view username,
                                std::string_view item_type,
                                std::string_view item_label,
                                std::string_view encrypted_value)
{
    const std::string_view clean_type = core::trim(item_type);
    const std::string_view clean_label = core::trim(item_label);
    // As with notes, the lookup and the write run in one transaction.
    return run_write([&](Connection& conn) -> std::int64_t {
        const std::string now = utc_now();
        if (const auto row = conn.query_one(FIND_ITEM_SQL, {username, clean_type, clean_label})) {
            const std::int64_t id = row->integer("id");
            conn.execute(UPDATE_ITEM_SQL, {encrypted_value, now, id});
            return id;
        }
        conn.execute(INSERT_ITEM_SQL, {username, clean_type, clean_label, encrypted_value, now, now});
        // The returned id is that of the new row, read on the same connection before commit.
        return conn.last_insert_id();
    });
}

Rows list_secure_items(std::string_view username, std::string_view item_type)
{
    // A blank or whitespace-only type lists the user's items of every type.
    const std::string_view clean_type = core::trim(item_type);
    return run_read([&](Connection& conn) {
        if (clean_type.empty()) {
            return conn.query(LIST_ITEMS_SQL, {username});
        }
        return conn.query(LIST_ITEMS_OF_TYPE_SQL, {username, clean_type});
    });
}

void delete_secure_item(std::int64_t item_id, std::string_view username)
{
    run_write([&](Connection& conn) { conn.execute(DELETE_ITEM_SQL, {item_id, username}); });
}

} // namespace store
