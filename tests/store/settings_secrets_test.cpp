#include "core/encoding.h"
#include "secrets/secret_store.h"
#include "secrets/secret_store_backends.h"
#include "store/secure_db.h"
#include "tests/support/temp_data_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tests::ScopedEnv;

const std::vector<std::pair<std::string, std::string>> SEALED_VALUES = {
    {"resend_api_key", "re_kept_key"},
    {"central_management_token", "cm-kept-token"},
    {"offline_totp_secret", "JBSWY3DPEHPK3PXPKEPTSECRET234567"},
    {"audit_signing_key", "aa112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
};

core::Bytes slot_bytes(std::string_view slot)
{
    const auto loaded = secrets::load_secret(slot);
    return loaded ? core::Bytes(loaded->begin(), loaded->end()) : core::Bytes{};
}

/// Runs `work` on its own thread and fails the whole run, rather than hanging
/// it, when `work` has not finished within two seconds.
template <typename F> void within_watchdog(const char* what, F work)
{
    std::packaged_task<void()> task(std::move(work));
    auto done = task.get_future();
    std::thread(std::move(task)).detach();
    if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not finish within 2 seconds: deadlocked\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    done.get();
}

class SettingsSecretsTest : public tests::DataDirTest
{
protected:
    void seal_all()
    {
        for (const auto& [key, value] : SEALED_VALUES) {
            store::set_config(key, value);
        }
        store::set_config("air_gapped_mode", "1");
        ASSERT_EQ(store::verify_config_signature().reason, "ok");
    }
    void expect_all_readable()
    {
        for (const auto& [key, value] : SEALED_VALUES) {
            SCOPED_TRACE(key);
            EXPECT_EQ(store::get_config(key), value);
        }
    }
    std::map<std::string, std::optional<std::string>> raw_rows()
    {
        std::map<std::string, std::optional<std::string>> rows;
        for (const auto& key : {"resend_api_key",
                                "central_management_token",
                                "offline_totp_secret",
                                "audit_signing_key",
                                "air_gapped_mode",
                                "app_language",
                                "__critical_config_sig"}) {
            rows[key] = raw_config_row(key);
        }
        return rows;
    }
};

// A lookup that fails (locked keyring with its prompt dismissed, an error, the
// time limit) must never be read as an empty slot: no new sealing key or signing
// secret is drawn, no row changes, and every value opens once the store answers.
TEST_F(SettingsSecretsTest, FailedLookupNeverReplacesAKey)
{
    seal_all();
    const core::Bytes sealing_key = slot_bytes(store::SETTINGS_SEALING_SLOT);
    const core::Bytes signing_secret = slot_bytes(store::SIGNING_SECRET_SLOT);
    ASSERT_EQ(sealing_key.size(), 32U);
    const auto rows_before = raw_rows();
    secrets::detail::set_secret_tool_time_limit(std::chrono::milliseconds(500));

    for (const std::string mode : {"locked", "lookup-fails", "hang"}) {
        SCOPED_TRACE(mode);
        store::detail::forget_cached_secrets(); // as in a new process
        {
            ScopedEnv failing("TARNWICK_FAKE_SECRET_TOOL_MODE", mode);
            for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                     {"resend_api_key", "re_new"}, {"app_language", "de"}}) {
                SCOPED_TRACE(key);
                try {
                    store::set_config(key, value);
                    ADD_FAILURE() << "written without the secret store";
                } catch (const store::SecretStoreNotAnswering& e) {
                    EXPECT_THAT(e.what(), HasSubstr("did not answer"));
                    EXPECT_THAT(e.what(), HasSubstr("nothing was changed"));
                }
            }
            const auto check = store::verify_config_signature();
            EXPECT_FALSE(check.available);
            EXPECT_FALSE(check.valid);
            EXPECT_EQ(check.reason, "secret-store-not-answering");
            EXPECT_THROW((void)store::get_or_create_audit_signing_key(), store::SecretStoreNotAnswering);
            EXPECT_THROW(
                (void)store::import_known_settings(core::parse_json(R"({"config": {"app_language": "de"}})")),
                store::SecretStoreNotAnswering);
            EXPECT_EQ(store::get_config("resend_api_key", "unset"), "unset");
        }
        EXPECT_EQ(raw_rows(), rows_before);
        EXPECT_EQ(slot_bytes(store::SETTINGS_SEALING_SLOT), sealing_key);
        EXPECT_EQ(slot_bytes(store::SIGNING_SECRET_SLOT), signing_secret);
    }
    secrets::detail::set_secret_tool_time_limit(std::chrono::seconds(60));
    store::detail::forget_cached_secrets();
    expect_all_readable();
    EXPECT_EQ(store::verify_config_signature().reason, "ok");
}

