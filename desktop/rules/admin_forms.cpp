/*
 * Turns the owner's settings forms into what gets stored, without a widget or the store.
 * production_mode_save checks the form through production_mode_values, then builds the ordered
 * setting writes, the JSON policy snapshot and one trailing write. policy_values parses every
 * number field of the policy form before returning, so one bad field yields nothing at all.
 */
#include "desktop/rules/admin_forms.h"

namespace desktop {

ProductionModeOutcome production_mode_save(const ProductionModeForm& form, bool tpm_available)
{
    ProductionModeOutcome outcome;
    std::optional<ProductionModeValues> values = production_mode_values(form, tpm_available);
    if (!values) {
        // The TPM case is tested first, so a ticked TPM box without a TPM reports the hint even
        // when the time-out is also no whole number.
        outcome.error_key = form.require_tpm_for_secrets && !tpm_available ? "tpm_not_available_hint"
                                                                           : "whole_number_required";
        return outcome;
    }
    // Switches are stored as the texts "1" and "0".
    const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    ProductionModeSave save;
    // The vector's order is the order the writes happen in. Only these seven keys become settings;
    // the air-gapped, MFA, TPM and other switches reach only the snapshot.
    save.settings = {
        {"app_mode", values->app_mode},
        {"external_open_timeout_seconds", std::to_string(values->external_open_timeout_seconds)},
        {"allow_share_exports", flag(values->allow_share_exports)},
        {"allow_backup_exports", flag(values->allow_backup_exports)},
        {"allow_external_open", flag(values->allow_external_open)},
        {"container_only_mode", flag(values->container_only_mode)},
        {"auto_unmount_after_lock", flag(values->auto_unmount_after_lock)},
    };
    core::Json& snapshot = save.snapshot;
    snapshot = core::Json::object();
    snapshot["app_mode"] = values->app_mode;
    snapshot["external_open_timeout_seconds"] = values->external_open_timeout_seconds;
    snapshot["allow_share_exports"] = values->allow_share_exports;
    snapshot["allow_backup_exports"] = values->allow_backup_exports;
    snapshot["allow_external_open"] = values->allow_external_open;
    snapshot["container_only_mode"] = values->container_only_mode;
    snapshot["auto_unmount_after_lock"] = values->auto_unmount_after_lock;
    snapshot["air_gapped_mode"] = values->air_gapped_mode;
    snapshot["offline_mfa_enabled"] = values->offline_mfa_enabled;
    snapshot["require_tpm_for_secrets"] = values->require_tpm_for_secrets;
    snapshot["strict_zero_knowledge_mode"] = values->strict_zero_knowledge_mode;
    snapshot["disable_recovery_reset"] = values->disable_recovery_reset;
    snapshot["recipient_bound_shares"] = values->recipient_bound_shares;
    snapshot["preview_extensions"] = values->preview_extensions;
    // The value's field is management_url, but the snapshot stores it under
    // "central_management_url".
    snapshot["central_management_url"] = values->management_url;
    // Only the exact text "production" adds this write, for example not "Production".
    if (values->app_mode == "production") {
        // Production never shows sign-in codes on the screen.
        save.settings_after_snapshot.emplace_back("mail_dev_fallback", "0");
    }
    // Moved only after the last read of `values`; moving earlier would leave the settings and
    // snapshot built from moved-from strings.
    save.values = std::move(*values);
    outcome.save = std::move(save);
    return outcome;
}

std::optional<PolicyValues> policy_values(const PolicyForm& form)
{
    // Every number is read before anything is returned, so a bad field stores nothing.
    const auto memory_mb = whole_number_field(form.min_argon2_memory_mb, 256);
    const auto size_mb = whole_number_field(form.max_file_size_mb, 0);
    const auto kept = whole_number_field(form.versions_to_keep, 10);
    const auto chunk_mb = whole_number_field(form.chunk_size_mb, 8);
    const auto ram_mb = whole_number_field(form.ram_open_mb, 32);
    if (!memory_mb || !size_mb || !kept || !chunk_mb || !ram_mb) {
        return std::nullopt;
    }
    // Positional initialisation: the order must follow PolicyValues' fields (memory, extensions,
    // size, algorithm, kept, chunk, ram). For example, a blank size field gives 0 here, and "abc"
    // in any number field returns nullopt above.
    return PolicyValues{
        *memory_mb, form.allowed_extensions, *size_mb, form.forced_algorithm, *kept, *chunk_mb, *ram_mb};
}

} // namespace desktop
