/*
 * Checks key derivation in two layers. First, scrypt, PBKDF2-HMAC-SHA256, Argon2id and HMAC-SHA256
 * are compared with published known answers. Then the file-key derivation built on them is tested:
 * a profile string selects Argon2id alone or a SHA-256 over all three outputs, passwords are used
 * byte for byte, a memory floor can only raise Argon2 memory, and bad parameters are refused with
 * a stated reason. Settings read from environment variables are tested under a fixture that unsets
 * every variable first. The engine-level tests check that the floor and forced algorithm stored in
 * config take effect on the very next call.
 */
#include "core/errors.h"
#include "core/kdf.h"
#include "engine/cipher_policy.h"
#include "store/config.h"
#include "tests/engine/vector_files.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

core::Bytes unhex(std::string_view text)
{
    return core::from_hex(text).value();
}

core::Bytes key_bytes(const core::Key32& key)
{
    // Copies the 32 key bytes into Bytes so keys can be compared with EXPECT_EQ and concatenated.
    return core::Bytes(key.data(), key.data() + key.size());
}

core::KdfSettings small_settings()
{
    // The lowest costs each algorithm accepts here, so every derivation in a test runs fast;
    // scrypt_n 1024 is a power of two, which scrypt requires (see the refused 1000 below).
    core::KdfSettings s;
    s.memory_mb = 1;
    s.iterations = 1;
    s.lanes = 1;
    s.scrypt_n = 1024;
    s.scrypt_r = 8;
    s.scrypt_p = 1;
    s.pbkdf2_iterations = 1000;
    return s;
}

// One fixed 16-byte salt for every derivation test, so outputs differ only by the parameter under
// test.
const core::Bytes SALT = unhex("000102030405060708090a0b0c0d0e0f");

TEST(KnownAnswers, ScryptPublishedVectors)
{
    const auto cases = tests::read_vector_file(tests::vectors_dir() / "KDF/scrypt.txt");
    int checked = 0;
    for (const auto& c : cases) {
        const std::uint64_t n = std::stoull(c.text("N"));
        const std::uint64_t r = std::stoull(c.text("R"));
        // n*r*128 is the scrypt table size in bytes, and 64u << 20 is 64 MiB. For example, N=16384
        // and r=8 give 16 MiB and are checked, while N=1048576 and r=8 give 1 GiB and are skipped.
        if (n * r * 128 > (64u << 20)) {
            continue; // the 1 GiB case costs more than it adds
        }
        SCOPED_TRACE(c.text("COUNT"));
        const std::string password = c.text("PASSWORD");
        const std::string salt = c.text("SALT");
        const core::SecureBytes key = core::scrypt(core::as_bytes(password),
                                                   core::as_bytes(salt),
                                                   n,
                                                   r,
                                                   std::stoull(c.text("P")),
                                                   std::stoull(c.text("LENGTH")));
        EXPECT_EQ(core::to_hex(key), c.text("DERIVED_KEY"));
        ++checked;
    }
    // Stops the test from passing when the vector file reads empty or every case was skipped.
    EXPECT_GE(checked, 3);
}

