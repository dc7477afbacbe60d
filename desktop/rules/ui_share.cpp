/*
 * Builds the share-package texts and checks that need no widget: the form check, the metadata
 * record and read-me of a new package, the package list, revocation, and the viewer's judgement of
 * a received package. share_metadata_json builds a new record, and share_metadata_text writes a
 * record changed by toggle_share_revocation, both through one layout. check_share_metadata reads
 * the record back on the receiving side. It relies on parse_share_time accepting only the form
 * share_time_text writes, and it throws core::Error for anything it will not open.
 */
#include "desktop/rules/ui_share.h"

#include "core/environment.h"
#include "core/errors.h"
#include "desktop/rules/ui_open.h"
#include "desktop/text/catalogue.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>

namespace desktop {

namespace {

// Expiry days the form accepts; parse_share_expiry_days applies these bounds only after the sign
// and digit checks have passed.
constexpr int MIN_EXPIRY_DAYS = 1;
constexpr int MAX_EXPIRY_DAYS = 365;
// Turns expiry days into seconds for the viewer's deadline: 7 days give 604800 seconds.
constexpr std::int64_t SECONDS_PER_DAY = 86400;
// Goes before the extension of a viewer copy's name, and replaces the package suffix in the
// fallback name.
constexpr std::string_view PREVIEW_INFIX = ".preview";
// The clock counts nanoseconds in 64 bits, so a time outside these years would overflow it. A
// package's maker chooses these texts, so the range is a check, not an assumption.
constexpr int MIN_YEAR = 1678;
constexpr int MAX_YEAR = 2261;

// Built once on first use and shared by new and rewritten metadata files, so a revocation rewrite
// keeps the layout of the file it replaces.
const core::JsonStyle& package_style()
{
    static const core::JsonStyle style{",", ": ", false, 2, true};
    return style;
}

// Reads a field made only of ASCII digits into value. The digit check comes first because
// from_chars would also accept a leading minus. A value too large for int makes from_chars report
// out of range, and the function returns false, as it does for an empty field.
bool parse_digits(std::string_view text, int& value)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// A string member of record, or an empty string when the key is absent or holds another JSON type,
// so a number or null in a text member reads as missing.
std::string text_member(const core::Json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every failed metadata check ends here, so malformed, out-of-range and truly passed expiries all
// show the same message. It is marked noreturn, so each caller can carry on as if the check had
// passed.
[[noreturn]] void fail_expired()
{
    throw core::Error(std::string(SHARE_EXPIRED_MESSAGE));
}

} // namespace

std::string_view share_intro_copy()
{
    return "Create a password-protected recipient package with an expiry hint and delivery note.";
}

std::string_view share_opening_instructions(bool recipient_bound)
{
    if (recipient_bound) {
        return "Open this package with Tarnwick and use both the recipient email and the share password "
               "provided by the sender.\n\n";
    }
    return "Open this package with Tarnwick and use the share password provided by the sender.\n\n";
}

// Cuts at the last dot, so "vault.tar.gz" gives "vault.tar". A name with no dot, or whose last dot
// is its first character such as ".env", is kept whole rather than reduced to nothing.
std::string share_package_stem(std::string_view vault_file_name)
{
    const std::size_t dot = vault_file_name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::string(vault_file_name);
    }
    return std::string(vault_file_name.substr(0, dot));
}

std::string mask_recipient_email(std::string_view email)
{
    const std::size_t at = email.find('@');
    if (at == std::string_view::npos || email.size() < 3) {
        return {};
    }
    return std::string(email.substr(0, 2)) + "***@" + std::string(email.substr(at + 1));
}

// The fraction of a second is floored away before conversion, and gmtime_r formats in UTC, so
// sender and viewer read the same text whatever their time zones. The 32-byte buffer holds the
// 19-character form; strftime returns 0 when its result does not fit, which would give an empty
// text.
std::string share_time_text(core::Clock::time_point when)
{
    const std::time_t seconds = core::Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[32];
    const std::size_t size = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
    return std::string(buffer, size);
}

// Accepts exactly the form share_time_text writes: 19 characters with separators at offsets 4, 7,
// 10, 13 and 16, and each number all digits. Anything else, including a trailing zone mark or a
// fraction, gives nullopt.
std::optional<core::Clock::time_point> parse_share_time(std::string_view text)
{
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!parse_digits(text.substr(0, 4), year) || !parse_digits(text.substr(5, 2), month) ||
        !parse_digits(text.substr(8, 2), day) || !parse_digits(text.substr(11, 2), hour) ||
        !parse_digits(text.substr(14, 2), minute) || !parse_digits(text.substr(17, 2), second)) {
        return std::nullopt;
    }
    // Built before the range check so that ok() can reject days a month lacks, such as day 31 of
    // month 4, or day 29 of month 2 outside leap years.
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Second 60 is refused. The year window keeps sys_days plus the time of day inside the clock's
    // range.
    if (year < MIN_YEAR || year > MAX_YEAR || !date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

// Trims the text, then strips one sign so a signed number is judged as a number: "-3" reaches the
// range error, while "3d" or a lone "+" gets the not-a-whole-number error, which quotes the
// trimmed value.
int parse_share_expiry_days(std::string_view text)
{
    const std::string_view value = core::trim(text);
    if (value.empty()) {
        return DEFAULT_SHARE_EXPIRY_DAYS;
    }
    std::string_view digits = value;
    const bool negative = digits.front() == '-';
    if (negative || digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw core::Error("Expiry days must be a whole number, not \"" + std::string(value) + "\".");
    }
    int days = 0;
    // A whole number too large to hold is simply out of range.
    if (!parse_digits(digits, days) || negative || days < MIN_EXPIRY_DAYS || days > MAX_EXPIRY_DAYS) {
        // Negative values and values too large for int also land here, so the owner sees the range
        // message rather than a parse message: "400" and "-1" both fail here, while "+30" returns
        // 30.
        throw core::Error(tr_text("expiry_range"));
    }
    return days;
}

// Checks in this order: length, exactly one "@" not at the start, a local part free of blanks,
// controls and , ; < >, then each domain label. Labels allow only lower-case ASCII letters, so an
// address that was not lower-cased first fails. Bytes from 0x80 up pass, so UTF-8 domain names are
// accepted.
bool is_valid_recipient_email(std::string_view email)
{
    constexpr std::size_t MAX_EMAIL_LENGTH = 254;
    if (email.empty() || email.size() > MAX_EMAIL_LENGTH) {
        return false;
    }
    const std::size_t at = email.find('@');
    if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view local = email.substr(0, at);
    if (std::any_of(local.begin(), local.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7f || c == ',' || c == ';' || c == '<' || c == '>';
        })) {
        return false;
    }
    std::string_view domain = email.substr(at + 1);
    int labels = 0;
    // Walks the domain one label at a time; substr(0, npos) takes the rest as the last label.
    // "x.org" gives two labels and passes, "localhost" gives one and fails, and "x..org" or a
    // trailing dot yields an empty label and fails.
    while (true) {
        const std::size_t dot = domain.find('.');
        const std::string_view label = domain.substr(0, dot);
        if (label.empty() || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       static_cast<unsigned char>(c) >= 0x80;
            })) {
            return false;
        }
        ++labels;
        if (dot == std::string_view::npos) {
            break;
        }
        domain.remove_prefix(dot + 1);
    }
    return labels >= 2;
}

