#pragma once

// Rules of the settings dialogs that need no widget.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

/// The relay address trimmed and without trailing "/"; `default_url` when nothing remains.
std::string normalize_api_base_url(std::string_view text, std::string_view default_url);

/// Whether `url` ("http://host..." with any port, path or user part) names this computer:
/// "localhost", an address of 127.0.0.0/8 or "[::1]".
bool is_loopback_http_url(std::string_view url);

/**
 * The error text for mail settings that cannot be stored, or nothing. The relay address (already
 * normalised) must start with "http://" or "https://", and plain http is only accepted towards
 * this computer: the relay carries the mail service key and the verification codes.
 */
std::optional<std::string> validate_mail_settings(std::string_view relay_url,
                                                  std::string_view api_key,
                                                  std::string_view sender,
                                                  std::string_view test_recipient);

/// A trimmed field as a whole number: `empty_value` for a blank field, nothing for anything
/// that is not a whole number.
std::optional<std::int64_t> whole_number_field(std::string_view text, std::int64_t empty_value);

/// Bounds of the stored external-open time-out.
inline constexpr std::int64_t STORED_EXTERNAL_TIMEOUT_MIN = 30;
inline constexpr std::int64_t STORED_EXTERNAL_TIMEOUT_MAX = 900;
/// The time-out stored for a blank field.
inline constexpr std::int64_t DEFAULT_EXTERNAL_TIMEOUT = 120;

/// The Production Mode form as the owner left it.
struct ProductionModeForm
{
    bool production = false;
    std::string timeout_text;
    std::string preview_extensions;
    std::string management_url;
    std::string token_field;
    bool allow_share_exports = true;
    bool allow_backup_exports = true;
    bool allow_external_open = true;
    bool container_only_mode = false;
    bool auto_unmount_after_lock = false;
    bool air_gapped_mode = false;
    bool offline_mfa_enabled = false;
    bool require_tpm_for_secrets = false;
    bool strict_zero_knowledge_mode = false;
    bool disable_recovery_reset = false;
    bool recipient_bound_shares = true;
};

/// What a Production Mode save stores.
struct ProductionModeValues
{
    std::string app_mode;
    std::int64_t external_open_timeout_seconds = DEFAULT_EXTERNAL_TIMEOUT;
    bool allow_share_exports = true;
    bool allow_backup_exports = true;
    bool allow_external_open = true;
    bool container_only_mode = false;
    bool auto_unmount_after_lock = false;
    bool air_gapped_mode = false;
    bool offline_mfa_enabled = false;
    bool require_tpm_for_secrets = false;
    bool strict_zero_knowledge_mode = false;
    bool disable_recovery_reset = false;
    bool recipient_bound_shares = true;
    std::string preview_extensions;
    std::string management_url;
    /// True when the stored token stays as it is (the field still reads "configured").
    bool keep_stored_token = false;
    /// The new token (trimmed) when it is not kept; empty removes it.
    std::string new_token;
};

/**
 * The values of a save: strict zero-knowledge forces recovery reset off, recipient binding on and
 * the three feature switches off; the time-out is clamped to 30..900 (120 when blank); texts are
 * trimmed; "configured" in any letter case keeps the stored token. Nothing when the time-out is
 * not a whole number, or `tpm_available` is false and the TPM box is ticked (every later sign-in
 * would be refused).
 */
std::optional<ProductionModeValues> production_mode_values(const ProductionModeForm& form,
                                                           bool tpm_available);

} // namespace desktop
