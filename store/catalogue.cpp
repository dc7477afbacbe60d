/*
 * Implements the vault list, the version history, tags and collections as fixed SQL statements,
 * each run inside a run_write or run_read call. The readers turn result rows into plain structs by
 * column name, so each SELECT list must name every column its reader asks for. The writers stamp
 * times with utc_now inside the write. trim_file_versions lists and deletes within one run_write,
 * and set_file_tags clears and reinserts within one. assign_file_to_collection instead makes two
 * separate writes through create_collection.
 */
#include "store/catalogue.h"

#include "core/environment.h"
#include "core/errors.h"
#include "store/db.h"

#include <set>

namespace store {

namespace {

// On a path already present only the label and updated_at change, so created_at keeps its first
// value; a new row gets the same time in both columns.
constexpr std::string_view UPSERT_TRACKED_SQL =
    "INSERT INTO tracked_files (target_path, display_label, created_at, updated_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(target_path) DO UPDATE SET display_label = excluded.display_label, "
    "updated_at = excluded.updated_at";
constexpr std::string_view DELETE_TRACKED_SQL = "DELETE FROM tracked_files WHERE target_path = ?";
// Rows with the same updated_at fall back to path order, so the listing order is fixed.
constexpr std::string_view LIST_TRACKED_SQL =
    "SELECT target_path, display_label, created_at, updated_at FROM tracked_files "
    "ORDER BY updated_at DESC, target_path";

constexpr std::string_view INSERT_VERSION_SQL =
    "INSERT INTO file_versions (username, target_path, version_path, size_bytes, created_at) "
    "VALUES (?, ?, ?, ?, ?)";
// Newest first by id; trim_file_versions counts its kept rows from the top of this order.
constexpr std::string_view LIST_VERSIONS_SQL =
    "SELECT id, username, target_path, version_path, size_bytes, created_at FROM file_versions "
    "WHERE target_path = ? ORDER BY id DESC LIMIT ?";
constexpr std::string_view DELETE_VERSIONS_SQL = "DELETE FROM file_versions WHERE target_path = ?";
constexpr std::string_view DELETE_VERSION_SQL = "DELETE FROM file_versions WHERE id = ?";

constexpr std::string_view DELETE_TAGS_SQL = "DELETE FROM file_tags WHERE target_path = ?";
constexpr std::string_view INSERT_TAG_SQL =
    "INSERT INTO file_tags (target_path, tag_name, created_at) VALUES (?, ?, ?)";
constexpr std::string_view LIST_TAGS_SQL =
    "SELECT tag_name FROM file_tags WHERE target_path = ? ORDER BY tag_name";
// No ESCAPE clause is given, so "%" and "_" inside the caller's query stay wildcards.
constexpr std::string_view SEARCH_TAGS_SQL =
    "SELECT target_path, tag_name FROM file_tags WHERE tag_name LIKE ? ORDER BY target_path, tag_name "
    "LIMIT ?";

// A duplicate name inserts nothing, so create_collection looks the id up by name afterwards
// instead of taking the inserted row's id.
constexpr std::string_view INSERT_COLLECTION_SQL =
    "INSERT INTO collections (collection_name, created_at) VALUES (?, ?) "
    "ON CONFLICT(collection_name) DO NOTHING";
constexpr std::string_view SELECT_COLLECTION_ID_SQL = "SELECT id FROM collections WHERE collection_name = ?";
// The LEFT JOIN keeps collections without members, and COUNT over collection_items.id skips the
// NULL side, so an empty collection reports 0, not 1.
constexpr std::string_view LIST_COLLECTIONS_SQL =
    "SELECT collections.id AS id, collections.collection_name AS collection_name, "
    "collections.created_at AS created_at, "
    "COUNT(collection_items.id) AS item_count FROM collections "
    "LEFT JOIN collection_items ON collection_items.collection_id = collections.id "
    "GROUP BY collections.id ORDER BY collections.collection_name";
// Adding a path that is already a member is ignored, so assigning it twice leaves one row.
constexpr std::string_view INSERT_COLLECTION_ITEM_SQL =
    "INSERT INTO collection_items (collection_id, target_path, created_at) VALUES (?, ?, ?) "
    "ON CONFLICT(collection_id, target_path) DO NOTHING";
constexpr std::string_view FILE_COLLECTIONS_SQL =
    "SELECT collections.collection_name AS collection_name FROM collections "
    "JOIN collection_items ON collection_items.collection_id = collections.id "
    "WHERE collection_items.target_path = ? ORDER BY collections.collection_name";

// Reads all six columns of LIST_VERSIONS_SQL; a row from another query would lack some of them.
FileVersion version_from_row(const Row& row)
{
    FileVersion version;
    version.id = row.integer("id");
    version.username = row.text("username");
    version.target_path = row.text("target_path");
    version.version_path = row.text("version_path");
    version.size_bytes = row.integer("size_bytes");
    version.created_at = row.text("created_at");
    return version;
}

} // namespace

void upsert_tracked_file(std::string_view target_path, std::string_view display_label)
{
    run_write([&](Connection& conn) {
        // One timestamp, taken inside the write, serves as both created_at and updated_at.
        const std::string now = utc_now();
        conn.execute(UPSERT_TRACKED_SQL, {target_path, display_label, now, now});
    });
}

void remove_tracked_file(std::string_view target_path)
{
    run_write([&](Connection& conn) { conn.execute(DELETE_TRACKED_SQL, {target_path}); });
}

std::vector<TrackedFile> list_tracked_files()
{
    const Rows rows = run_read([](Connection& conn) { return conn.query(LIST_TRACKED_SQL); });
    std::vector<TrackedFile> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
        // Brace initialisation follows TrackedFile's member order: path, label, created_at,
        // updated_at.
        out.push_back({row.text("target_path"),
                       row.text("display_label"),
                       row.text("created_at"),
                       row.text("updated_at")});
    }
    return out;
}

