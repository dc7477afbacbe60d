/*
 * Builds the health check's plain-text lines from a HealthState the window filled in, and the
 * update dialogs' texts from an UpdateOffer. Version texts are compared as lists of whole numbers,
 * one per dot-separated piece, with any unreadable piece counted as 0. None of these functions
 * reads the system; each works only on its arguments.
 */
#include "desktop/ui_health.h"

#include "core/environment.h"

#include <algorithm>
#include <charconv>

namespace desktop {

namespace {

constexpr std::size_t RELEASE_NOTES_SHOWN = 8;

// Joins with ", " so the findings stay on one line: {"a", "b"} gives "a, b", and an empty list
// reads "none".
std::string joined_or_none(const std::vector<std::string>& findings)
{
    if (findings.empty()) {
        return "none";
    }
    std::string text;
    for (const std::string& finding : findings) {
        if (!text.empty()) {
            text += ", ";
        }
        text += finding;
    }
    return text;
}

std::int64_t whole_number_or_zero(std::string_view piece)
{
    const std::string_view trimmed = core::trim(piece);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // The whole trimmed piece must be a number. " 7 " gives 7 and "-3" gives -3, but "7rc", an
    // empty piece, or a number too large for 64 bits all give 0.
    if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) {
        return 0;
    }
    return value;
}

} // namespace

std::vector<std::string> health_check_lines(const HealthState& state)
{
    // These counts belong to a user, so they read 0 whenever nobody is signed in, whatever the
    // state holds.
    const std::size_t notes = state.signed_in ? state.secure_notes : 0;
    const std::size_t items = state.signed_in ? state.password_items : 0;
    return {
        "Mail: " + state.mail_diagnostics,
        "Database: " + (state.owner_email.empty() ? std::string("initialized") : state.owner_email),
        "Vault root: " + state.vault_root,
        "Watcher: " + std::string(state.watcher_running ? "running" : "stopped"),
        "Update source: " + state.update_source,
        "Secret store: " + state.secret_store,
        "Repack needed: " + std::to_string(state.repack_needed_files),
        "Session timeout: " + std::to_string(state.session_timeout_minutes) + " minute(s)",
        "Trusted devices: " + std::to_string(state.trusted_devices),
        "Extension policies: " + std::to_string(state.extension_policies),
        "Secure notes: " + std::to_string(notes),
        "Password items: " + std::to_string(items),
        "Chunk size: " + std::to_string(state.chunk_size_mb) + " MB",
        "Open/preview RAM limit: " + std::to_string(state.ram_open_mb) + " MB",
        "Native backend: " + state.native_backend,
        "Native backend version: " + state.native_backend_version,
        "Runtime risk: " + std::string(state.runtime_risk ? "yes" : "no"),
        "Reverse tools: " + joined_or_none(state.reverse_tools),
        "Debugger flags: " + joined_or_none(state.debugger_flags),
        "Config signature: " + std::string(state.config_signature_valid ? "ok" : "invalid"),
        "Version: " + state.program_version,
    };
}

std::vector<std::int64_t> parse_version(std::string_view text)
{
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // When no dot remains, dot is npos and the length npos - start exceeds what is left, so
        // substr takes the rest of the text. "1.10.2" gives {1, 10, 2}, "1..2" gives {1, 0, 2}, ""
        // gives {0} and "1." gives {1, 0}.
        numbers.push_back(whole_number_or_zero(text.substr(start, dot - start)));
        if (dot == std::string_view::npos) {
            return numbers;
        }
        start = dot + 1;
    }
}

bool version_is_newer(std::string_view candidate, std::string_view current)
{
    const std::vector<std::int64_t> a = parse_version(candidate);
    const std::vector<std::int64_t> b = parse_version(current);
    // Asks whether current sorts before candidate. "1.10" beats "1.9" because 10 > 9, "1.2.0"
    // beats "1.2" as the longer list, and equal texts give false.
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

std::string release_notes_block(const std::vector<std::string>& notes)
{
    if (notes.empty()) {
        return "- No release notes";
    }
    std::string block;
    // Stops after the eighth note without marking the rest; lines are joined by newlines, with
    // none after the last.
    for (std::size_t i = 0; i < notes.size() && i < RELEASE_NOTES_SHOWN; ++i) {
        if (!block.empty()) {
            block += "\n";
        }
        block += "- " + notes[i];
    }
    return block;
}

std::string update_offer_text(const UpdateOffer& offer)
{
    std::string text = "A newer desktop version is available.\n\n";
    text += "Current version: " + offer.current_version + "\n";
    text += "Latest version: " + offer.latest_version + "\n\n";
    text += "Manifest signature verified: " + std::string(offer.signature_verified ? "Yes" : "No") + "\n\n";
    text += "Release notes:\n" + release_notes_block(offer.release_notes) + "\n\n";
    text += "Download URL:\n" + offer.download_url + "\n\n";
    text += offer.download_refusal.empty() ? "Do you want to download the update package now?"
                                           : offer.download_refusal;
    return text;
}

std::string up_to_date_text(const UpdateOffer& offer, std::string_view up_to_date)
{
    std::string text(up_to_date);
    text += ".\n\n";
    text += "Current version: " + offer.current_version + "\n";
    text += "Manifest version: " + offer.latest_version + "\n";
    text += "Manifest signature verified: " + std::string(offer.signature_verified ? "Yes" : "No");
    return text;
}

} // namespace desktop
