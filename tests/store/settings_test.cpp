/*
 * Tests the settings store's getters and setters against a fresh data directory. Secret-bearing
 * keys are sealed with a key from the system secret store before they reach the database, plain
 * keys are stored as text, and typed getters parse, trim and bound what they read. Rows are
 * planted or read directly to check the exact stored text, and database_bytes searches the
 * database and its write-ahead log for leaked plaintext. Other cases cover defaults on an empty
 * store, export, enterprise controls, the zero-knowledge posture, mail settings, the audit signing
 * key, and how the app mode is chosen.
 */
#include "secrets/secret_store.h"
#include "store/secure_db.h"
#include "tests/support/temp_data_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>

namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tests::ScopedEnv;

class SettingsTest : public tests::DataDirTest
{
protected:
    // Everything the database keeps on disk, including pages not yet checkpointed.
    std::string database_bytes() const
    {
        return tests::read_file(db_path()) + tests::read_file(db_path().string() + "-wal");
    }
};

// Each value carries text that appears nowhere else, so finding it in the raw bytes can only mean
// a leak; the mail password includes a two-byte UTF-8 letter so non-ASCII input is covered.
const std::vector<std::pair<std::string, std::string>> SECRET_VALUES = {
    {"resend_api_key", "re_SecretResendKey_1a2b3c"},
    {"central_management_token", "cm-token-Zq81-unique"},
    {"offline_totp_secret", "JBSWY3DPEHPK3PXPUNIQUEBASE32"},
    {"audit_signing_key", "a1f0c3e5b7d9f1a3c5e7b9d1f3a5c7e9b1d3f5a7c9e1b3d5f7a9c1e3b5d7f9a1"},
    {"mail_pass", "smtp-pass-\xc3\xa4-unique"},
    {"__critical_config_seed", "seed-text-unique-0987"},
};

TEST_F(SettingsTest, SecretBearingKeysNeverReachTheDiskInTheClear)
{
    for (const auto& [key, value] : SECRET_VALUES) {
        store::set_config(key, value);
    }
    for (const auto& [key, value] : SECRET_VALUES) {
        SCOPED_TRACE(key);
        EXPECT_EQ(store::get_config(key), value);
        // The stored row differs from the value read back, which shows it was sealed on write and
        // opened on read.
        EXPECT_NE(raw_config_row(key), value);
    }
    const std::string disk = database_bytes();
    for (const auto& [key, value] : SECRET_VALUES) {
        SCOPED_TRACE(key);
        EXPECT_EQ(disk.find(value), std::string::npos);
        // A 12-byte slice from offset 4 catches an encoding that keeps part of the plaintext even
        // when the whole value is absent.
        EXPECT_EQ(disk.find(value.substr(4, 12)), std::string::npos) << "not even a fragment";
    }

    // Export leaves out every secret-bearing key; the word "unique", found in several values, must
    // not appear anywhere in the dumped JSON.
    const core::Json exported = store::export_app_settings();
    for (const auto& [key, value] : SECRET_VALUES) {
        EXPECT_FALSE(exported["config"].contains(key)) << key;
    }
    EXPECT_EQ(core::dump_json(exported).find("unique"), std::string::npos);
}

TEST_F(SettingsTest, ValuesLeftInTheClearByAnEarlierStoreStillRead)
{
    // Rows planted directly stand for values an earlier store left unsealed, and get_config still
    // returns that plaintext.
    write_config_row_directly("resend_api_key", "re_old_plain");
    write_config_row_directly("mail_pass", "");
    EXPECT_EQ(store::get_config("resend_api_key"), "re_old_plain");
    // An empty stored value is returned instead of the default, unlike the missing row on the next
    // line.
    EXPECT_EQ(store::get_config("mail_pass", "default"), "") << "a set key counts as present";
    EXPECT_EQ(store::get_config("offline_totp_secret", "default"), "default");

    // Blank values hold no secret and need no secret store.
    store::set_config("resend_api_key", "  ");
    EXPECT_EQ(raw_config_row("resend_api_key"), "  ");
    EXPECT_EQ(store::get_config("resend_api_key"), "  ");
}

