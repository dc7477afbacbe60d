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
