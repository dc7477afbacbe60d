/*
 * Holds the widget-free rules for opening vault files: how long decrypted copies and previews
 * live, what name a copy gets, how long a lock has left and which suffixes preview and how. It
 * also builds the texts written after a wrong password. Numbers are parsed strictly through
 * whole_number. preview_kind and preview_size_limited share two fixed suffix tables.
 */
#include "desktop/rules/ui_open.h"

#include "core/encoding.h"
#include "core/environment.h"
#include "desktop/text/catalogue.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

namespace desktop {

namespace {

constexpr int EXTERNAL_TIMEOUT_DEFAULT = 60;
constexpr int EXTERNAL_TIMEOUT_MIN = 15;
constexpr int EXTERNAL_TIMEOUT_MAX = 300;
constexpr int PREVIEW_TIMEOUT_MIN = 30;
constexpr int PREVIEW_TIMEOUT_MAX = 90;

constexpr std::array<std::string_view, 6> TEXT_SUFFIXES{".md", ".py", ".csv", ".log", ".txt", ".json"};
constexpr std::array<std::string_view, 5> IMAGE_SUFFIXES{".bmp", ".gif", ".jpg", ".png", ".jpeg"};

template <std::size_t N> bool contains(const std::array<std::string_view, N>& set, std::string_view key)
{
    return std::find(set.begin(), set.end(), key) != set.end();
}

// from_chars must consume the whole text. Overflow, a leading '+' or trailing characters give
// nullopt, while a leading '-' parses.
std::optional<long long> whole_number(std::string_view text)
{
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

} // namespace

int external_open_timeout_seconds(std::string_view setting, std::optional<std::string_view> environment)
{
    std::string_view raw = core::trim(setting);
    if (raw.empty()) {
        // Only a blank setting falls back to the environment; a setting of 'abc' gives 60 without
        // looking at the environment.
        raw = environment ? core::trim(*environment) : std::string_view();
    }
    long long seconds = EXTERNAL_TIMEOUT_DEFAULT;
    if (!raw.empty()) {
        seconds = whole_number(raw).value_or(EXTERNAL_TIMEOUT_DEFAULT);
    }
    // So '-5' becomes 15 and '1000' becomes 300.
    return static_cast<int>(std::clamp<long long>(seconds, EXTERNAL_TIMEOUT_MIN, EXTERNAL_TIMEOUT_MAX));
}

int preview_session_timeout_seconds(int external_timeout_seconds)
{
    // Integer halving comes before the clamp: 60 gives 30, 300 gives 150 and then 90, and 15 gives
    // 7 and then 30.
    return std::clamp(external_timeout_seconds / 2, PREVIEW_TIMEOUT_MIN, PREVIEW_TIMEOUT_MAX);
}

std::string safe_copy_name(std::string_view stored_name, std::string_view fallback)
{
    std::string_view name = core::trim(stored_name);
    // Both separators are searched, so 'C:\data\a.txt' and '../a.txt' both reduce to 'a.txt'. A
    // name ending in a separator becomes empty and falls back.
    const std::size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) {
        name = name.substr(cut + 1);
    }
    // A NUL would cut the name short in every system call; such a header is not to be trusted.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
        return std::string(fallback);
    }
    return std::string(name);
}

std::int64_t lock_remaining_seconds(std::string_view lock_until, core::Clock::time_point now)
{
    const std::string_view text = core::trim(lock_until);
    if (text.empty()) {
        return 0;
    }
    const auto end = core::parse_utc(text);
    if (!end) {
        return 0;
    }
    // duration_cast truncates, so 90.7 seconds left reads as 90. A lock end in the past gives a
    // negative count, which is raised to 0.
    const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(*end - now).count();
    return std::max<std::int64_t>(0, remaining);
}