TEST_F(SettingsTest, SealedValuesAreBoundToTheirKeyAndTheirSealingKey)
{
    store::set_config("resend_api_key", "re_first");
    store::set_config("mail_pass", "pass_second");

    // A sealed value copied into another secret-bearing row does not open there;
    // it reads as unset, and the health check names it.
    write_config_row_directly("mail_pass", raw_config_row("resend_api_key").value());
    EXPECT_EQ(store::get_config("mail_pass", "unset"), "unset");
    // check_secret_settings lists secret-bearing keys whose stored value cannot be opened;
    // resend_api_key still opens, so only mail_pass is listed.
    EXPECT_EQ(store::check_secret_settings().unreadable_keys, std::vector<std::string>{"mail_pass"});
    EXPECT_EQ(store::get_config("resend_api_key"), "re_first");

    // With the sealing key gone from the secret store, secrets read as unset,
    // while verification and writes of other keys carry on.
    ASSERT_TRUE(secrets::clear_secret(store::SETTINGS_SEALING_SLOT));
    store::detail::forget_cached_secrets();
    EXPECT_EQ(store::get_config("resend_api_key"), "");
    // A plain key can still be written and re-signed without the sealing key, so verification
    // stays valid.
    store::set_config("air_gapped_mode", "1");
    EXPECT_TRUE(store::verify_config_signature().valid);
    const auto status = store::check_secret_settings();
    EXPECT_EQ(status.sealing_key, "missing");
    EXPECT_EQ(status.unreadable_keys, (std::vector<std::string>{"mail_pass", "resend_api_key"}));
}

TEST_F(SettingsTest, WithoutASecretStoreSecretsAreRefusedNotStoredInTheClear)
{
    // With no secret store reachable through PATH, sealing is impossible.
    tests::TempDir empty("no-tools");
    ScopedEnv path("PATH", empty.path().string());
    // set_config must throw store::Error instead of storing plaintext; afterwards the row is still
    // absent and the value is found nowhere on disk.
    try {
        store::set_config("resend_api_key", "re_would_leak");
        ADD_FAILURE() << "a secret was accepted without a secret store";
    } catch (const store::Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("no system secret store is available"));
    }
    EXPECT_EQ(raw_config_row("resend_api_key"), std::nullopt);
    EXPECT_EQ(database_bytes().find("re_would_leak"), std::string::npos);

    store::set_config("resend_api_key", ""); // clearing needs no protection
    EXPECT_EQ(store::get_config("resend_api_key", "x"), "");
}

TEST_F(SettingsTest, FreshStoreDefaults)
{
    // These are the values on an empty store; the max file size default is 0, and there is no
    // extension list and no forced algorithm.
    EXPECT_EQ(store::get_policy_min_argon2_memory_mb(), 256);
    EXPECT_EQ(store::get_policy_max_file_size_mb(), 0);
    EXPECT_EQ(store::get_policy_versions_to_keep(), 10);
    EXPECT_EQ(store::get_performance_chunk_size_mb(), 8);
    EXPECT_EQ(store::get_performance_ram_open_mb(), 32);
    EXPECT_TRUE(store::get_policy_allowed_extensions().empty());
    EXPECT_EQ(store::get_policy_forced_algorithm(), "");

    const auto controls = store::get_enterprise_controls();
    EXPECT_FALSE(controls.air_gapped_mode);
    EXPECT_FALSE(controls.offline_mfa_enabled);
    EXPECT_FALSE(controls.require_tpm_for_secrets);
    EXPECT_FALSE(controls.strict_zero_knowledge_mode);
    EXPECT_FALSE(controls.disable_recovery_reset);
    EXPECT_TRUE(controls.recipient_bound_shares);
    // There are seven default preview extensions.
    EXPECT_THAT(controls.preview_extensions,
                ElementsAre(".txt", ".md", ".pdf", ".png", ".jpg", ".jpeg", ".json"));
    EXPECT_EQ(controls.central_management_url, "");
    // The token field can only be tested as set or unset; its text is read back through
    // get_config.
    EXPECT_FALSE(controls.central_management_token);

    const auto mail = store::load_mail_settings();
    // The mail port defaults to the text "587", and TLS defaults to on.
    EXPECT_EQ(mail.port, "587");
    EXPECT_TRUE(mail.tls);
    EXPECT_EQ(mail.sender, "");
}

