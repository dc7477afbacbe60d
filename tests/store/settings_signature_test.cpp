/*
 * Tests the tamper signature over a fixed set of critical settings: store::verify_config_signature
 * checks the stored HMAC-SHA256 row, writes a baseline when none is stored, and set_config
 * re-signs on each write. Each test starts from the fixture's data directory and uses the store's
 * public calls. Outside edits are simulated by writing or deleting rows directly. The cases check
 * which keys the signature covers, the exact canonical payload bytes, and how the stored hex is
 * trimmed. They also check where the signing secret comes from: the system secret store, a seed
 * row left by an earlier store, or, with PATH pointed at an empty directory, a secret kept only in
 * this process.
 */
#include "core/crypto.h"
#include "core/encoding.h"
#include "secrets/secret_store.h"
#include "store/secure_db.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

namespace {
using tests::ScopedEnv;

class SettingsSignatureTest : public tests::DataDirTest
{
protected:
    // Opens a separate connection and deletes the row with plain SQL, so the store gets no chance
    // to re-sign; this is how the tests simulate an outside edit.
    void delete_row_directly(std::string_view key)
    {
        store::Connection conn = store::Connection::open(db_path());
        conn.execute("DELETE FROM app_config WHERE config_key = ?", {key});
    }
};

// Builds a signature with the layout the store is expected to use: HMAC-SHA256 keyed by the key
// text exactly as given (a hex seed is not decoded first), then hex-encoded. Tests use it to forge
// rows signed with a known seed.
std::string hex_hmac(std::string_view key, std::string_view payload)
{
    return core::to_hex(core::hmac_sha256(core::as_bytes(key), core::as_bytes(payload)));
}

TEST_F(SettingsSignatureTest, FreshStoreCreatesBaselineThenVerifies)
{
    // A fresh directory has no signature row, so the first call draws a secret, keeps it in the
    // secret store and writes a baseline; a baseline counts as valid.
    auto first = store::verify_config_signature();
    EXPECT_TRUE(first.available);
    EXPECT_TRUE(first.valid);
    EXPECT_EQ(first.reason, "baseline-created");
    EXPECT_EQ(first.secret_source, "secret-store");
    // The drawn secret sits in the secret store under SIGNING_SECRET_SLOT and is 32 bytes long.
    const auto secret = secrets::load_secret(store::SIGNING_SECRET_SLOT);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 32u);

    // The second call finds the baseline it just wrote and checks against it.
    auto second = store::verify_config_signature();
    EXPECT_TRUE(second.valid);
    EXPECT_EQ(second.reason, "ok");
}