void add_file_version(std::string_view username,
                      std::string_view target_path,
                      std::string_view version_path,
                      std::int64_t size_bytes)
{
    run_write([&](Connection& conn) {
        conn.execute(INSERT_VERSION_SQL, {username, target_path, version_path, size_bytes, utc_now()});
    });
}

std::vector<FileVersion> list_file_versions(std::string_view target_path, int limit)
{
    // SQLite reads a negative LIMIT as no limit at all.
    const Rows rows = run_read([&](Connection& conn) {
        return conn.query(LIST_VERSIONS_SQL, {target_path, limit});
    });
    std::vector<FileVersion> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
        out.push_back(version_from_row(row));
    }
    return out;
}

void delete_file_versions(std::string_view target_path)
{
    run_write([&](Connection& conn) { conn.execute(DELETE_VERSIONS_SQL, {target_path}); });
}

std::vector<FileVersion> trim_file_versions(std::string_view target_path, std::int64_t keep)
{
    // The policy value reaching here is not bounded from below; a negative
    // bound means nothing sensible, and deleting a user's versions on a
    // nonsensical number is the one answer that cannot be undone.
    if (keep < 0) {
        return {};
    }
    return run_write([&](Connection& conn) {
        // A limit of -1 lists every version, newest first. Example: five versions and keep = 2
        // give i = 2, 3, 4, deleting the three oldest and returning them newest first.
        const Rows rows = conn.query(LIST_VERSIONS_SQL, {target_path, -1});
        std::vector<FileVersion> stale;
        // When keep is at least the row count the loop never runs and an empty list is returned.
        for (std::size_t i = static_cast<std::size_t>(keep); i < rows.size(); ++i) {
            FileVersion version;
            version.id = rows[i].integer("id");
            version.version_path = rows[i].text("version_path");
            // Each delete runs on the same connection as the listing, within this one run_write
            // call.
            conn.execute(DELETE_VERSION_SQL, {version.id});
            stale.push_back(std::move(version));
        }
        return stale;
    });
}