TEST_F(SettingsTest, NumberGettersReadDecimalTextOrFail)
{
    struct Case
    {
        std::string stored;
        std::optional<std::int64_t> expected; // nullopt: the getter fails
    };
    // An empty row gives the default 10, but a row of blanks fails. Surrounding blanks and a
    // leading + or - are accepted. Fractions, trailing letters and values beyond the 64-bit range
    // (about 9.2e18) make the getter throw core::Error.
    const std::vector<Case> cases = {
        {"", 10},
        {" 42 ", 42},
        {"+7", 7},
        {"-3", -3},
        {"0", 0},
        {"abc", {}},
        {"4.5", {}},
        {"12abc", {}},
        {"  ", {}},
        {"99999999999999999999", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.stored + "'");
        write_config_row_directly("policy_versions_to_keep", c.stored);
        if (c.expected) {
            EXPECT_EQ(store::get_policy_versions_to_keep(), *c.expected);
        } else {
            EXPECT_THROW((void)store::get_policy_versions_to_keep(), core::Error);
        }
    }
}

TEST_F(SettingsTest, PolicyValuesAreNormalisedAndBounded)
{
    // Arguments in order: argon2 memory 64, extension list, max file size 500, forced algorithm,
    // versions to keep 3, chunk size 100 and RAM open 2. The last two are clamped on write to 64
    // and 4.
    store::set_policy_values(64, "  .PDF, docx, ,  ", 500, "  chacha20 ", 3, 100, 2);
    // The extension row is lowercased and trimmed as a whole but keeps its empty entries; the
    // getter drops them when splitting.
    EXPECT_EQ(raw_config_row("policy_allowed_extensions"), ".pdf, docx, ,");
    EXPECT_THAT(store::get_policy_allowed_extensions(), ElementsAre(".pdf", "docx"));
    // The forced algorithm is trimmed and upper-cased.
    EXPECT_EQ(store::get_policy_forced_algorithm(), "CHACHA20");
    EXPECT_EQ(store::get_policy_min_argon2_memory_mb(), 64);
    EXPECT_EQ(store::get_policy_max_file_size_mb(), 500);
    EXPECT_EQ(store::get_policy_versions_to_keep(), 3);
    EXPECT_EQ(raw_config_row("performance_chunk_size_mb"), "64");
    EXPECT_EQ(raw_config_row("performance_ram_open_mb"), "4");

    // With the performance arguments left out, their rows get 8 and 32, the same values as the
    // defaults.
    store::set_policy_values(0, "", 0, "", -1);
    EXPECT_EQ(raw_config_row("performance_chunk_size_mb"), "8");
    EXPECT_EQ(raw_config_row("performance_ram_open_mb"), "32");
    EXPECT_EQ(store::get_policy_versions_to_keep(), -1) << "stored without bounds";

    struct Case
    {
        std::string chunk, ram;
        std::int64_t chunk_mb, ram_mb;
    };
    // Reading clamps as well: chunk size into 1..64 and RAM open into 4..1024. For example, a
    // stored chunk of 0 reads as 1 and a RAM of 2048 as 1024, while 16 and 100 pass unchanged.
    for (const Case& c :
         std::vector<Case>{{"0", "3", 1, 4}, {"65", "2048", 64, 1024}, {"16", "100", 16, 100}}) {
        SCOPED_TRACE(c.chunk + "/" + c.ram);
        write_config_row_directly("performance_chunk_size_mb", c.chunk);
        write_config_row_directly("performance_ram_open_mb", c.ram);
        const auto controls = store::get_performance_controls();
        EXPECT_EQ(controls.chunk_size_mb, c.chunk_mb);
        EXPECT_EQ(controls.ram_open_mb, c.ram_mb);
    }
}

