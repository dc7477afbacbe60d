#pragma once

// Texts of the health check and the update check that need no widget.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

/// Everything the health check shows, gathered by the window beforehand.
struct HealthState
{
    std::string mail_diagnostics;
    /// Whether the mail diagnostics passed.
    bool mail_ready = false;
    /// Empty when no owner e-mail is stored.
    std::string owner_email;
    std::string vault_root;
    bool watcher_running = false;
    std::string update_source;
    std::string secret_store = "unknown";
    std::uint64_t repack_needed_files = 0;
    std::int64_t session_timeout_minutes = 15;
    std::size_t trusted_devices = 0;
    std::size_t extension_policies = 0;
    bool signed_in = false;
    /// Counts of the primary user's notes and items; shown only while someone is signed in.
    std::size_t secure_notes = 0;
    std::size_t password_items = 0;
    std::int64_t chunk_size_mb = 8;
    std::int64_t ram_open_mb = 32;
    /// The catalogue text for the native library's state, already translated.
    std::string native_backend;
    std::string native_backend_version;
    bool runtime_risk = false;
    /// Runtime files that do not match their signed manifest: what patching and analysis tools
    /// leave behind.
    std::vector<std::string> reverse_tools;
    /// An attached tracer and injected libraries.
    std::vector<std::string> debugger_flags;
    bool config_signature_valid = false;
    std::string program_version;
};

/// The health check's lines, in display order.
std::vector<std::string> health_check_lines(const HealthState& state);

/// How a line of the health check reads at a glance.
enum class HealthMark { pass, warn, fail };

/// One mark per line of health_check_lines(), in the same order: a fail where the device is not
/// to be trusted (a runtime risk, analysis tools, a debugger, a broken settings signature), a warn
/// where a feature will not work as the owner expects (mail not ready, the watcher stopped, no
/// usable secret store, files waiting for a repack, no owner address), a pass otherwise.
std::vector<HealthMark> health_check_marks(const HealthState& state);

/// One line of the structured log as the log viewer shows it.
struct LogRow
{
    /// The line's "ts" as it was written, or empty.
    std::string time;
    /// The line's "event", or empty.
    std::string event;
    /// The line's "message", then every other member as name=value; a line that is not a JSON
    /// object is its own message.
    std::string message;
};

/// Reads one line of the structured log.
LogRow parse_log_row(std::string_view line);

/// Whether `row` holds `query` (compared without regard to ASCII case) in its time, event or
/// message; an empty query matches every row.
bool log_row_matches(const LogRow& row, std::string_view query);

/// `message` with every absolute path in it (a word starting with "/" or a drive letter and a
/// slash) shortened to its last part, so that no build or program folder reaches the owner in an
/// error. Addresses such as "https://host/path" stay whole.
std::string without_internal_paths(std::string_view message);

/// A version text as whole numbers: each "."-separated piece that reads as a whole number
/// (surrounding blanks allowed) gives that number, any other piece 0.
std::vector<std::int64_t> parse_version(std::string_view text);

/// True when `candidate` is newer than `current`: the first differing element decides, and of
/// two lists where one is a prefix of the other the shorter is older.
bool version_is_newer(std::string_view candidate, std::string_view current);

/// What the update check read from a manifest.
struct UpdateOffer
{
    std::string current_version;
    std::string latest_version;
    bool signature_verified = false;
    std::vector<std::string> release_notes;
    /// "Not configured" when the manifest names none.
    std::string download_url;
    /// Why a package cannot be downloaded even when the owner agrees; empty when it can.
    std::string download_refusal;
};

/// "- note" lines of the first 8 notes, or "- No release notes".
std::string release_notes_block(const std::vector<std::string>& notes);

/// The question asked when a newer version is offered.
std::string update_offer_text(const UpdateOffer& offer);

/// The information shown when the running version is current; `up_to_date` is the translated
/// sentence without its full stop.
std::string up_to_date_text(const UpdateOffer& offer, std::string_view up_to_date);

} // namespace desktop
