/*
 * Turns gathered health, log and update data into display text. health_check_lines and
 * health_check_marks produce two parallel lists of 21 entries that must stay aligned index by
 * index. parse_log_row and log_row_matches feed the log viewer's filter, and
 * without_internal_paths shortens absolute paths in messages. parse_version turns version texts
 * into integer lists, which are compared lexicographically. The update dialogs build their text
 * from an UpdateOffer, showing at most eight release notes.
 */
#include "desktop/rules/ui_health.h"

#include "core/environment.h"
#include "core/json_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace desktop {

namespace {

// Cap on the notes in release_notes_block; further notes are dropped with no sign that some were
// left out.
constexpr std::size_t RELEASE_NOTES_SHOWN = 8;

// Joins with ", " or says "none": {"a","b"} gives "a, b".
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

// A piece that is empty, has trailing characters, is not a whole number or overflows int64 gives
// 0. from_chars takes a leading '-' but no '+', so "-1" gives -1 and "+2" gives 0. Likewise " 12 "
// gives 12 and "3rc1" gives 0.
std::int64_t whole_number_or_zero(std::string_view piece)
{
    const std::string_view trimmed = core::trim(piece);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) {
        return 0;
    }
    return value;
}

} // namespace

std::vector<std::string> health_check_lines(const HealthState& state)
{
    // Note and item counts show 0 unless someone is signed in, whatever the state holds.
    const std::size_t notes = state.signed_in ? state.secure_notes : 0;
    const std::size_t items = state.signed_in ? state.password_items : 0;
    // The order of these lines is the order of health_check_marks; adding or moving a line needs
    // the same change there, or marks attach to the wrong lines.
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

std::vector<HealthMark> health_check_marks(const HealthState& state)
{
    const auto warn_if = [](bool condition) { return condition ? HealthMark::warn : HealthMark::pass; };
    const auto fail_if = [](bool condition) { return condition ? HealthMark::fail : HealthMark::pass; };
    // The store text is trimmed and lowered before matching, so "  Unavailable (locked) " counts
    // as missing. Empty, "unknown" and "waiting" match only as the whole text, while "unavailable"
    // and "none" match anywhere in it.
    const std::string store_word = core::to_lower_ascii(core::trim(state.secret_store));
    const bool store_missing = store_word.empty() || store_word == "unknown" || store_word == "waiting" ||
                               store_word.find("unavailable") != std::string::npos ||
                               store_word.find("none") != std::string::npos;
    // One mark per line of health_check_lines in the same order; 11 of the 21 marks always pass.
    return {
        warn_if(!state.mail_ready),
        warn_if(state.owner_email.empty()),
        warn_if(state.vault_root.empty()),
        warn_if(!state.watcher_running),
        HealthMark::pass,
        warn_if(store_missing),
        warn_if(state.repack_needed_files > 0),
        HealthMark::pass,
        HealthMark::pass,
        HealthMark::pass,
        HealthMark::pass,
        HealthMark::pass,
        HealthMark::pass,
        HealthMark::pass,
        HealthMark::pass,
        HealthMark::pass,
        fail_if(state.runtime_risk),
        fail_if(!state.reverse_tools.empty()),
        fail_if(!state.debugger_flags.empty()),
        fail_if(!state.config_signature_valid),
        HealthMark::pass,
    };
}

LogRow parse_log_row(std::string_view line)
{
    LogRow row;
    core::Json object;
    // A line that does not parse, or parses to something other than an object, becomes a row whose
    // message is the whole trimmed line, with time and event left empty.
    try {
        object = core::parse_json(line);
    } catch (const std::exception&) {
        row.message = std::string(core::trim(line));
        return row;
    }
    if (!object.is_object()) {
        row.message = std::string(core::trim(line));
        return row;
    }
    // Strings are taken without their quotes; any other JSON value, such as a number or null,
    // appears in its dumped form, e.g. 42 or null.
    const auto text_of = [](const core::Json& value) {
        return value.is_string() ? value.get<std::string>() : core::dump_json(value);
    };
    std::string rest;
    // Other members are appended as name=value, separated by two spaces, in the order items()
    // yields them. {"message":"x","code":7} gives the message "x  code=7".
    for (const auto& [name, value] : object.items()) {
        if (name == "ts") {
            row.time = text_of(value);
        } else if (name == "event") {
            row.event = text_of(value);
        } else if (name == "message") {
            row.message = text_of(value);
        } else {
            rest += (rest.empty() ? "" : "  ") + name + "=" + text_of(value);
        }
    }
    if (!rest.empty()) {
        row.message += (row.message.empty() ? "" : "  ") + rest;
    }
    return row;
}

bool log_row_matches(const LogRow& row, std::string_view query)
{
    // Case folding is ASCII only, so non-ASCII letters must match exactly. The query is trimmed
    // but the fields are not.
    const std::string wanted = core::to_lower_ascii(core::trim(query));
    if (wanted.empty()) {
        return true;
    }
    for (const std::string* field : {&row.time, &row.event, &row.message}) {
        if (core::to_lower_ascii(*field).find(wanted) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string without_internal_paths(std::string_view message)
{
    // Words are runs between spaces, tabs, CRs and LFs. Leading quotes and brackets, and trailing
    // quotes, brackets and punctuation, are kept around the shortened part. Example:
    // "(/opt/app/lib/x.so)," gives "(x.so),".
    constexpr std::string_view OPENERS = "\"'([<{";
    constexpr std::string_view CLOSERS = "\"')]>},.:;";
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::string result;
    std::size_t at = 0;
    while (at < message.size()) {
        if (is_space(message[at])) {
            result += message[at++];
            continue;
        }
        std::size_t end = at;
        while (end < message.size() && !is_space(message[end])) {
            ++end;
        }
        std::string_view word = message.substr(at, end - at);
        std::size_t first = 0;
        while (first < word.size() && OPENERS.find(word[first]) != std::string_view::npos) {
            ++first;
        }
        std::size_t last = word.size();
        while (last > first && CLOSERS.find(word[last - 1]) != std::string_view::npos) {
            --last;
        }
        const std::string_view core_part = word.substr(first, last - first);
        const bool unix_path =
            core_part.size() > 1 && core_part[0] == '/' && core_part.find('/', 1) != std::string_view::npos;
        // A drive path needs a letter, a ':', a slash and at least one more character, so "C:/"
        // alone stays as written.
        const bool drive_path = core_part.size() > 3 &&
                                std::isalpha(static_cast<unsigned char>(core_part[0])) &&
                                core_part[1] == ':' && (core_part[2] == '\\' || core_part[2] == '/');
        if (unix_path || drive_path) {
            // The cut accepts either slash kind, so "C:\Build/y.dll" gives "y.dll". A path ending
            // in a slash, such as "/a/b/", leaves an empty part between its wrappers.
            const std::size_t cut = core_part.find_last_of("/\\");
            result += word.substr(0, first);
            result += core_part.substr(cut + 1);
            result += word.substr(last);
        } else {
            result += word;
        }
        at = end;
    }
    return result;
}

// A leading, trailing or doubled dot gives a 0 piece: "1..2" gives {1,0,2} and "" gives {0}. The
// list is never empty.
std::vector<std::int64_t> parse_version(std::string_view text)
{
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // When dot is npos, dot - start is still huge, and substr clamps it to the rest of the
        // text.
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
    // True only when current sorts strictly before candidate, so equal lists give false. Because
    // "1.2.0" reads as {1,2,0}, it counts as newer than "1.2" ({1,2}): trailing zeros matter.
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

std::string release_notes_block(const std::vector<std::string>& notes)
{
    if (notes.empty()) {
        return "- No release notes";
    }
    std::string block;
    // Each kept note gets the prefix "- ", and lines are joined by newlines with none after the
    // last.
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
    // An empty refusal means a download is possible and the text ends in a question; otherwise the
    // refusal replaces the question.
    text += offer.download_refusal.empty() ? "Do you want to download the update package now?"
                                           : offer.download_refusal;
    return text;
}

std::string up_to_date_text(const UpdateOffer& offer, std::string_view up_to_date)
{
    // The full stop is added here. The manifest version shown is latest_version from the same
    // offer.
    std::string text(up_to_date);
    text += ".\n\n";
    text += "Current version: " + offer.current_version + "\n";
    text += "Manifest version: " + offer.latest_version + "\n";
    text += "Manifest signature verified: " + std::string(offer.signature_verified ? "Yes" : "No");
    return text;
}

} // namespace desktop
