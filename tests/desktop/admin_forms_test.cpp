/*
 * Checks desktop::production_mode_save and desktop::policy_values, which turn admin form text into
 * typed settings with no window involved. The production-mode tests cover which error key a
 * refused form gets, and, for an accepted one, the setting writes, the writes made after the
 * snapshot and the JSON snapshot itself. The policy test covers defaults for blank fields,
 * trimming and a leading sign, and refusal of any number field that is not a whole number.
 */
#include "desktop/rules/admin_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using desktop::SettingWrites;

TEST(AdminForms, ProductionModeRefusesWithTheReason)
{
    // Each case pairs the typed time-out and TPM tick box and availability with the expected error
    // key; an empty key means the save goes through.
    struct Case
    {
        const char* timeout;
        bool tpm_ticked;
        bool tpm_available;
        const char* error_key;
    };
    // Words and decimals are both refused as whole_number_required, while a blank time-out is
    // accepted.
    const std::vector<Case> cases = {
        {"two minutes", false, false, "whole_number_required"},
        {"12.5", false, true, "whole_number_required"},
        {"60", true, false, "tpm_not_available_hint"},
        // The TPM is named first: fixing the time-out alone would not let the save through.
        {"soon", true, false, "tpm_not_available_hint"},
        {"60", true, true, ""},
        {"", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.timeout) + (c.tpm_ticked ? " tpm" : ""));
        desktop::ProductionModeForm form;
        form.timeout_text = c.timeout;
        form.require_tpm_for_secrets = c.tpm_ticked;
        const desktop::ProductionModeOutcome outcome = desktop::production_mode_save(form, c.tpm_available);
        // A save exists exactly when no error key is expected, so the two outcomes never appear
        // together.
        EXPECT_EQ(outcome.save.has_value(), std::string(c.error_key).empty());
        EXPECT_EQ(outcome.error_key, c.error_key);
    }
}

TEST(AdminForms, ProductionModeStoresTheSettingsAndASnapshotWithoutTheToken)
{
    struct Case
    {
        bool production;
        bool strict;
        SettingWrites settings;
        SettingWrites after_snapshot;
    };
    // In both cases the typed time-out 5000 is stored as 900 and backup exports stay 0 as the form
    // set them; share exports and external open are 1 only in the development case, and
    // mail_dev_fallback is written after the snapshot only in the production, strict case.
    const std::vector<Case> cases = {
        {false,
         false,
         {{"app_mode", "development"},
          {"external_open_timeout_seconds", "900"},
          {"allow_share_exports", "1"},
          {"allow_backup_exports", "0"},
          {"allow_external_open", "1"},
          {"container_only_mode", "1"},
          {"auto_unmount_after_lock", "0"}},
         {}},
        {true,
         true,
         {{"app_mode", "production"},
          {"external_open_timeout_seconds", "900"},
          {"allow_share_exports", "0"},
          {"allow_backup_exports", "0"},
          {"allow_external_open", "0"},
          {"container_only_mode", "1"},
          {"auto_unmount_after_lock", "0"}},
         {{"mail_dev_fallback", "0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.production ? "production" : "development");
        desktop::ProductionModeForm form;
        form.production = c.production;
        form.strict_zero_knowledge_mode = c.strict;
        form.timeout_text = "5000";
        form.allow_backup_exports = false;
        form.container_only_mode = true;
        form.recipient_bound_shares = false;
        form.preview_extensions = " .txt ";
        // Both values carry surrounding spaces that the snapshot is expected to trim.
        form.management_url = " https://cm.example ";
        form.token_field = "secret-token";
        // The TPM is unavailable but not ticked, so the save is not refused.
        const desktop::ProductionModeOutcome outcome = desktop::production_mode_save(form, false);
        ASSERT_TRUE(outcome.save);
        const desktop::ProductionModeSave& save = *outcome.save;
        EXPECT_EQ(save.settings, c.settings);
        EXPECT_EQ(save.settings_after_snapshot, c.after_snapshot);
        // The token travels only in values.new_token; the snapshot's dump must not contain "token"
        // anywhere, not even as a key.
        EXPECT_EQ(save.values.new_token, "secret-token");

        const core::Json& snapshot = save.snapshot;
        EXPECT_EQ(snapshot.at("app_mode"), c.production ? "production" : "development");
        EXPECT_EQ(snapshot.at("external_open_timeout_seconds"), 900);
        // Both of these keys follow the strict tick box, although the form's
        // recipient_bound_shares was set false.
        EXPECT_EQ(snapshot.at("recipient_bound_shares"), c.strict);
        EXPECT_EQ(snapshot.at("disable_recovery_reset"), c.strict);
        EXPECT_EQ(snapshot.at("preview_extensions"), ".txt");
        EXPECT_EQ(snapshot.at("central_management_url"), "https://cm.example");
        EXPECT_EQ(snapshot.size(), 15U);
        EXPECT_EQ(core::dump_json(snapshot).find("token"), std::string::npos);
    }
}

TEST(AdminForms, PolicyFieldThatIsNotAWholeNumberStoresNothing)
{
    const desktop::PolicyForm blank;
    // A default-constructed form still succeeds: blank number fields fall back to these defaults
    // instead of failing.
    const auto defaults = desktop::policy_values(blank);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->min_argon2_memory_mb, 256);
    EXPECT_EQ(defaults->max_file_size_mb, 0);
    EXPECT_EQ(defaults->versions_to_keep, 10);
    EXPECT_EQ(defaults->chunk_size_mb, 8);
    EXPECT_EQ(defaults->ram_open_mb, 32);

    desktop::PolicyForm entered;
    // Surrounding spaces and a leading '+' are accepted, and the text fields are stored exactly as
    // typed, case included.
    entered.min_argon2_memory_mb = " 512 ";
    entered.allowed_extensions = ".TXT, .pdf";
    entered.max_file_size_mb = "+100";
    entered.forced_algorithm = "AESGCM";
    entered.versions_to_keep = "3";
    entered.chunk_size_mb = "16";
    entered.ram_open_mb = "64";
    const auto values = desktop::policy_values(entered);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->min_argon2_memory_mb, 512);
    EXPECT_EQ(values->allowed_extensions, ".TXT, .pdf");
    EXPECT_EQ(values->max_file_size_mb, 100);
    EXPECT_EQ(values->forced_algorithm, "AESGCM");
    EXPECT_EQ(values->versions_to_keep, 3);
    EXPECT_EQ(values->chunk_size_mb, 16);
    EXPECT_EQ(values->ram_open_mb, 64);

    // Member pointers let each bad input be tried in each of the five number fields in turn, on an
    // otherwise valid copy.
    const std::vector<std::pair<const char*, std::string desktop::PolicyForm::*>> numbers = {
        {"memory", &desktop::PolicyForm::min_argon2_memory_mb},
        {"size", &desktop::PolicyForm::max_file_size_mb},
        {"versions", &desktop::PolicyForm::versions_to_keep},
        {"chunk", &desktop::PolicyForm::chunk_size_mb},
        {"ram", &desktop::PolicyForm::ram_open_mb},
    };
    for (const auto& [name, field] : numbers) {
        // A word, a decimal, a value with a unit and one beyond the 64-bit range each leave the
        // whole result empty.
        for (const char* text : {"five", "1.5", "12 MB", "99999999999999999999"}) {
            SCOPED_TRACE(std::string(name) + ": " + text);
            desktop::PolicyForm bad = entered;
            bad.*field = text;
            EXPECT_FALSE(desktop::policy_values(bad));
        }
    }
}

} // namespace
