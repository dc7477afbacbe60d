#include "store/secure_db.h"
#include "tests/support/temp_data_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {
using ::testing::ElementsAre;

class SettingsImportTest : public tests::DataDirTest
{
};

TEST_F(SettingsImportTest, KnownKeysApplyAndSecretsSignatureAndUnknownKeysAreSkipped)
{
    store::set_config("offline_totp_secret", "JBSWY3DPEHPK3PXP");
    store::set_config("policy_max_file_size_mb", "10");
    ASSERT_TRUE(store::verify_config_signature().valid);
    const core::Json payload = core::parse_json(R"({"config": {
        "policy_max_file_size_mb": 25,
        "offline_totp_secret": "AAAAAAAAAAAAAAAA",
        "audit_signing_key": "00",
        "__critical_config_sig": "forged",
        "made_up_key": "x",
        "allow_backup_exports": true}})");

    const store::SettingsImportResult result = store::import_known_settings(payload);

    EXPECT_THAT(result.applied, ElementsAre("policy_max_file_size_mb", "allow_backup_exports"));
    EXPECT_THAT(
        result.skipped,
        ElementsAre("offline_totp_secret", "audit_signing_key", "__critical_config_sig", "made_up_key"));
    EXPECT_EQ(store::get_config("policy_max_file_size_mb"), "25");
    EXPECT_EQ(store::get_config("allow_backup_exports"), "1");
    EXPECT_EQ(store::get_config("offline_totp_secret"), "JBSWY3DPEHPK3PXP");
    EXPECT_EQ(store::get_config("made_up_key", "absent"), "absent");
    EXPECT_TRUE(store::verify_config_signature().valid);
}

TEST_F(SettingsImportTest, MalformedPayloadsChangeNothing)
{
    store::set_config("policy_max_file_size_mb", "10");
    for (const char* text :
         {R"([1, 2])", R"({"config": ["policy_max_file_size_mb"]})", R"({"config": "x"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(store::import_known_settings(core::parse_json(text)), core::Error);
    }
    const auto none = store::import_known_settings(core::parse_json(R"({"other": {}})"));
    EXPECT_TRUE(none.applied.empty());
    EXPECT_EQ(store::get_config("policy_max_file_size_mb"), "10");
}

} // namespace