// Returns the first fault in a fixed order (password, expiry, e-mail, folder), so an owner with
// several faults sees them one at a time.
std::string share_form_error(std::string_view share_password,
                             std::string_view expiry_days,
                             std::string_view recipient_email,
                             std::string_view save_folder)
{
    if (core::trim(share_password).empty()) {
        return tr_text("share_password_required");
    }
    try {
        // Called only for its throw: the error text from parse_share_expiry_days, whether
        // not-a-number or out-of-range, becomes the form message.
        static_cast<void>(parse_share_expiry_days(expiry_days));
    } catch (const core::Error& error) {
        return error.what();
    }
    const std::string email = core::to_lower_ascii(core::trim(recipient_email));
    if (!email.empty() && !is_valid_recipient_email(email)) {
        return tr_format("recipient_email_invalid", {{"email", email}});
    }
    if (core::trim(save_folder).empty()) {
        return tr_text("share_folder_required");
    }
    return {};
}

// Every new package starts with revoked and account_bound false; toggle_share_revocation later
// flips revoked in the parsed record.
std::string share_metadata_json(const ShareMetadataFields& fields)
{
    core::Json record = core::Json::object();
    record["source_name"] = fields.source_name;
    record["created_at"] = fields.created_at;
    record["expires_in_days"] = fields.expires_in_days;
    record["recipient_name"] = fields.recipient_name;
    record["recipient_email_masked"] = fields.recipient_email_masked;
    record["recipient_email_hash"] = fields.recipient_email_hash;
    record["recipient_binding"] = fields.recipient_binding;
    record["delivery_note"] = fields.delivery_note;
    record["revoked"] = false;
    record["account_bound"] = false;
    return share_metadata_text(record);
}