TEST_F(SettingsSignatureTest, OutsideEditsOfSignedKeysAreDetected)
{
    struct Case
    {
        std::string key;
        std::string value;
        bool still_valid;
    };
    // The first four keys are covered by the signature, so a direct write must break it; the last
    // three are outside it, including a key the store does not know, and verification stays ok.
    const std::vector<Case> cases = {
        {"air_gapped_mode", "1", false},
        {"owner_email", "intruder@example.com", false},
        {"resend_api_key", "re_planted_in_the_clear", false},
        {"policy_allowed_extensions", ".exe", false},
        {"app_language", "de", true},
        {"session_timeout_minutes", "120", true},
        {"some_unknown_key", "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // A write through the store re-signs, which restores a valid state whatever the previous
        // case left behind.
        store::set_config("air_gapped_mode", "0");
        ASSERT_EQ(store::verify_config_signature().reason, "ok");

        // The direct write skips re-signing, so only covered keys can change the outcome.
        write_config_row_directly(c.key, c.value);
        const auto result = store::verify_config_signature();
        EXPECT_EQ(result.valid, c.still_valid);
        EXPECT_EQ(result.reason, c.still_valid ? "ok" : "config-signature-mismatch");
        // Verification never repairs; the next write through the store re-signs.
        EXPECT_EQ(store::verify_config_signature().valid, c.still_valid);
        // Removing the planted row puts uncovered keys back as they were; for covered keys the
        // next iteration's set_config re-signs anyway.
        delete_row_directly(c.key);
    }
}

TEST_F(SettingsSignatureTest, MissingOrStrangeSignatureRows)
{
    store::set_config("air_gapped_mode", "1");
    // A signature row is 64 hex characters, the hex form of a 32-byte HMAC-SHA256.
    const std::string good = raw_config_row("__critical_config_sig").value();
    EXPECT_EQ(good.size(), 64u);

    // With the row gone, verification writes a new baseline; settings and secret are unchanged, so
    // it equals the old row byte for byte.
    delete_row_directly("__critical_config_sig");
    EXPECT_EQ(store::verify_config_signature().reason, "baseline-created");
    EXPECT_EQ(raw_config_row("__critical_config_sig"), good);

    // A row holding only whitespace is treated like a missing one and gets a new baseline.
    write_config_row_directly("__critical_config_sig", "  \t ");
    EXPECT_EQ(store::verify_config_signature().reason, "baseline-created");

    write_config_row_directly("__critical_config_sig", "  " + good + "\n");
    EXPECT_EQ(store::verify_config_signature().reason, "ok") << "the stored text is compared trimmed";

    // The first odd value swaps two hex digits for a two-byte UTF-8 letter, so its byte length is
    // still 64; the second is one digit short; the third is not hex at all. Each is reported as a
    // mismatch, not replaced by a baseline.
    for (const std::string& odd :
         std::vector<std::string>{"é" + good.substr(2), good.substr(0, 63), "ünïcödé"}) {
        SCOPED_TRACE(odd);
        write_config_row_directly("__critical_config_sig", odd);
        const auto result = store::verify_config_signature();
        EXPECT_FALSE(result.valid);
        EXPECT_EQ(result.reason, "config-signature-mismatch");
    }
}

TEST_F(SettingsSignatureTest, SignatureCoversTheExactPayloadBytes)
{
    // Only the first four keys below feed the payload; app_language is written too but stays
    // outside it.
    store::set_config("owner_email", "owner@example.com");
    store::set_config("resend_test_recipient", "Zo\xc3\xab <z@x.org>/\x7f");
    store::set_config("central_management_url", "https://h/\xf0\x9f\x98\x80\t\"q\"\\");
    store::set_config("resend_api_key", "re_key");
    store::set_config("app_language", "tr");

    // Sorted keys, no blanks, ASCII only with lower-case \u escapes (surrogate
    // pairs beyond the basic plane, 0x7f escaped), "/" left alone, and the
    // sealed API key signed as its plain value.
    const std::string expected_payload =
        R"({"central_management_url":"https://h/\ud83d\ude00\t\"q\"\\","owner_email":"owner@example.com",)"
        R"("resend_api_key":"re_key","resend_test_recipient":"Zo\u00eb <z@x.org>/\u007f"})";
    // The expected row is recomputed from the stored secret over the literal payload and must
    // match exactly, so any change to key order or escaping fails here.
    const auto secret = secrets::load_secret(store::SIGNING_SECRET_SLOT);
    ASSERT_TRUE(secret);
    const std::string expected =
        core::to_hex(core::hmac_sha256(core::view(*secret), core::as_bytes(expected_payload)));
    EXPECT_EQ(raw_config_row("__critical_config_sig"), expected);
    EXPECT_EQ(store::verify_config_signature().reason, "ok");
}

TEST_F(SettingsSignatureTest, EarlierStoreSeedSignsUntilTheSecretStoreHoldsASecret)
{
    // The seed and signature rows are planted before the secret store holds any signing secret.
    const std::string seed = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    write_config_row_directly("__critical_config_seed", seed);
    write_config_row_directly("owner_email", "\xc3\xb6@x.org");
    write_config_row_directly("__critical_config_sig", hex_hmac(seed, R"({"owner_email":"\u00f6@x.org"})"));

    const auto result = store::verify_config_signature();
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.reason, "ok");
    EXPECT_EQ(result.secret_source, "legacy-seed");
    EXPECT_FALSE(secrets::load_secret(store::SIGNING_SECRET_SLOT)) << "a seed is used, not replaced";
    EXPECT_EQ(raw_config_row("__critical_config_seed"), seed) << "the earlier store's row is left as it was";

    // Once the secret store holds a secret, it takes precedence over the seed.
    const core::Bytes stored(32, 0x5a);
    // Storing a different secret makes the store use it instead of the seed, so the row signed
    // with the seed no longer matches.
    ASSERT_TRUE(secrets::store_secret(store::SIGNING_SECRET_SLOT, stored));
    const auto after = store::verify_config_signature();
    EXPECT_EQ(after.reason, "config-signature-mismatch");
    EXPECT_EQ(after.secret_source, "secret-store");
}

TEST_F(SettingsSignatureTest, LostSigningSecretIsReplacedAndReportedAsMismatch)
{
    store::set_config("air_gapped_mode", "1");
    ASSERT_EQ(store::verify_config_signature().reason, "ok");

    // After the secret is cleared and the cache dropped, the next call draws a fresh secret. The
    // old signature cannot match it, so the call reports a mismatch instead of writing a new
    // baseline.
    ASSERT_TRUE(secrets::clear_secret(store::SIGNING_SECRET_SLOT));
    store::detail::forget_cached_secrets(); // as after a restart
    EXPECT_EQ(store::verify_config_signature().reason, "config-signature-mismatch");
    EXPECT_TRUE(secrets::load_secret(store::SIGNING_SECRET_SLOT)) << "a new secret was drawn and kept";

    store::set_config("app_language", "fr"); // any write re-signs under the new secret
    EXPECT_EQ(store::verify_config_signature().reason, "ok");
}

TEST_F(SettingsSignatureTest, WithoutASecretStoreTheSecretLivesOnlyInThisProcess)
{
    // PATH pointed at an empty directory leaves the store with no secret store, so it falls back
    // to a secret held in memory.
    tests::TempDir empty("no-tools");
    ScopedEnv path("PATH", empty.path().string());

    // Even without a secret store, the first verification still writes a baseline and counts as
    // valid.
    const auto first = store::verify_config_signature();
    EXPECT_TRUE(first.valid);
    EXPECT_EQ(first.reason, "baseline-created");
    EXPECT_EQ(first.secret_source, "process-only");
    store::set_config("air_gapped_mode", "1");
    EXPECT_EQ(store::verify_config_signature().reason, "ok");

    // Nothing about the secret reached the disk: a new process cannot verify.
    const std::string db = tests::read_file(db_path()) + tests::read_file(db_path().string() + "-wal");
    // Neither the database file nor its write-ahead log holds a seed row.
    EXPECT_EQ(db.find("__critical_config_seed"), std::string::npos);
    // Once the in-memory secret is dropped, a new one is used, and the stored signature no longer
    // matches it.
    store::detail::forget_cached_secrets();
    EXPECT_EQ(store::verify_config_signature().reason, "config-signature-mismatch");
}

} // namespace