// After a keyring reset the store answers that the sealing key is gone. While
// sealed values remain, no new key is drawn; once the owner sets the unreadable
// values aside (kept in a file, never dropped), they can be entered anew.
TEST_F(SettingsSecretsTest, LostSealingKeyIsNotReplacedUntilTheOwnerSetsTheValuesAside)
{
    seal_all();
    ASSERT_TRUE(secrets::clear_secret(store::SETTINGS_SEALING_SLOT));
    store::detail::forget_cached_secrets();
    const auto rows_before = raw_rows();

    std::vector<std::string> warnings;
    store::set_settings_warning_sink([&](std::string_view message) { warnings.emplace_back(message); });
    EXPECT_EQ(store::get_config("resend_api_key"), "");
    EXPECT_EQ(store::get_config("resend_api_key"), "");
    ASSERT_EQ(warnings.size(), 1U) << "one warning per key";
    EXPECT_THAT(warnings[0], HasSubstr("resend_api_key cannot be read"));
    EXPECT_EQ(warnings[0].find("re_kept"), std::string::npos);
    store::set_settings_warning_sink(nullptr);

    try {
        store::set_config("resend_api_key", "re_entered_again");
        ADD_FAILURE() << "a new sealing key was drawn while sealed values remain";
    } catch (const store::Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("missing from the system secret store"));
        EXPECT_THAT(e.what(), HasSubstr("audit_signing_key, central_management_token"));
    }
    EXPECT_EQ(raw_rows(), rows_before);
    EXPECT_EQ(secrets::lookup_secret(store::SETTINGS_SEALING_SLOT).status,
              secrets::SecretLookupStatus::missing);

    const auto aside = store::set_aside_unreadable_secret_settings();
    EXPECT_EQ(aside.keys.size(), SEALED_VALUES.size());
    const core::Json kept = core::parse_json(tests::read_file(aside.file));
    for (const auto& [key, value] : SEALED_VALUES) {
        SCOPED_TRACE(key);
        EXPECT_EQ(kept["sealed_settings"][key], rows_before.at(key).value());
        EXPECT_EQ(raw_config_row(key), std::nullopt);
    }
    EXPECT_EQ(fs::status(aside.file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(store::verify_config_signature().reason, "ok") << "setting aside re-signs";

    store::set_config("resend_api_key", "re_entered_again");
    EXPECT_EQ(store::get_config("resend_api_key"), "re_entered_again");
    EXPECT_EQ(store::get_or_create_audit_signing_key().size(), 64U);
    EXPECT_TRUE(store::check_secret_settings().unreadable_keys.empty());
}

// An earlier store's sealed seed with no signing secret in the secret store:
// obtaining the secret unseals the seed, which asks for the sealing key again.
TEST_F(SettingsSecretsTest, SealedSeedWithoutSigningSecretDoesNotDeadlock)
{
    store::set_config("__critical_config_seed", "seed-of-an-earlier-store");
    ASSERT_TRUE(secrets::clear_secret(store::SIGNING_SECRET_SLOT));
    store::detail::forget_cached_secrets();
    within_watchdog("verification", [] {
        const auto check = store::verify_config_signature();
        EXPECT_EQ(check.secret_source, "legacy-seed");
        EXPECT_TRUE(check.available);
    });
    within_watchdog("a settings write", [] { store::set_config("air_gapped_mode", "1"); });
    within_watchdog("an import into a fresh store", [this] {
        ASSERT_TRUE(secrets::clear_secret(store::SIGNING_SECRET_SLOT));
        fs::remove(db_path());
        store::detail::forget_ensured_schemas();
        store::detail::forget_cached_secrets();
        store::import_known_settings(core::parse_json(
            R"({"config": {"__critical_config_seed": "imported-seed", "app_language": "de"}})"));
        EXPECT_EQ(store::verify_config_signature().reason, "ok");
    });
}

// While the secret store is asked (which may wait for an unlock prompt), the
// database's write lock stays free for other writers.
TEST_F(SettingsSecretsTest, SecretStoreIsAskedOutsideTheWriteLock)
{
    seal_all();
    store::detail::forget_cached_secrets();
    const fs::path gate = root() / "gate";
    ScopedEnv gated("TARNWICK_FAKE_SECRET_TOOL_GATE", gate.string());
    auto verification = std::async(std::launch::async, [] { return store::verify_config_signature(); });
    auto write = std::async(std::launch::async, [] { store::set_config("app_language", "de"); });
    for (int i = 0; i < 200 && !fs::exists(gate.string() + ".started"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(gate.string() + ".started"));
    // Both callers now wait on the secret store; a plain write must not wait for them.
    EXPECT_NO_THROW(store::log_audit("owner", "probe", "", "success"));
    tests::write_file(gate.string() + ".release", "");
    EXPECT_EQ(verification.get().reason, "ok");
    write.get();
    EXPECT_EQ(store::get_config("app_language"), "de");
}

} // namespace