PreviewKind preview_kind(std::string_view suffix)
{
    // Matching is exact and case-sensitive, so '.TXT' falls through to other.
    if (contains(TEXT_SUFFIXES, suffix)) {
        return PreviewKind::text;
    }
    if (contains(IMAGE_SUFFIXES, suffix)) {
        return PreviewKind::image;
    }
    if (suffix == ".pdf") {
        return PreviewKind::pdf;
    }
    return PreviewKind::other;
}

bool preview_size_limited(std::string_view suffix)
{
    return contains(TEXT_SUFFIXES, suffix) || contains(IMAGE_SUFFIXES, suffix);
}

bool preview_allowed_by_policy(std::string_view suffix, const std::vector<std::string>& allowed)
{
    bool any = false;
    for (const std::string& raw : allowed) {
        // Each entry is trimmed, lowered and given a dot when it has none, so ' PDF' and '.pdf'
        // both become '.pdf'. The suffix itself is not lowered.
        const std::string entry = core::to_lower_ascii(core::trim(raw));
        if (entry.empty()) {
            continue;
        }
        any = true;
        if ((entry.front() == '.' ? entry : "." + entry) == suffix) {
            return true;
        }
    }
    // Blank entries do not count, so a list of only blanks allows every suffix, just like an empty
    // list.
    return !any;
}

std::string drop_undecodable_utf8(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = core::utf8_sequence_length(bytes, i);
        // A length of zero marks a byte that starts no valid sequence. That byte alone is dropped
        // and the scan picks up again at the next byte.
        if (length == 0) {
            ++i;
            continue;
        }
        text.append(bytes.substr(i, length));
        i += length;
    }
    return text;
}

std::string wrong_password_audit_details(std::string_view details,
                                         std::int64_t global_attempts,
                                         std::int64_t global_lock_minutes,
                                         std::int64_t device_lock_minutes)
{
    // Non-blank details are kept untrimmed. With 3 attempts, a global lock of 5 and no device
    // lock, two catalogue texts follow, each after ' | '.
    std::string text = core::trim(details).empty() ? std::string("wrong_password") : std::string(details);
    text += " | " + tr_format("file_open_attempt_recorded", {{"count", std::to_string(global_attempts)}});
    if (global_lock_minutes > 0) {
        text +=
            " | " + tr_format("file_open_lock_applied", {{"minutes", std::to_string(global_lock_minutes)}});
    }
    if (device_lock_minutes > 0) {
        text += " | " + tr_format("device_lock_applied", {{"minutes", std::to_string(device_lock_minutes)}});
    }
    return text;
}

std::string wrong_password_mail_body(std::string_view file_name,
                                     std::int64_t global_attempts,
                                     std::int64_t global_lock_minutes,
                                     std::int64_t device_attempts,
                                     std::int64_t device_lock_minutes)
{
    return "Wrong password attempt detected for " + std::string(file_name) + " on this device.\n" +
           "Global attempts: " + std::to_string(global_attempts) + "\n" +
           "Global lock minutes: " + std::to_string(global_lock_minutes) + "\n" +
           "Device attempts: " + std::to_string(device_attempts) + "\n" +
           "Device lock minutes: " + std::to_string(device_lock_minutes);
}

std::string version_choice_text(std::int64_t id, std::string_view created_at, std::string_view file_name)
{
    return std::to_string(id) + " | " + std::string(created_at) + " | " + std::string(file_name);
}

std::optional<std::int64_t> version_id_from_choice(std::string_view choice)
{
    // Reads everything before the first '|', or the whole text when there is none, after trimming:
    // '42 | ... | a.txt' gives 42.
    const std::string_view head = core::trim(choice.substr(0, choice.find('|')));
    const auto value = whole_number(head);
    // Zero, negative numbers and numbers too large for long long give nullopt.
    if (!value || *value <= 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*value);
}

bool is_wrong_password_message(std::string_view text)
{
    // The text is lowered before the search, so 'Invalid File Password' matches.
    return core::to_lower_ascii(text).find("invalid file password") != std::string::npos;
}

} // namespace desktop
