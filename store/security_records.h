#pragma once

#include "core/json_text.h"
#include "store/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace store {

// ---------------------------------------------------------------------------
// Wrong-password counters

/// The outcome of counting one wrong file password.
struct AccessFailure
{
    /// The resolved (absolute, symbolic links and dot segments resolved) path.
    std::string target_path;
    /// The trimmed device fingerprint; empty for the per-file counter.
    std::string device_fingerprint;
    /// The count after this failure.
    std::int64_t failed_attempts = 0;
    /// End of the lock this failure started (stored time form), or empty.
    std::string lock_until;
    /// Length of that lock in minutes; 0 when this failure started none.
    std::int64_t lock_minutes = 0;
};

/// The path as the counters key it: absolute, with symbolic links and "." and
/// ".." segments resolved, so every spelling of one file shares one counter.
/// The file need not exist.
std::string resolve_target_path(const std::filesystem::path& target_path);

/// The per-file counter row (target_path, failed_attempts, lock_until, updated_at), or nullopt.
std::optional<Row> get_file_access_attempt(const std::filesystem::path& target_path);
/// Forgets the per-file counter (called after a successful open).
void clear_file_access_attempts(const std::filesystem::path& target_path);
/// Counts one wrong password for the file. Every fifth failure starts a lock of
/// 5 minutes times (count / 5); any other failure clears the lock. The count
/// never decays; only clear_file_access_attempts resets it. One transaction.
AccessFailure record_file_access_failure(const std::filesystem::path& target_path);

/// The counter row of the file on one device (fingerprint trimmed), or nullopt.
std::optional<Row> get_device_file_access_attempt(const std::filesystem::path& target_path,
                                                  std::string_view device_fingerprint);
void clear_device_file_access_attempts(const std::filesystem::path& target_path,
                                       std::string_view device_fingerprint);
/// As record_file_access_failure, for the pair of file and trimmed fingerprint;
/// independent of the per-file counter and of other devices.
AccessFailure record_device_file_access_failure(const std::filesystem::path& target_path,
                                                std::string_view device_fingerprint);

// ---------------------------------------------------------------------------
// Trusted devices

/// Inserts the device, or for a known fingerprint replaces owner, label and
/// flag and refreshes updated_at (created_at stays).
void save_trusted_device(std::string_view username,
                         std::string_view device_fingerprint,
                         std::string_view device_label,
                         bool trusted = true);
std::optional<Row> get_trusted_device(std::string_view device_fingerprint);
/// Every device, or one owner's when `username` is not empty; most recently updated first.
Rows list_trusted_devices(std::string_view username = {});
void remove_trusted_device(std::string_view device_fingerprint);

// ---------------------------------------------------------------------------
// Secure notes and stored password items. Values arrive encrypted; the store
// never sees plaintext.

/// Replaces the value of the owner's note with this trimmed title, or inserts
/// one; returns the note's number.
std::int64_t
upsert_secure_note(std::string_view username, std::string_view title, std::string_view encrypted_value);
/// The owner's notes, most recently updated first.
Rows list_secure_notes(std::string_view username);
/// Removes the note only when number and owner both match.
void delete_secure_note(std::int64_t note_id, std::string_view username);

/// Replaces the value of the owner's item with this trimmed type and label, or
/// inserts one; returns the item's number.
std::int64_t upsert_secure_item(std::string_view username,
                                std::string_view item_type,
                                std::string_view item_label,
                                std::string_view encrypted_value);
/// The owner's items (only of the trimmed type when it is not blank), most recently updated first.
Rows list_secure_items(std::string_view username, std::string_view item_type = {});
/// Removes the item only when number and owner both match.
void delete_secure_item(std::int64_t item_id, std::string_view username);

// ---------------------------------------------------------------------------
// Per-extension algorithm rules

/// Trimmed, lower-cased, with a leading "." (a blank extension becomes ".",
/// the rule for files without extension).
std::string normalize_extension(std::string_view extension);
/// Stores the rule (algorithm trimmed and upper-cased); a blank extension is ignored.
void set_extension_policy(std::string_view extension, std::string_view algorithm);
/// Every rule, ordered by extension.
Rows list_extension_policies();
/// The algorithm forced for the extension, or empty text.
std::string get_extension_policy(std::string_view extension);
void delete_extension_policy(std::string_view extension);

// ---------------------------------------------------------------------------
// Trusted share recipients

/// Inserts, or for the owner's existing (trimmed, lower-cased) address replaces
/// the name and refreshes updated_at.
void upsert_trusted_recipient(std::string_view username,
                              std::string_view recipient_name,
                              std::string_view recipient_email);
/// The owner's recipients, most recently updated first.
Rows list_trusted_recipients(std::string_view username);
void remove_trusted_recipient(std::string_view recipient_email, std::string_view username);

// ---------------------------------------------------------------------------
// Managed identities, policy snapshots and summaries

/// Username, e-mail, role and status are trimmed and lower-cased, the display
/// name trimmed; a blank role is "operator", a blank status "active". Inserts,
/// or replaces every other field of an existing username.
/// Throws core::Error("Username is required") for a blank username.
void upsert_managed_user(std::string_view username,
                         std::string_view display_name,
                         std::string_view email,
                         std::string_view role,
                         std::string_view status = "active");
/// Every managed user, ordered by username.
Rows list_managed_users();

/// The stored form of a policy record: keys sorted, ", " and ": ", ASCII only.
std::string policy_snapshot_json(const core::Json& policy);
/// Stores a snapshot under the trimmed name ("default" when blank); returns its number.
std::int64_t create_policy_snapshot(std::string_view policy_name, const core::Json& policy);
/// The newest snapshots (id descending); `limit` is bounded to 1..100.
Rows list_policy_snapshots(int limit = 20);

/// What the management centre shows: the enterprise controls, performance
/// controls and zero-knowledge posture records, every managed user (by
/// username), every trusted device (most recently updated first) and the ten
/// newest policy snapshots.
core::Json get_management_summary();

/// The record written beside a compliance report: the settings export (no
/// secret-bearing key), every collection with its member count, whether an
/// audit signing key exists (never the key), a random snapshot id (32 hex
/// digits) and the current time.
core::Json export_metadata_snapshot();

/// A stored row as a JSON object, column by column (NULL as null).
core::Json row_to_json(const Row& row);
core::Json rows_to_json(const Rows& rows);

} // namespace store
