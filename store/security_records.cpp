/*
 * Keeps three kinds of security records in the database: trusted devices keyed by fingerprint,
 * per-extension algorithm rules, and each owner's trusted share recipients. It also turns stored
 * rows into JSON. Every function runs one statement through run_write or run_read, binding its
 * arguments in placeholder order. Writes stamp both timestamps with one utc_now value, and the
 * update path of each upsert replaces only updated_at, so created_at keeps the first insert's
 * time. Extensions and recipient addresses are normalized the same way on write, lookup and
 * delete, so differently spelled input reaches the same row.
 */
#include "store/security_records.h"

#include "core/encoding.h"
#include "core/environment.h"
#include "store/db.h"

#include <type_traits>

namespace store {

namespace {

// The conflict target is the fingerprint alone, so saving a known fingerprint under another
// username moves that device to the new owner instead of adding a second row.
constexpr std::string_view UPSERT_DEVICE_SQL =
    "INSERT INTO trusted_devices (username, device_fingerprint, device_label, trusted, created_at, "
    "updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(device_fingerprint) DO UPDATE SET username = excluded.username, "
    "device_label = excluded.device_label, trusted = excluded.trusted, updated_at = excluded.updated_at";
constexpr std::string_view SELECT_DEVICE_SQL =
    "SELECT id, username, device_fingerprint, device_label, trusted, created_at, updated_at "
    "FROM trusted_devices WHERE device_fingerprint = ?";
// Rows with equal updated_at fall back to id descending, so the newer insert comes first and the
// order is the same on every call.
constexpr std::string_view LIST_DEVICES_SQL =
    "SELECT id, username, device_fingerprint, device_label, trusted, created_at, updated_at "
    "FROM trusted_devices ORDER BY updated_at DESC, id DESC";
constexpr std::string_view LIST_USER_DEVICES_SQL =
    "SELECT id, username, device_fingerprint, device_label, trusted, created_at, updated_at "
    "FROM trusted_devices WHERE username = ? ORDER BY updated_at DESC, id DESC";
constexpr std::string_view DELETE_DEVICE_SQL = "DELETE FROM trusted_devices WHERE device_fingerprint = ?";

constexpr std::string_view UPSERT_EXTENSION_SQL =
    "INSERT INTO extension_policies (extension_name, forced_algorithm, created_at, updated_at) VALUES (?, ?, "
    "?, ?) "
    "ON CONFLICT(extension_name) DO UPDATE SET forced_algorithm = excluded.forced_algorithm, "
    "updated_at = excluded.updated_at";
constexpr std::string_view LIST_EXTENSIONS_SQL =
    "SELECT id, extension_name, forced_algorithm, created_at, updated_at FROM extension_policies "
    "ORDER BY extension_name";
constexpr std::string_view SELECT_EXTENSION_SQL =
    "SELECT forced_algorithm FROM extension_policies WHERE extension_name = ?";
constexpr std::string_view DELETE_EXTENSION_SQL = "DELETE FROM extension_policies WHERE extension_name = ?";

// Uniqueness is per owner and address: two owners may each trust the same address, and adding an
// address again only renames it.
constexpr std::string_view UPSERT_RECIPIENT_SQL =
    "INSERT INTO trusted_recipients (username, recipient_name, recipient_email, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(username, recipient_email) DO UPDATE SET recipient_name = excluded.recipient_name, "
    "updated_at = excluded.updated_at";
constexpr std::string_view LIST_RECIPIENTS_SQL =
    "SELECT id, username, recipient_name, recipient_email, created_at, updated_at FROM trusted_recipients "
    "WHERE username = ? ORDER BY updated_at DESC, id DESC";
constexpr std::string_view DELETE_RECIPIENT_SQL =
    "DELETE FROM trusted_recipients WHERE username = ? AND recipient_email = ?";

} // namespace

// --- trusted devices --------------------------------------------------------

void save_trusted_device(std::string_view username,
                         std::string_view device_fingerprint,
                         std::string_view device_label,
                         bool trusted)
{
    run_write([&](Connection& conn) {
        // Taken once so a new row's created_at and updated_at are identical.
        const std::string now = utc_now();
        conn.execute(UPSERT_DEVICE_SQL, {username, device_fingerprint, device_label, trusted, now, now});
    });
}

std::optional<Row> get_trusted_device(std::string_view device_fingerprint)
{
    return run_read(
        [&](Connection& conn) { return conn.query_one(SELECT_DEVICE_SQL, {device_fingerprint}); });
}

Rows list_trusted_devices(std::string_view username)
{
    return run_read([&](Connection& conn) {
        // An empty username means every owner, not a lookup for a blank owner name.
        if (username.empty()) {
            return conn.query(LIST_DEVICES_SQL);
        }
        return conn.query(LIST_USER_DEVICES_SQL, {username});
    });
}

void remove_trusted_device(std::string_view device_fingerprint)
{
    run_write([&](Connection& conn) { conn.execute(DELETE_DEVICE_SQL, {device_fingerprint}); });
}

// --- extension policies -----------------------------------------------------

std::string normalize_extension(std::string_view extension)
{
    // Example: '  PDF ' becomes 'pdf' and then '.pdf'; '.Txt' keeps its dot and becomes '.txt';
    // blank input becomes '.'.
    std::string clean = core::to_lower_ascii(core::trim(extension));
    if (clean.empty() || clean.front() != '.') {
        clean.insert(clean.begin(), '.');
    }
    return clean;
}

void set_extension_policy(std::string_view extension, std::string_view algorithm)
{
    // Checked on the raw text because normalize_extension would turn a blank into '.', which would
    // store a rule for files without extension.
    if (core::trim(extension).empty()) {
        return;
    }
    const std::string name = normalize_extension(extension);
    const std::string forced = core::to_upper_ascii(core::trim(algorithm));
    run_write([&](Connection& conn) {
        const std::string now = utc_now();
        conn.execute(UPSERT_EXTENSION_SQL, {name, forced, now, now});
    });
}

Rows list_extension_policies()
{
    return run_read([](Connection& conn) { return conn.query(LIST_EXTENSIONS_SQL); });
}

std::string get_extension_policy(std::string_view extension)
{
    // Normalized like the writer, so 'PDF' finds the rule stored for '.pdf'; a blank extension
    // looks up '.', although the writer refuses blanks.
    const std::string name = normalize_extension(extension);
    return run_read([&](Connection& conn) {
        const auto row = conn.query_one(SELECT_EXTENSION_SQL, {name});
        // A missing rule and a rule stored with a blank algorithm both yield empty text.
        return row ? row->text("forced_algorithm") : std::string();
    });
}

void delete_extension_policy(std::string_view extension)
{
    const std::string name = normalize_extension(extension);
    run_write([&](Connection& conn) { conn.execute(DELETE_EXTENSION_SQL, {name}); });
}

// --- trusted recipients -----------------------------------------------------

void upsert_trusted_recipient(std::string_view username,
                              std::string_view recipient_name,
                              std::string_view recipient_email)
{
    const std::string_view name = core::trim(recipient_name);
    // The username is bound as given; only the name and the address are cleaned.
    const std::string email = core::to_lower_ascii(core::trim(recipient_email));
    run_write([&](Connection& conn) {
        const std::string now = utc_now();
        conn.execute(UPSERT_RECIPIENT_SQL, {username, name, email, now, now});
    });
}

Rows list_trusted_recipients(std::string_view username)
{
    return run_read([&](Connection& conn) { return conn.query(LIST_RECIPIENTS_SQL, {username}); });
}

void remove_trusted_recipient(std::string_view recipient_email, std::string_view username)
{
    // The same normalization as the upsert, so a differently cased address still removes the
    // stored row; the binding order follows the statement, username first.
    const std::string email = core::to_lower_ascii(core::trim(recipient_email));
    run_write([&](Connection& conn) { conn.execute(DELETE_RECIPIENT_SQL, {username, email}); });
}

// --- rows as JSON -----------------------------------------------------------

core::Json row_to_json(const Row& row)
{
    core::Json out = core::Json::object();
    // std::visit picks the branch by the value's alternative type at compile time, and the column
    // name at the same index becomes the key.
    for (std::size_t i = 0; i < row.size(); ++i) {
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                core::Json& slot = out[row.columns()[i]];
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    slot = nullptr;
                } else if constexpr (std::is_same_v<T, Blob>) {
                    // No record kept here holds binary data; hex keeps a stray blob readable.
                    slot = core::to_hex(value);
                } else {
                    slot = value;
                }
            },
            row.at(i));
    }
    return out;
}

core::Json rows_to_json(const Rows& rows)
{
    // An empty Rows gives an empty array rather than null.
    core::Json out = core::Json::array();
    for (const auto& row : rows) {
        out.push_back(row_to_json(row));
    }
    return out;
}

} // namespace store
