#pragma once

// What the owner's settings dialogs store, worked out without a widget or the store.
#include "core/json_text.h"
#include "desktop/rules/ui_settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace desktop {

/// Setting keys and the texts stored under them, in the order they are written.
using SettingWrites = std::vector<std::pair<std::string, std::string>>;

/// Everything a Production Mode save writes besides the enterprise controls and the token.
struct ProductionModeSave
{
    /// The checked values; the enterprise controls are written from these first.
    ProductionModeValues values;
    /// Written after the controls.
    SettingWrites settings;
    /// Recorded as the "production-mode" policy snapshot after `settings`; never holds the token.
    core::Json snapshot;
    /// Written after the snapshot.
    SettingWrites settings_after_snapshot;
};

/// A Production Mode save, or the catalogue key of the reason it stores nothing.
struct ProductionModeOutcome
{
    /// Empty when nothing may be stored.
    std::optional<ProductionModeSave> save;
    /// "tpm_not_available_hint" or "whole_number_required" when `save` is empty.
    std::string error_key;
};

/**
 * What saving `form` stores: the values of production_mode_values(), the seven settings
 * ("app_mode", the time-out and the five switches, flags as "1"/"0"), the policy snapshot, and
 * "mail_dev_fallback" turned off in production mode. Nothing, with the TPM hint, when the TPM box
 * is ticked without a TPM, else with "whole_number_required" when the time-out is no whole number.
 */
ProductionModeOutcome production_mode_save(const ProductionModeForm& form, bool tpm_available);

/// The policy form as the owner left it; the numbers are the fields' texts.
struct PolicyForm
{
    std::string min_argon2_memory_mb;
    std::string allowed_extensions;
    std::string max_file_size_mb;
    std::string forced_algorithm;
    std::string versions_to_keep;
    std::string chunk_size_mb;
    std::string ram_open_mb;
};

/// What a policy save stores; the store normalises the texts.
struct PolicyValues
{
    std::int64_t min_argon2_memory_mb = 256;
    std::string allowed_extensions;
    std::int64_t max_file_size_mb = 0;
    std::string forced_algorithm;
    std::int64_t versions_to_keep = 10;
    std::int64_t chunk_size_mb = 8;
    std::int64_t ram_open_mb = 32;
};

/// The values of a policy save; a blank number takes its default (256, 0, 10, 8 and 32 MB or
/// versions). Nothing when any number field is not a whole number: a bad field stores nothing.
std::optional<PolicyValues> policy_values(const PolicyForm& form);

} // namespace desktop