void set_file_tags(std::string_view target_path, const std::vector<std::string>& tags)
{
    // std::set orders UTF-8 bytewise, which is code-point order.
    std::set<std::string> normalised;
    // Example: {" Work", "work ", "", "Draft"} becomes {"draft", "work"}; the blank item is
    // dropped and the two spellings of work collapse into one.
    for (const std::string& tag : tags) {
        const std::string_view trimmed = core::trim(tag);
        if (!trimmed.empty()) {
            normalised.insert(core::to_lower_ascii(trimmed));
        }
    }
    run_write([&](Connection& conn) {
        // The old tags are cleared before the new set is inserted, so an empty set leaves the path
        // with no tags.
        conn.execute(DELETE_TAGS_SQL, {target_path});
        const std::string now = utc_now();
        for (const std::string& tag : normalised) {
            conn.execute(INSERT_TAG_SQL, {target_path, tag, now});
        }
    });
}

std::vector<std::string> list_file_tags(std::string_view target_path)
{
    const Rows rows = run_read([&](Connection& conn) { return conn.query(LIST_TAGS_SQL, {target_path}); });
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
        out.push_back(row.text("tag_name"));
    }
    return out;
}

std::vector<TagMatch> search_tags(std::string_view query, int limit)
{
    // Example: the query " Tax " becomes the pattern "%tax%". An empty query becomes "%%", which
    // matches every tag.
    const std::string pattern = "%" + core::to_lower_ascii(core::trim(query)) + "%";
    const Rows rows = run_read([&](Connection& conn) {
        return conn.query(SEARCH_TAGS_SQL, {pattern, limit});
    });
    std::vector<TagMatch> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
        out.push_back({row.text("target_path"), row.text("tag_name")});
    }
    return out;
}

std::int64_t create_collection(std::string_view name)
{
    const std::string trimmed(core::trim(name));
    if (trimmed.empty()) {
        // A blank name is rejected before any write is opened.
        throw core::Error(std::string(COLLECTION_NAME_REQUIRED));
    }
    return run_write([&](Connection& conn) {
        // The insert and the lookup run in the same write, so the id read belongs to the row just
        // inserted or to the one that already existed.
        conn.execute(INSERT_COLLECTION_SQL, {trimmed, utc_now()});
        const auto row = conn.query_one(SELECT_COLLECTION_ID_SQL, {trimmed});
        if (!row) {
            throw Error("Collection " + trimmed + " vanished while it was created");
        }
        return row->integer("id");
    });
}

std::vector<Collection> list_collections()
{
    const Rows rows = run_read([](Connection& conn) { return conn.query(LIST_COLLECTIONS_SQL); });
    std::vector<Collection> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
        // Brace initialisation follows Collection's member order: id, name, created_at,
        // item_count.
        out.push_back({row.integer("id"),
                       row.text("collection_name"),
                       row.text("created_at"),
                       row.integer("item_count")});
    }
    return out;
}

void assign_file_to_collection(std::string_view collection_name, std::string_view target_path)
{
    // Uses create_collection for the trimming, the blank-name error and the id lookup, so a blank
    // name throws before any membership is written.
    const std::int64_t collection_id = create_collection(collection_name);
    run_write([&](Connection& conn) {
        conn.execute(INSERT_COLLECTION_ITEM_SQL, {collection_id, target_path, utc_now()});
    });
}

std::vector<std::string> get_file_collections(std::string_view target_path)
{
    const Rows rows =
        run_read([&](Connection& conn) { return conn.query(FILE_COLLECTIONS_SQL, {target_path}); });
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
        out.push_back(row.text("collection_name"));
    }
    return out;
}

} // namespace store