std::string share_metadata_text(const core::Json& metadata)
{
    return core::dump_json(metadata, package_style());
}

// Nothing follows the note, so the read-me ends with the sender's text or "No note provided." and
// has no final newline.
std::string share_readme_text(std::string_view package_name,
                              std::string_view vault_file_name,
                              std::string_view recipient_name,
                              std::string_view masked_email,
                              int expiry_days,
                              bool recipient_bound,
                              std::string_view note)
{
    std::string text = "Tarnwick recipient package\n\n";
    text += "Package: " + std::string(package_name) + "\n";
    text += "Original file: " + std::string(vault_file_name) + "\n";
    text += "Recipient: " + std::string(recipient_name.empty() ? "Not specified" : recipient_name) + "\n";
    text += "Recipient email: " + std::string(masked_email.empty() ? "Not specified" : masked_email) + "\n";
    text += "Expiry hint: " + std::to_string(expiry_days) + " day(s)\n\n";
    text += share_opening_instructions(recipient_bound);
    text += "Message from sender:\n";
    text += note.empty() ? std::string("No note provided.") : std::string(note);
    return text;
}

// Only core::Error from parsing is swallowed. Valid JSON that is not an object, such as an array
// or a string, also yields the empty object, so callers can look up members without type checks.
core::Json parse_share_metadata_or_empty(std::string_view text)
{
    try {
        core::Json record = core::parse_json(text);
        if (record.is_object()) {
            return record;
        }
    } catch (const core::Error&) {
    }
    return core::Json::object();
}

// expires_in_days shows only when it is a JSON integer; 0 shows as "0d" although the viewer reads
// 0 as no expiry. A revoked member that is not a JSON boolean shows False.
std::string share_package_list_line(std::string_view package_name, const core::Json& metadata)
{
    const auto revoked = metadata.find("revoked");
    const bool is_revoked = revoked != metadata.end() && revoked->is_boolean() && revoked->get<bool>();
    std::string days = "-";
    const auto expires = metadata.find("expires_in_days");
    if (expires != metadata.end() && expires->is_number_integer()) {
        days = std::to_string(expires->get<std::int64_t>());
    }
    std::string recipient = text_member(metadata, "recipient_email_masked");
    if (recipient.empty()) {
        recipient = "-";
    }
    return std::string(package_name) + " | revoked=" + (is_revoked ? "True" : "False") +
           " | expires=" + days + "d | recipient=" + recipient;
}