TEST_F(SettingsTest, PreviewListDistinguishesAbsentFromEmpty)
{
    // With no row, the seven default preview extensions apply; an empty row means an empty list,
    // not the defaults.
    EXPECT_EQ(store::get_policy_preview_extensions().size(), 7u);
    store::set_config("policy_preview_extensions", "");
    EXPECT_TRUE(store::get_policy_preview_extensions().empty());
    // Entries are lowercased, but a missing leading dot is not added.
    store::set_config("policy_preview_extensions", "TXT,.Md");
    EXPECT_THAT(store::get_policy_preview_extensions(), ElementsAre("txt", ".md"));
}

TEST_F(SettingsTest, EnterpriseControlsRoundTripWithoutRevealingTheToken)
{
    // Text fields are trimmed and the extension list lowercased; the token is a secret-bearing
    // key, so it is sealed like the others.
    store::set_enterprise_controls({.air_gapped_mode = true,
                                    .offline_mfa_enabled = true,
                                    .require_tpm_for_secrets = false,
                                    .strict_zero_knowledge_mode = true,
                                    .disable_recovery_reset = true,
                                    .recipient_bound_shares = false,
                                    .preview_extensions = " .TXT,.PNG ",
                                    .central_management_url = "  https://cm.example.org  ",
                                    .central_management_token = "  tok-123  "});
    auto controls = store::get_enterprise_controls();
    EXPECT_TRUE(controls.air_gapped_mode);
    EXPECT_TRUE(controls.offline_mfa_enabled);
    EXPECT_FALSE(controls.require_tpm_for_secrets);
    EXPECT_TRUE(controls.strict_zero_knowledge_mode);
    EXPECT_TRUE(controls.disable_recovery_reset);
    EXPECT_FALSE(controls.recipient_bound_shares);
    EXPECT_THAT(controls.preview_extensions, ElementsAre(".txt", ".png"));
    EXPECT_EQ(controls.central_management_url, "https://cm.example.org");
    EXPECT_TRUE(controls.central_management_token);
    EXPECT_EQ(store::get_config("central_management_token"), "tok-123");

    // Only "1" counts as on, after trimming.
    write_config_row_directly("air_gapped_mode", " 1 ");
    write_config_row_directly("offline_mfa_enabled", "true");
    controls = store::get_enterprise_controls();
    EXPECT_TRUE(controls.air_gapped_mode);
    EXPECT_FALSE(controls.offline_mfa_enabled);

    // Setting the token to empty makes the control report no token.
    store::set_config("central_management_token", "");
    EXPECT_FALSE(store::get_enterprise_controls().central_management_token);
}

TEST_F(SettingsTest, StrictPostureNeedsStrictModeRecoveryLockAndContainerGate)
{
    // Strict mode plus the recovery lock is not enough on its own: without container_only_mode the
    // posture stays non-strict and the container gate reads off.
    store::set_config("strict_zero_knowledge_mode", "1");
    store::set_config("disable_recovery_reset", "1");
    auto posture = store::get_zero_knowledge_posture();
    EXPECT_FALSE(posture.strict_zero_knowledge);
    EXPECT_FALSE(posture.container_gate_enabled);
    EXPECT_FALSE(posture.recovery_present);
    EXPECT_FALSE(posture.server_side_plaintext);
    EXPECT_TRUE(posture.local_first_workspace);
    EXPECT_TRUE(posture.mail_required_for_verification);
    EXPECT_FALSE(posture.offline_verification_available);
    EXPECT_EQ(posture.notes,
              "Tarnwick follows a local-first controlled-access posture. It reduces server-side knowledge "
              "and keeps "
              "plaintext local, but recovery and managed workflows mean the product should be described as "
              "zero-knowledge-oriented rather than strict zero-knowledge.");

    // With container_only_mode and air_gapped_mode also on, the posture becomes strict, offline
    // verification becomes available, and mail is no longer needed for verification.
    store::set_config("container_only_mode", "1");
    store::set_config("air_gapped_mode", "1");
    posture = store::get_zero_knowledge_posture();
    EXPECT_TRUE(posture.strict_zero_knowledge);
    EXPECT_TRUE(posture.offline_verification_available);
    EXPECT_FALSE(posture.mail_required_for_verification);
    EXPECT_EQ(
        posture.notes,
        "Tarnwick follows a local-first controlled-access posture. Strict zero-knowledge mode is active: "
        "recovery reset is disabled, recipient-bound shares are available, new files avoid account-bound "
        "unwrap paths, and the mounted secure workspace is treated as the primary gate.");
}