TEST(KnownAnswers, Pbkdf2HmacSha256FromRfc7914)
{
    // RFC 7914, section 11 (PBKDF2-HMAC-SHA256 test vectors).
    struct Case
    {
        const char* password;
        const char* salt;
        std::uint32_t iterations;
        const char* expected;
    };
    const Case cases[] = {
        {"passwd",
         "salt",
         1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef31"
         "7c71b845b1e30bd509112041d3a19783"},
        {"Password",
         "NaCl",
         80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b317"
         "6a272bdebba1d078478f62b397f33c8d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        // Asks for 64 bytes, matching the 128 hex characters of each expected value.
        EXPECT_EQ(core::to_hex(core::pbkdf2_sha256(
                      core::as_bytes(c.password), core::as_bytes(c.salt), c.iterations, 64)),
                  c.expected);
    }
}

TEST(KnownAnswers, Argon2idFromRfc9106)
{
    // RFC 9106, section 5.3 (Argon2id test vector): password 32 x 0x01,
    // salt 16 x 0x02, secret 8 x 0x03, associated data 12 x 0x04, t=3, m=32 KiB, p=4.
    const core::Bytes password(32, 0x01);
    const core::Bytes salt(16, 0x02);
    const core::Bytes secret(8, 0x03);
    const core::Bytes associated(12, 0x04);
    // The arguments are password, salt, t=3, memory 32 in KiB, 4 lanes and a 32-byte tag, followed
    // by the secret and the associated data.
    const core::SecureBytes tag = core::argon2id(password, salt, 3, 32, 4, 32, secret, associated);
    EXPECT_EQ(core::to_hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(KnownAnswers, HmacSha256FromRfc4231)
{
    const auto cases = tests::read_vector_file(tests::vectors_dir() / "HMAC/rfc-4231-sha256.txt");
    // ASSERT ends the test if fewer than six vectors were parsed, so a missing or truncated file
    // cannot pass.
    ASSERT_GE(cases.size(), 6u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text("KEY"));
        // KEY and MSG are decoded from hex, but MD is compared as text, so the file's hex must use
        // the same letter case as to_hex.
        EXPECT_EQ(core::to_hex(core::hmac_sha256(c.hex("KEY"), c.hex("MSG"))), c.text("MD"));
    }
}

TEST(KeyDerivation, ProfileDispatch)
{
    const core::KdfSettings s = small_settings();
    // Contains non-ASCII bytes, so the password is passed to every algorithm as raw bytes.
    const std::string password = "correct horse \xc3\xa9";
    const core::Key32 argon = core::derive_file_key_argon2id(password, SALT, s, 0);
    const core::Key32 scrypt_key = core::derive_file_key_scrypt(password, SALT, s);
    const core::Key32 pbkdf2_key = core::derive_file_key_pbkdf2(password, SALT, s);

    // The combined key is SHA-256 of the three outputs in the order Argon2id, scrypt, PBKDF2.
    core::Bytes joined = key_bytes(argon);
    const core::Bytes tail1 = key_bytes(scrypt_key);
    const core::Bytes tail2 = key_bytes(pbkdf2_key);
    joined.insert(joined.end(), tail1.begin(), tail1.end());
    joined.insert(joined.end(), tail2.begin(), tail2.end());
    const core::Bytes combined = core::sha256(joined);

    struct Case
    {
        const char* profile;
        bool argon_only;
    };
    // Profiles are trimmed and compared without regard to case. Only ARGON2ID selects Argon2id
    // alone; every other value, including unknown names and the empty string under this settings'
    // default profile, yields the combined key.
    const Case cases[] = {{"ARGON2ID", true},
                          {"  argon2id\t", true},
                          {"MULTI_V1", false},
                          {"SCRYPT", false},
                          {"pbkdf2", false},
                          {"anything", false},
                          {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const core::Key32 key = core::derive_file_key(password, SALT, c.profile, s, 0);
        EXPECT_EQ(key_bytes(key), c.argon_only ? key_bytes(argon) : combined);
    }

    // A blank profile follows the configured default, whatever it is.
    core::KdfSettings argon_default = s;
    argon_default.default_profile = "ARGON2ID";
    // A lone space trims to blank, so default_profile decides the result, here giving the
    // Argon2id-only key.
    EXPECT_EQ(key_bytes(core::derive_file_key(password, SALT, " ", argon_default, 0)), key_bytes(argon));
}

TEST(KeyDerivation, PasswordIsUsedExactlyAsGiven)
{
    const core::KdfSettings s = small_settings();
    const core::Bytes plain = key_bytes(core::derive_file_key_argon2id("secret", SALT, s, 0));
    // A trailing space, a leading space and a capital letter each change the key, so the password
    // is neither trimmed nor case-folded.
    for (const char* variant : {"secret ", " secret", "Secret"}) {
        SCOPED_TRACE(variant);
        EXPECT_NE(key_bytes(core::derive_file_key_argon2id(variant, SALT, s, 0)), plain);
    }
    // Composed and decomposed forms of the same letter are different passwords.
    EXPECT_NE(key_bytes(core::derive_file_key_argon2id("caf\xc3\xa9", SALT, s, 0)),
              key_bytes(core::derive_file_key_argon2id("cafe\xcc\x81", SALT, s, 0)));
}

TEST(KeyDerivation, MemoryFloorRaisesButNeverLowersArgon2Memory)
{
    core::KdfSettings s = small_settings();
    s.memory_mb = 2;
    // Sets the base to 2 MiB; this output is the reference the floor cases below compare against.
    const core::Bytes at_two = key_bytes(core::derive_file_key_argon2id("pw", SALT, s, 0));
    // The setting is MiB and reaches libargon2 as KiB.
    EXPECT_EQ(core::to_hex(at_two), core::to_hex(core::argon2id(core::as_bytes("pw"), SALT, 1, 2048, 1, 32)));
    // The last argument is the floor in MiB. A floor of 1 is below the 2 MiB setting, so the key
    // is unchanged, while a floor of 3 lifts memory to 3 MiB (3072 KiB) and the key differs.
    EXPECT_EQ(key_bytes(core::derive_file_key_argon2id("pw", SALT, s, 1)), at_two);
    EXPECT_NE(key_bytes(core::derive_file_key_argon2id("pw", SALT, s, 3)), at_two);
}

TEST(KeyDerivation, RefusedParametersFailEveryDerivation)
{
    core::KdfSettings s = small_settings();
    s.scrypt_n = 1000; // not a power of two
    // MULTI_V1 runs scrypt, so the bad N makes the whole derivation throw core::Error.
    EXPECT_THROW(core::derive_file_key("pw", SALT, "MULTI_V1", s, 0), core::Error);
    // The Argon2id-only profile does not use scrypt.
    EXPECT_NO_THROW(core::derive_file_key("pw", SALT, "ARGON2ID", s, 0));
    s = small_settings();
    s.lanes = 0;
    // Zero lanes and a memory of 2^40 MiB must each throw rather than produce a key.
    EXPECT_THROW(core::derive_file_key_argon2id("pw", SALT, s, 0), core::Error);
    s = small_settings();
    s.memory_mb = 1ull << 40;
    EXPECT_THROW(core::derive_file_key_argon2id("pw", SALT, s, 0), core::Error);
}

// scrypt is given exactly the memory its parameters need, so every cost the
// ceilings let through is derived (OpenSSL's own default stops at 32 MiB);
// what it refuses, it refuses saying why.
TEST(KeyDerivation, ScryptDerivesLargeCostsAndSaysWhyItRefuses)
{
    // For N=2^22 and r=8: 1024 x (4194304 + 2) + 1024 bytes gives 4 GiB plus 3072 bytes.
    EXPECT_EQ(core::scrypt_memory_bytes(1ull << 22, 8, 1), 128ull * 8 * ((1ull << 22) + 2) + 128 * 8);
    // These N and r overflow 64 bits, so the size is clamped to all ones rather than wrapping to a
    // small value.
    EXPECT_EQ(core::scrypt_memory_bytes(1ull << 62, 1ull << 40, 1), ~0ull) << "saturates, never wraps";
    // 64 MiB: above OpenSSL's default limit, below any machine's.
    EXPECT_EQ(core::scrypt(core::as_bytes(std::string_view("pw")), SALT, 1ull << 16, 8, 1, 32).size(), 32u);

    struct Case
    {
        std::uint64_t n, r, p;
        const char* why;
    };
    const Case cases[] = {
        {1000, 8, 1, "scrypt N of 1000 is not a power of two of at least 2"},
        {1, 8, 1, "scrypt N of 1 is not a power of two of at least 2"},
        {1024, 0, 1, "scrypt r and p must be at least 1"},
        {1ull << 16, 1, 1, "scrypt N of 65536 is too large for r of 1"},
        {1024, 8, 1ull << 28, "scrypt p of 268435456 is too large for r of 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The reason from scrypt_parameter_problem must match exactly, and the error thrown by
        // scrypt must be that same reason with the "scrypt key derivation failed: " prefix.
        EXPECT_EQ(core::scrypt_parameter_problem(c.n, c.r, c.p), std::optional<std::string>(c.why));
        try {
            (void)core::scrypt(core::as_bytes(std::string_view("pw")), SALT, c.n, c.r, c.p, 32);
            // ADD_FAILURE does not leave the loop, so the remaining cases are still checked.
            ADD_FAILURE() << "derived";
        } catch (const core::Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("scrypt key derivation failed: ") + c.why);
        }
    }
    // Beyond 4 GiB of table the ceiling refuses it before scrypt is asked.
    core::KdfParams params;
    // The chained assignment sets all three Argon2 fields to 1, so only the scrypt cost can exceed
    // a limit.
    params.argon2_memory_mb = params.argon2_iterations = params.argon2_lanes = 1;
    params.scrypt_n = 1ull << 22;
    params.scrypt_r = 16;
    params.scrypt_p = 1;
    params.pbkdf2_iterations = 1;
    // 128 x 16 x 2^22 bytes is 2^33 bytes, which is 8192 MiB.
    EXPECT_EQ(
        core::kdf_params_beyond_limits(params),
        std::optional<std::string>("scrypt memory (128 x r x N) of 8192 MiB is above the limit of 4096 MiB"));
    params.scrypt_r = 8;
    // With r=8 the table is exactly 4096 MiB, so a value equal to the limit is accepted.
    EXPECT_EQ(core::kdf_params_beyond_limits(params), std::nullopt) << "N 2^22 with r 8 is within";
}

class KdfEnvironment : public ::testing::Test
{
protected:
    // Every variable that read_kdf_settings is tested against here. SetUp unsets each one through
    // a ScopedEnv kept in m_env for the life of the fixture, so values from the outer environment
    // cannot leak in.
    static constexpr const char* VARIABLES[] = {"SECURE_ARGON2_MEMORY_MB",
                                                "SECURE_ARGON2_ITERATIONS",
                                                "SECURE_ARGON2_LANES",
                                                "SECURE_SCRYPT_N",
                                                "SECURE_SCRYPT_R",
                                                "SECURE_SCRYPT_P",
                                                "SECURE_PBKDF2_ITERATIONS",
                                                "SECURE_KDF_PROFILE"};
    void SetUp() override
    {
        for (const char* name : VARIABLES) {
            m_env.push_back(std::make_unique<tests::ScopedEnv>(name, std::nullopt));
        }
    }
    std::vector<std::unique_ptr<tests::ScopedEnv>> m_env;
};

TEST_F(KdfEnvironment, DefaultsAndWholeNumbers)
{
    // With every variable unset, these are the built-in defaults.
    const core::KdfSettings defaults = core::read_kdf_settings();
    EXPECT_EQ(defaults.memory_mb, 256u);
    EXPECT_EQ(defaults.iterations, 4u);
    EXPECT_EQ(defaults.lanes, 4u);
    EXPECT_EQ(defaults.scrypt_n, 16384u);
    EXPECT_EQ(defaults.scrypt_r, 8u);
    EXPECT_EQ(defaults.scrypt_p, 1u);
    EXPECT_EQ(defaults.pbkdf2_iterations, 240000u);
    EXPECT_EQ(defaults.default_profile, "MULTI_V1");

    // Surrounding whitespace is trimmed from numbers. A blank value falls back to its default, as
    // scrypt_n does below. The profile is trimmed and upper-cased.
    tests::ScopedEnv memory("SECURE_ARGON2_MEMORY_MB", " 64 ");
    tests::ScopedEnv zero("SECURE_SCRYPT_P", "0");
    tests::ScopedEnv blank("SECURE_SCRYPT_N", "   ");
    tests::ScopedEnv profile("SECURE_KDF_PROFILE", "  argon2id ");
    const core::KdfSettings s = core::read_kdf_settings();
    EXPECT_EQ(s.memory_mb, 64u);
    EXPECT_EQ(s.scrypt_p, 0u); // no bounds: the algorithm itself refuses it later
    EXPECT_EQ(s.scrypt_n, 16384u);
    EXPECT_EQ(s.default_profile, "ARGON2ID");
}

TEST_F(KdfEnvironment, ValueThatIsNotAWholeNumberNamesTheVariable)
{
    for (const char* name : VARIABLES) {
        // The profile is stored as text, so the numeric rejection cases below do not apply to it.
        if (std::string_view(name) == "SECURE_KDF_PROFILE") {
            continue;
        }
        // Covers letters, a fraction, a negative, a unit suffix, a hex prefix and a value past 64
        // bits. Each must throw core::Error whose message names the variable being read.
        for (const char* bad : {"abc", "1.5", "-3", "12MB", "0x10", "99999999999999999999999"}) {
            SCOPED_TRACE(std::string(name) + "=" + bad);
            tests::ScopedEnv env(name, bad);
            try {
                (void)core::read_kdf_settings();
                ADD_FAILURE() << "accepted";
            } catch (const core::Error& e) {
                EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            }
        }
    }
}

class EngineKeyDerivation : public tests::DataDirTest
{
};

TEST_F(EngineKeyDerivation, PolicyFloorIsReadAtEveryDerivation)
{
    // The suite runs with SECURE_ARGON2_MEMORY_MB=1.
    ASSERT_EQ(core::kdf_settings().memory_mb, 1u);
    use_small_kdf_policy();
    const core::Bytes written = key_bytes(engine::derive_file_key("pw", SALT, "ARGON2ID"));
    // Storing a 2 MiB floor in config changes the very next key with no reload, so the floor is
    // read on every derivation.
    store::set_config("policy_min_argon2_memory_mb", "2");
    EXPECT_NE(key_bytes(engine::derive_file_key("pw", SALT, "ARGON2ID")), written);
    // A floor of 0 leaves the 1 MiB setting in force, so the original key returns.
    store::set_config("policy_min_argon2_memory_mb", "0");
    EXPECT_EQ(key_bytes(engine::derive_file_key("pw", SALT, "ARGON2ID")), written);
}

TEST_F(EngineKeyDerivation, ChooseAlgorithmFollowsTheForcedPolicy)
{
    struct Case
    {
        const char* forced;
        std::optional<std::string_view> preferred;
        const char* expected;
    };
    // With no forced value, a recognised preferred name (trimmed, any case) is used and anything
    // else gives HYBRID. A recognised forced value overrides the preference, while an unrecognised
    // one (BLOWFISH) is ignored.
    const Case cases[] = {
        {"", std::nullopt, "HYBRID"},
        {"", "aesgcm", "AESGCM"},
        {"", " chacha20 ", "CHACHA20"},
        {"", "AES", "HYBRID"},
        {"CHACHA20", "AESGCM", "CHACHA20"},
        {" aesgcm ", std::nullopt, "AESGCM"},
        {"BLOWFISH", "CHACHA20", "CHACHA20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.forced) + " / " + std::string(c.preferred.value_or("<none>")));
        // The config value persists between iterations, so each case overwrites the previous one,
        // including with the empty string.
        store::set_config("policy_forced_algorithm", c.forced);
        EXPECT_EQ(engine::choose_algorithm(c.preferred), c.expected);
    }
}

} // namespace