// Sorts pointers into packages rather than copies, so no metadata record is duplicated. Names are
// compared byte by byte, which puts upper-case letters before lower-case ones. std::sort is not
// stable, so equal names may appear in either order.
std::string share_package_list_text(const std::vector<std::pair<std::string, core::Json>>& packages)
{
    if (packages.empty()) {
        return std::string(NO_SHARE_PACKAGES_TEXT);
    }
    std::vector<const std::pair<std::string, core::Json>*> sorted;
    for (const auto& package : packages) {
        sorted.push_back(&package);
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string text;
    for (const auto* package : sorted) {
        if (!text.empty()) {
            text += "\n";
        }
        text += share_package_list_line(package->first, package->second);
    }
    return text;
}

// Takes the record by value and returns the changed copy; members other than revoked and
// revoked_at stay as they were. A missing or non-boolean revoked counts as not revoked, so the
// first toggle revokes. Restoring leaves revoked_at as an empty string rather than removing it.
core::Json toggle_share_revocation(core::Json metadata, core::Clock::time_point now)
{
    if (!metadata.is_object()) {
        metadata = core::Json::object();
    }
    const auto revoked = metadata.find("revoked");
    const bool was_revoked = revoked != metadata.end() && revoked->is_boolean() && revoked->get<bool>();
    metadata["revoked"] = !was_revoked;
    metadata["revoked_at"] = was_revoked ? std::string() : share_time_text(now);
    return metadata;
}

// Order matters. A parse failure or a non-object gives the expired message. revoked is then
// checked before any date, so a revoked package reports revoked even when its dates are broken.
// The binding and fingerprint are read only once the expiry has passed.
ShareViewerCheck check_share_metadata(const std::optional<std::string>& text, core::Clock::time_point now)
{
    ShareViewerCheck check;
    // With no metadata file, the default check (unbound, no fingerprint) is returned without
    // error.
    if (!text) {
        return check;
    }
    check.has_metadata = true;
    core::Json record;
    try {
        record = core::parse_json(*text);
    } catch (const core::Error&) {
        fail_expired();
    }
    if (!record.is_object()) {
        fail_expired();
    }
    const auto revoked = record.find("revoked");
    if (revoked != record.end() && revoked->is_boolean() && revoked->get<bool>()) {
        throw core::Error(std::string(SHARE_REVOKED_MESSAGE));
    }
    const auto created_member = record.find("created_at");
    const auto days_member = record.find("expires_in_days");
    if (created_member == record.end() || !created_member->is_string() || days_member == record.end() ||
        !days_member->is_number_integer()) {
        fail_expired();
    }
    const std::optional<core::Clock::time_point> created =
        parse_share_time(created_member->get<std::string>());
    if (!created) {
        fail_expired();
    }
    // An unsigned value above the signed range reads as negative here, which fails below too.
    const std::int64_t days = days_member->is_number_unsigned() &&
                                      days_member->get<std::uint64_t>() >
                                          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                  ? -1
                                  : days_member->get<std::int64_t>();
    // A negative day count, or an oversized one mapped to -1 above, fails here instead of giving a
    // deadline in the past or a wrapped value.
    if (days < 0) {
        fail_expired();
    }
    // A day count of zero skips the deadline entirely.
    if (days > 0) {
        const std::int64_t created_seconds =
            std::chrono::duration_cast<std::chrono::seconds>(created->time_since_epoch()).count();
        std::int64_t span = 0;
        std::int64_t deadline = 0;
        // Computes created + days × 86400 in checked 64-bit arithmetic. It also refuses a deadline
        // beyond the largest the clock can hold, because building the time point below would
        // otherwise overflow. For example, 7 days add 604800 seconds to the creation time.
        if (__builtin_mul_overflow(days, SECONDS_PER_DAY, &span) ||
            __builtin_add_overflow(created_seconds, span, &deadline) ||
            deadline >
                std::chrono::duration_cast<std::chrono::seconds>(core::Clock::duration::max()).count()) {
            fail_expired();
        }
        // The test is strictly after, so at the deadline second itself the package still opens.
        if (now > core::Clock::time_point(std::chrono::seconds(deadline))) {
            fail_expired();
        }
    }
    const auto binding = record.find("recipient_binding");
    // Only a JSON true binds; a missing or non-boolean member leaves the package unbound.
    check.recipient_bound = binding != record.end() && binding->is_boolean() && binding->get<bool>();
    check.recipient_hash = text_member(record, "recipient_email_hash");
    return check;
}

// The fallback replaces each package suffix. The next search starts just past the inserted text,
// so what was just written is skipped: "a.svshare" becomes "a.preview".
std::string share_view_copy_name(std::string_view stored_name, std::string_view package_file_name)
{
    std::string fallback(package_file_name);
    for (std::size_t at = fallback.find(SHARE_PACKAGE_SUFFIX); at != std::string::npos;
         at = fallback.find(SHARE_PACKAGE_SUFFIX, at + PREVIEW_INFIX.size())) {
        fallback.replace(at, SHARE_PACKAGE_SUFFIX.size(), PREVIEW_INFIX);
    }
    // An empty result from safe_copy_name selects the package-name fallback.
    std::string name = safe_copy_name(stored_name, {});
    if (name.empty()) {
        return fallback;
    }
    // The name comes from whoever made the package: it must not smuggle terminal or shell
    // controls into the opener's command line.
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = '_';
        }
    }
    // The infix goes before the last extension: "report.pdf" becomes "report.preview.pdf", and a
    // name with no dot gets ".preview" appended. ".env" becomes ".env.preview" because its leading
    // dot is not taken as an extension.
    const std::string stem = share_package_stem(name);
    return stem + std::string(PREVIEW_INFIX) + name.substr(stem.size());
}

std::string trusted_recipient_line(std::string_view name, std::string_view email)
{
    return std::string(name) + " | " + std::string(email);
}

} // namespace desktop