TEST_F(SettingsTest, MailSettingsAreTrimmedExceptThePassword)
{
    // Every field except the password is trimmed before it is stored; TLS false is stored as "0".
    store::save_mail_settings(
        " smtp.example.org ", " 2525 ", " user ", " p w ", " Sender@Example.org ", false);
    EXPECT_EQ(raw_config_row("mail_host"), "smtp.example.org");
    EXPECT_EQ(raw_config_row("mail_port"), "2525");
    EXPECT_EQ(raw_config_row("mail_user"), "user");
    EXPECT_EQ(raw_config_row("mail_from"), "Sender@Example.org");
    EXPECT_EQ(raw_config_row("mail_tls"), "0");
    const auto mail = store::load_mail_settings();
    EXPECT_EQ(mail.password, " p w ");
    EXPECT_EQ(mail.sender, "Sender@Example.org");
    EXPECT_FALSE(mail.tls);
}

// Export holds a single "config" object whose keys come out sorted. The signature row is included
// and the sealed API key left out.
TEST_F(SettingsTest, ExportListsEveryPlainRowInKeyOrder)
{
    store::set_config("resend_api_key", "re_secret");
    store::set_config("app_language", "tr");
    store::set_config("air_gapped_mode", "1");
    const core::Json exported = store::export_app_settings();
    ASSERT_EQ(exported.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : exported["config"].items()) {
        keys.push_back(key);
    }
    EXPECT_THAT(keys, ElementsAre("__critical_config_sig", "air_gapped_mode", "app_language"));
    EXPECT_EQ(exported["config"]["app_language"], "tr");
}

TEST_F(SettingsTest, AuditSigningKeyIsCreatedOnceAndSealed)
{
    // The key is 64 lower-case hex characters. A second call returns the same key, and its text
    // never appears on disk, so it is kept sealed.
    const std::string key = store::get_or_create_audit_signing_key();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(store::get_or_create_audit_signing_key(), key);
    EXPECT_EQ(database_bytes().find(key), std::string::npos);

    store::detail::forget_cached_secrets(); // a later start opens it with the stored sealing key
    EXPECT_EQ(store::get_or_create_audit_signing_key(), key);
}

TEST_F(SettingsTest, AppModeComesFromTheSettingThenTheEnvironment)
{
    struct Case
    {
        const char* stored;
        std::optional<std::string> environment;
        store::AppMode expected;
    };
    // A non-empty stored mode takes precedence over TARNWICK_ENV. Both are trimmed and compared
    // without regard to case, and any other word, such as "staging", gives development.
    const Case cases[] = {
        {"", std::nullopt, store::AppMode::development},
        {"", "production", store::AppMode::production},
        {"", " PRODUCTION ", store::AppMode::production},
        {"development", "production", store::AppMode::development},
        {" Production", std::nullopt, store::AppMode::production},
        {"staging", "production", store::AppMode::development},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const ScopedEnv env("TARNWICK_ENV", c.environment);
        store::set_config("app_mode", c.stored);
        EXPECT_EQ(store::get_app_mode(), c.expected);
    }
}

} // namespace
