/*
 * Validates and normalises the values of the settings form. The URL rules accept plain http only
 * when the host is localhost, a 127 address or [::1]. production_mode_values reads the time-out
 * through whole_number_field. It then applies strict zero-knowledge mode, which overrides several
 * switches, before returning the values to store.
 */
#include "desktop/rules/ui_settings.h"

#include "core/environment.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace desktop {

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // Both sides are lowered with std::tolower, one byte at a time.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Four dot-separated numbers 0..255 whose first is 127.
bool is_loopback_ipv4(std::string_view host)
{
    int parts = 0;
    std::size_t start = 0;
    int first = -1;
    // Because of <=, a trailing dot produces a last, empty piece that fails, so '127.0.0.1.' is
    // rejected. '127.1' ends with only two parts.
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view piece = host.substr(start, dot - start);
        int value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || piece.size() > 3 || error != std::errc() || end != piece.data() + piece.size() ||
            value > 255) {
            return false;
        }
        if (parts == 0) {
            first = value;
        }
        ++parts;
        start = dot + 1;
    }
    return parts == 4 && first == 127;
}

} // namespace

std::string normalize_api_base_url(std::string_view text, std::string_view default_url)
{
    std::string_view url = core::trim(text);
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    return url.empty() ? std::string(default_url) : std::string(url);
}

bool is_loopback_http_url(std::string_view url)
{
    if (!starts_with_ci(url, "http://")) {
        return false;
    }
    std::string_view authority = url.substr(7);
    // The authority ends at the first path, query or fragment character.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // A user part ("name@") never names the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = authority.substr(0, close + 1);
        // A bracketed host must be exactly '[::1]'; any port after the bracket is ignored.
        return host == "[::1]";
    }
    host = authority.substr(0, authority.find(':'));
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    return lower == "localhost" || is_loopback_ipv4(lower);
}

std::optional<std::string> validate_mail_settings(std::string_view relay_url,
                                                  std::string_view /*api_key*/,
                                                  std::string_view /*sender*/,
                                                  std::string_view /*test_recipient*/)
{
    // The URL is not trimmed, so a leading blank fails the scheme check.
    if (!starts_with_ci(relay_url, "http://") && !starts_with_ci(relay_url, "https://")) {
        return "API relay URL must start with http:// or https://";
    }
    // An https URL passes with no host check.
    if (starts_with_ci(relay_url, "http://") && !is_loopback_http_url(relay_url)) {
        return "API relay URL must use https:// unless it points to this computer";
    }
    return std::nullopt;
}

std::optional<std::int64_t> whole_number_field(std::string_view text, std::int64_t empty_value)
{
    std::string_view trimmed = core::trim(text);
    if (trimmed.empty()) {
        return empty_value;
    }
    // One leading '+' is removed because from_chars rejects it. A '+' alone then leaves nothing
    // and gives nullopt, while '-5' parses.
    if (trimmed.starts_with('+')) {
        trimmed.remove_prefix(1);
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // Trailing characters or overflow, as in '12abc', give nullopt rather than a partial value.
    if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<ProductionModeValues> production_mode_values(const ProductionModeForm& form, bool tpm_available)
{
    const std::optional<std::int64_t> timeout =
        whole_number_field(form.timeout_text, DEFAULT_EXTERNAL_TIMEOUT);
    // An unreadable time-out, or a TPM requirement on a machine without one, rejects the whole
    // form.
    if (!timeout || (form.require_tpm_for_secrets && !tpm_available)) {
        return std::nullopt;
    }
    ProductionModeValues values;
    values.app_mode = form.production ? "production" : "development";
    values.external_open_timeout_seconds =
        std::clamp(*timeout, STORED_EXTERNAL_TIMEOUT_MIN, STORED_EXTERNAL_TIMEOUT_MAX);
    // Strict mode wins over the single switches: it forces share exports, backup exports and
    // external opening off, and forces disable_recovery_reset and recipient_bound_shares on.
    const bool strict = form.strict_zero_knowledge_mode;
    values.allow_share_exports = form.allow_share_exports && !strict;
    values.allow_backup_exports = form.allow_backup_exports && !strict;
    values.allow_external_open = form.allow_external_open && !strict;
    values.container_only_mode = form.container_only_mode;
    values.auto_unmount_after_lock = form.auto_unmount_after_lock;
    values.air_gapped_mode = form.air_gapped_mode;
    values.offline_mfa_enabled = form.offline_mfa_enabled;
    values.require_tpm_for_secrets = form.require_tpm_for_secrets;
    values.strict_zero_knowledge_mode = strict;
    values.disable_recovery_reset = form.disable_recovery_reset || strict;
    values.recipient_bound_shares = form.recipient_bound_shares || strict;
    values.preview_extensions = std::string(core::trim(form.preview_extensions));
    values.management_url = std::string(core::trim(form.management_url));
    const std::string_view token = core::trim(form.token_field);
    // A ten-character text that starts with 'configured' is that word in any case, and it keeps
    // the stored token. Anything else, a blank field included, is stored as the new token.
    values.keep_stored_token = token.size() == 10 && starts_with_ci(token, "configured");
    if (!values.keep_stored_token) {
        values.new_token = std::string(token);
    }
    return values;
}

} // namespace desktop
