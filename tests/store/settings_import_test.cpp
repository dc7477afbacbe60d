/*
 * Tests import_known_settings, which takes the "config" object of a JSON payload and writes only
 * known, non-secret keys into the store's config as text. Booleans become "1" and "0", null
 * becomes "", numbers keep their written form, and arrays and objects become compact JSON in their
 * given key order. Applied and skipped keys are both reported in payload order. After an import
 * the config signature still verifies as "ok". Malformed payloads throw "Invalid settings payload"
 * and change nothing, while a payload without "config" applies nothing and does not throw.
 */
#include "store/secure_db.h"
#include "tests/support/temp_data_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace {
using ::testing::ElementsAre;

class SettingsImportTest : public tests::DataDirTest
{
};

TEST_F(SettingsImportTest, WritesEachEntryAsText)
{
    // 1.5 must come back as "1.5", and the nested object keeps b before a rather than being
    // re-sorted.
    const core::Json payload = core::parse_json(R"({"config": {
        "app_language": "de", "policy_max_file_size_mb": 25, "session_timeout_minutes": 1.5,
        "air_gapped_mode": true, "recipient_bound_shares": false, "policy_forced_algorithm": null,
        "policy_allowed_extensions": [1, "a"], "central_management_url": {"b": 1, "a": "x"}}})");
    const store::SettingsImportResult result = store::import_known_settings(payload);

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"app_language", "de"},
        {"policy_max_file_size_mb", "25"},
        {"session_timeout_minutes", "1.5"},
        {"air_gapped_mode", "1"},
        {"recipient_bound_shares", "0"},
        {"policy_forced_algorithm", ""},
        {"policy_allowed_extensions", R"([1,"a"])"},
        {"central_management_url", R"({"b":1,"a":"x"})"},
    };
    std::vector<std::string> keys;
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        EXPECT_EQ(store::get_config(key), value);
        keys.push_back(key);
    }
    EXPECT_EQ(result.applied, keys) << "in the payload's order";
    EXPECT_TRUE(result.skipped.empty());
    // The import re-signs the critical config, so verification still reports ok afterwards.
    EXPECT_EQ(store::verify_config_signature().reason, "ok");
}

// Secret keys, the seed and signature rows, and unknown keys are skipped, and their existing
// values stay. Known keys such as allow_backup_exports are written, and a string "1" is stored as
// given.
TEST_F(SettingsImportTest, SkipsSecretsTheSignatureTheSeedAndUnknownKeys)
{
    store::set_config("offline_totp_secret", "JBFHX9CSUMMI2IFV");
    store::set_config("resend_api_key", "re_kept");
    store::set_config("policy_max_file_size_mb", "10");
    store::set_config("air_gapped_mode", "0");
    ASSERT_TRUE(store::verify_config_signature().valid);
    // A 64-character signature from elsewhere must never be stored; the row afterwards is the
    // store's own re-signature.
    const std::string foreign(64, 'a');
    core::Json payload;
    payload["config"]["policy_max_file_size_mb"] = 25;
    payload["config"]["resend_api_key"] = "re_imported";
    payload["config"]["offline_totp_secret"] = "AAAAAAAAAAAAAAAA";
    payload["config"]["audit_signing_key"] = "00";
    payload["config"]["__critical_config_seed"] = "known-seed";
    payload["config"]["__critical_config_sig"] = foreign;
    payload["config"]["made_up_key"] = "x";
    payload["config"]["allow_backup_exports"] = true;
    payload["config"]["air_gapped_mode"] = "1";

    const store::SettingsImportResult result = store::import_known_settings(payload);

    EXPECT_THAT(result.applied,
                ElementsAre("policy_max_file_size_mb", "allow_backup_exports", "air_gapped_mode"));
    EXPECT_THAT(result.skipped,
                ElementsAre("resend_api_key",
                            "offline_totp_secret",
                            "audit_signing_key",
                            "__critical_config_seed",
                            "__critical_config_sig",
                            "made_up_key"));
    EXPECT_EQ(store::get_config("policy_max_file_size_mb"), "25");
    EXPECT_EQ(store::get_config("allow_backup_exports"), "1");
    EXPECT_EQ(store::get_config("air_gapped_mode"), "1");
    EXPECT_EQ(store::get_config("offline_totp_secret"), "JBFHX9CSUMMI2IFV");
    EXPECT_EQ(store::get_config("resend_api_key"), "re_kept");
    EXPECT_EQ(store::get_config("made_up_key", "absent"), "absent");
    // The seed row is never created by an import.
    EXPECT_EQ(raw_config_row("__critical_config_seed"), std::nullopt);
    EXPECT_NE(raw_config_row("__critical_config_sig"), foreign);
    EXPECT_EQ(store::verify_config_signature().reason, "ok");
}

TEST_F(SettingsImportTest, MalformedPayloadsChangeNothing)
{
    store::set_config("app_language", "en");
    store::set_config("policy_max_file_size_mb", "10");
    // A payload without a "config" member is not an error; it simply applies nothing.
    const auto none = store::import_known_settings(core::parse_json(R"({"other": {"app_language": "de"}})"));
    EXPECT_TRUE(none.applied.empty());

    // Each of these has a config that is not an object, or is not an object at all. Each must
    // throw before anything is written, so both earlier values stay.
    for (const char* text : {R"({"config": [["app_language", "de"]]})",
                             R"({"config": ["policy_max_file_size_mb"]})",
                             R"([{"config": {}}])",
                             R"([1, 2])",
                             R"("config")",
                             R"({"config": "app_language=de"})"}) {
        SCOPED_TRACE(text);
        try {
            store::import_known_settings(core::parse_json(text));
            ADD_FAILURE() << "accepted";
        } catch (const core::Error& e) {
            EXPECT_STREQ(e.what(), "Invalid settings payload");
        }
        EXPECT_EQ(store::get_config("app_language"), "en");
        EXPECT_EQ(store::get_config("policy_max_file_size_mb"), "10");
    }
}

} // namespace
