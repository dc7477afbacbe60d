#include "secrets/secret_store.h"
#include "store/secure_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

// These run only inside tests/secrets/secret_service.test.sh, one phase at a
// time, against one database (SECURE_DB_PATH) and one real gnome-keyring: the
// values are sealed while the keyring is open, the keyring is then locked, and
// opened again with its password before the last phase reads everything back.
namespace {
using ::testing::HasSubstr;

bool in_phase(std::string_view phase)
{
    const char* value = std::getenv("TARNWICK_REAL_SECRET_SERVICE");
    return value != nullptr && value == phase;
}

const std::vector<std::pair<std::string, std::string>> SEALED = {
    {"resend_api_key", "re_real_keyring_key"},
    {"central_management_token", "cm-real-keyring-token"},
    {"offline_totp_secret", "JBSWY3DPEHPK3PXPREALKEYRING2345"},
    {"audit_signing_key", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
};

TEST(RealKeyringSettings, SealWhileUnlocked)
{
    if (!in_phase("unlocked")) {
        GTEST_SKIP() << "needs the unlocked keyring of secret_service.test.sh";
    }
    for (const auto& [key, value] : SEALED) {
        store::set_config(key, value);
    }
    store::set_config("air_gapped_mode", "1");
    EXPECT_EQ(store::verify_config_signature().reason, "ok");
    EXPECT_EQ(store::get_config("resend_api_key"), "re_real_keyring_key");
}

TEST(RealKeyringSettings, LockedKeyringChangesNothing)
{
    if (!in_phase("locked")) {
        GTEST_SKIP() << "needs the locked keyring of secret_service.test.sh";
    }
    const auto check = store::verify_config_signature();
    EXPECT_FALSE(check.available);
    EXPECT_EQ(check.reason, "secret-store-not-answering");
    // The values read as unset meanwhile; nothing is drawn anew and nothing is
    // written, whichever setting is asked for.
    EXPECT_EQ(store::get_config("resend_api_key", "unset"), "unset");
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"resend_api_key", "re_replacement"}, {"app_language", "de"}}) {
        SCOPED_TRACE(key);
        try {
            store::set_config(key, value);
            ADD_FAILURE() << "a write went through without the keyring";
        } catch (const store::SecretStoreNotAnswering& e) {
            EXPECT_THAT(e.what(), HasSubstr("did not answer"));
        }
    }
    EXPECT_THROW((void)store::get_or_create_audit_signing_key(), store::SecretStoreNotAnswering);
    EXPECT_EQ(store::check_secret_settings().sealing_key, "secret-store-not-answering");
}

TEST(RealKeyringSettings, EverySealedValueReadsAfterTheLock)
{
    if (!in_phase("reopened")) {
        GTEST_SKIP() << "needs the reopened keyring of secret_service.test.sh";
    }
    for (const auto& [key, value] : SEALED) {
        SCOPED_TRACE(key);
        EXPECT_EQ(store::get_config(key), value);
    }
    EXPECT_EQ(store::get_config("app_language", "en"), "en");
    const auto check = store::verify_config_signature();
    EXPECT_TRUE(check.valid);
    EXPECT_EQ(check.reason, "ok");
    EXPECT_EQ(check.secret_source, "secret-store");
    const auto status = store::check_secret_settings();
    EXPECT_EQ(status.sealing_key, "present");
    EXPECT_TRUE(status.unreadable_keys.empty());
}

} // namespace
