/*
 * Validates a setting's key and value before the command line writes them. check_config_value
 * first asks the store whether the key exists, then looks it up in the constant RULES table; a key
 * the store knows but the table lacks counts as one the program keeps for itself. The value is
 * then tested by accepts() according to the rule's Kind. Any refusal becomes a UsageError whose
 * wording comes from expectation(), so both switches must handle every Kind. Nothing here keeps
 * state beyond that table.
 */
#include "cli/config_values.h"

#include "cli/exit_status.h"
#include "core/cipher_suite.h"
#include "core/environment.h"
#include "store/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

namespace cli {

namespace {

// The kind of value a setting accepts; each one needs a case in both expectation() and accepts().
enum class Kind {
    Flag,
    Number,
    Email,
    Extensions,
    Algorithm,
    AppMode,
    Language,
    Url,
    Base32,
    Hex64,
    Text,
};

// min and max bound only Kind::Number rules; the default max of INT64_MAX means no upper bound,
// and expectation() tests for exactly that value.
struct Rule
{
    std::string_view key;
    Kind kind;
    std::int64_t min = 0;
    std::int64_t max = INT64_MAX;
};

// One row per setting the owner may write. A Number row that gives only a minimum, such as
// container_vhd_size_gb, has no upper bound.
constexpr Rule RULES[] = {
    {"owner_email", Kind::Email},
    {"app_language", Kind::Language},
    {"session_timeout_minutes", Kind::Number, 1, 120},
    {"onboarding_seen", Kind::Flag},
    {"app_mode", Kind::AppMode},
    {"allow_share_exports", Kind::Flag},
    {"allow_backup_exports", Kind::Flag},
    {"allow_external_open", Kind::Flag},
    {"container_only_mode", Kind::Flag},
    {"auto_unmount_after_lock", Kind::Flag},
    {"container_vhd_path", Kind::Text},
    {"container_vhd_size_gb", Kind::Number, 1},
    {"external_open_timeout_seconds", Kind::Number, 1},
    {"air_gapped_mode", Kind::Flag},
    {"offline_mfa_enabled", Kind::Flag},
    {"require_tpm_for_secrets", Kind::Flag},
    {"strict_zero_knowledge_mode", Kind::Flag},
    {"disable_recovery_reset", Kind::Flag},
    {"recipient_bound_shares", Kind::Flag},
    {"policy_preview_extensions", Kind::Extensions},
    {"policy_min_argon2_memory_mb", Kind::Number, 1},
    {"policy_allowed_extensions", Kind::Extensions},
    {"policy_max_file_size_mb", Kind::Number, 0},
    {"policy_forced_algorithm", Kind::Algorithm},
    {"policy_versions_to_keep", Kind::Number, 0},
    {"performance_chunk_size_mb", Kind::Number, 1, 64},
    {"performance_ram_open_mb", Kind::Number, 4, 1024},
    {"overwrite_in_place", Kind::Flag},
    {"central_management_url", Kind::Text},
    {"central_management_token", Kind::Text},
    {"mail_from", Kind::Email},
    {"mail_host", Kind::Text},
    {"mail_port", Kind::Number, 1, 65535},
    {"mail_user", Kind::Text},
    {"mail_pass", Kind::Text},
    {"mail_tls", Kind::Flag},
    {"resend_api_key", Kind::Text},
    {"resend_test_recipient", Kind::Email},
    {"api_base_url", Kind::Url},
    {"mail_dev_fallback", Kind::Flag},
    {"offline_totp_secret", Kind::Base32},
    {"audit_signing_key", Kind::Hex64},
};

// Linear scan of RULES; the pointer returned points into the static table, so it stays valid for
// the whole run. nullptr means the key has no rule.
const Rule* find_rule(std::string_view key)
{
    for (const Rule& rule : RULES) {
        if (rule.key == key) {
            return &rule;
        }
    }
    return nullptr;
}

// Succeeds only when an optional leading minus and decimal digits fill the whole text: "12" gives
// 12, while "12x", "+5", " 5", the empty text and a value outside the int64 range give nullopt.
std::optional<std::int64_t> whole_number(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// True only when text is non-empty and every character is in alphabet, so an empty value fails
// every check built on this.
bool all_of(std::string_view text, std::string_view alphabet)
{
    return !text.empty() && text.find_first_not_of(alphabet) == std::string_view::npos;
}

// Needs exactly one '@', with at least one character before and after it, and no blank, comma,
// semicolon or angle bracket: "a@b" passes, while "@b", "a@" and "a@b@c" fail.
bool is_email(std::string_view text)
{
    const auto at = text.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < text.size() &&
           text.find('@', at + 1) == std::string_view::npos &&
           text.find_first_of(" \t\r\n,;<>") == std::string_view::npos;
}

// Splits on commas and needs each trimmed item to begin with a dot, have at least one more
// character, and hold no blank, slash or backslash. For ".txt,.pdf" the items are ".txt" and
// ".pdf"; after the last one start becomes size + 1 and the loop ends. A trailing comma leaves an
// empty last item, which fails.
bool is_extension_list(std::string_view text)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = core::trim(text.substr(start, comma - start));
        if (item.size() < 2 || item.front() != '.' ||
            item.find_first_of(" \t/\\,") != std::string_view::npos) {
            return false;
        }
        start = comma + 1;
    }
    return true;
}

// Builds the "takes ..." part of the error: for session_timeout_minutes it is "a whole number from
// 1 to 120", and for a Number rule with no maximum, such as mail_port's neighbour
// container_vhd_size_gb, "a whole number of at least 1".
std::string expectation(const Rule& rule)
{
    switch (rule.kind) {
    case Kind::Flag:
        return "0 or 1";
    case Kind::Number:
        if (rule.max != INT64_MAX) {
            return "a whole number from " + std::to_string(rule.min) + " to " + std::to_string(rule.max);
        }
        return "a whole number of at least " + std::to_string(rule.min);
    case Kind::Email:
        return "an e-mail address";
    case Kind::Extensions:
        return "extensions with their dot, separated by commas (.txt,.pdf)";
    case Kind::Algorithm:
        return "HYBRID, AESGCM or CHACHA20";
    case Kind::AppMode:
        return "development or production";
    case Kind::Language:
        return "a language code (en, tr)";
    case Kind::Url:
        return "an http:// or https:// address";
    case Kind::Base32:
        return "base32 text (A-Z, 2-7)";
    case Kind::Hex64:
        return "64 lower-case hexadecimal characters";
    case Kind::Text:
        return "text";
    }
    return "text";
}

// Email, Extensions, Algorithm and Url accept an empty value; Flag, Number, AppMode, Language,
// Base32 and Hex64 refuse it.
bool accepts(const Rule& rule, std::string_view value)
{
    switch (rule.kind) {
    case Kind::Flag:
        return value == "0" || value == "1";
    case Kind::Number: {
        const auto number = whole_number(value);
        return number && *number >= rule.min && *number <= rule.max;
    }
    case Kind::Email:
        // Blank clears the address.
        return value.empty() || is_email(value);
    case Kind::Extensions:
        return value.empty() || is_extension_list(value);
    case Kind::Algorithm: {
        if (value.empty()) {
            return true;
        }
        // Case is ignored: "hybrid" is upper-cased to "HYBRID" before it is matched against
        // core::SUPPORTED_ALGORITHMS.
        const std::string upper = core::to_upper_ascii(value);
        return std::find(core::SUPPORTED_ALGORITHMS.begin(), core::SUPPORTED_ALGORITHMS.end(), upper) !=
               core::SUPPORTED_ALGORITHMS.end();
    }
    case Kind::AppMode:
        return value == "development" || value == "production";
    case Kind::Language:
        return value.size() >= 2 && value.size() <= 8 &&
               all_of(value, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_");
    case Kind::Url:
        return value.empty() || value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0;
    case Kind::Base32:
        return all_of(value, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=");
    case Kind::Hex64:
        return value.size() == 64 && all_of(value, "0123456789abcdef");
    case Kind::Text:
        return true;
    }
    return false;
}

} // namespace

// Passes any key the store knows, including ones RULES lacks; check_config_value adds the rule
// check on top.
void check_config_key(std::string_view key)
{
    if (!store::find_config_key(key)) {
        throw UsageError("unknown setting '" + std::string(key) + "' (see tarnwick-cli help config)");
    }
}

void check_config_value(std::string_view key, std::string_view value)
{
    check_config_key(key);
    const Rule* rule = find_rule(key);
    if (rule == nullptr) {
        throw UsageError("'" + std::string(key) + "' is kept by the program and cannot be set");
    }
    // Line breaks are looked for in the raw value, before trimming, and are allowed only for Text
    // settings.
    if (value.find_first_of("\r\n") != std::string_view::npos && rule->kind != Kind::Text) {
        throw UsageError(std::string(key) + " takes " + expectation(*rule) + ", on one line");
    }
    // The kind test runs on the trimmed value, while the message quotes the value as it was given.
    if (!accepts(*rule, core::trim(value))) {
        // A rejected secret is still a secret: it is not repeated.
        const std::string shown =
            store::is_secret_config_key(key) ? "" : ", not '" + std::string(value) + "'";
        throw UsageError(std::string(key) + " takes " + expectation(*rule) + shown);
    }
}

} // namespace cli
