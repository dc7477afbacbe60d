/*
 * Tests local accounts: creation with a recovery code, sign-in that unwraps the account key and
 * places it in the secret store, password reset with the recovery code, conversion of an earlier
 * record form, and owner settings such as email, language and session timeout. AccountTest's
 * helpers read the newest audit row and the users row directly, so tests check what was written
 * and not only what was returned. Usernames are trimmed for lookup and key placement but audited
 * as typed. The last tests cover clearing keys left by a killed process and keeping usernames away
 * from the program's own secret slots.
 */
#include "core/crypto.h"
#include "core/random.h"
#include "secrets/secret_store.h"
#include "store/secure_db.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Account key derivations use the full scrypt cost of the account format, so
// each test keeps its number of sign-ins and resets small.
class AccountTest : public tests::DataDirTest
{
protected:
    // Requires action to throw core::Error with exactly message; returning normally adds a
    // failure, and other exception types escape the test.
    static void expect_failure(const std::function<void()>& action, std::string_view message)
    {
        try {
            action();
            ADD_FAILURE() << "expected failure: " << message;
        } catch (const core::Error& e) {
            EXPECT_EQ(std::string_view(e.what()), message);
        }
    }

    /// The newest audit entry as "user|action|target|status|details".
    static std::string last_audit()
    {
        // A limit of 1 yields only the newest entry; an empty string means no audit row exists.
        const auto rows = store::list_audit_logs(1);
        if (rows.empty()) {
            return {};
        }
        const auto& r = rows.front();
        return r.text("username") + "|" + r.text("action") + "|" + r.text("target_path") + "|" +
               r.text("status") + "|" + r.text("details");
    }

    // Reads straight from the users table; value() expects the user to exist, so call it only for
    // created accounts.
    store::Row user_row(std::string_view username)
    {
        store::Connection conn = store::get_connection();
        return conn
            .query_one("SELECT id, password_hash, recovery_hash, updated_at FROM users WHERE username = ?",
                       {username})
            .value();
    }
};

bool same_key(const core::Key32& a, const core::Key32& b)
{
    // Compares two 32-byte keys through constant_time_equal on their views.
    return core::constant_time_equal(core::view(a), core::view(b));
}

TEST_F(AccountTest, CreateAndSignInWithTrimmedUsername)
{
    EXPECT_FALSE(store::has_users());
    // Before any account exists the primary username reads as admin.
    EXPECT_EQ(store::get_primary_username(), "admin");
    const std::string code = store::create_user("  owner  ", "correct horse");
    // Four dash-separated groups of five, drawn from uppercase letters and digits without I, O, 0
    // and 1.
    EXPECT_TRUE(std::regex_match(code, std::regex("([A-HJ-NP-Z2-9]{5}-){3}[A-HJ-NP-Z2-9]{5}")));
    EXPECT_EQ(last_audit(), "owner|create_user||success|Local account created");
    EXPECT_TRUE(store::has_users());
    EXPECT_EQ(store::get_primary_username(), "owner");

    const store::UserSession session = store::authenticate_user(" owner ", "correct horse");
    EXPECT_EQ(session.username, "owner");
    EXPECT_EQ(session.user_id, user_row("owner").integer("id"));
    // The name is trimmed to find the account, so session.username is the stored name, while the
    // audit row keeps the input with its spaces.
    EXPECT_EQ(last_audit(), " owner |login||success|Local session started") << "audited as typed";

    // The unwrapped key is placed in the secret store under the stored username.
    const auto placed = secrets::load_secret("owner");
    ASSERT_TRUE(placed);
    ASSERT_EQ(placed->size(), 32u);
    EXPECT_TRUE(core::constant_time_equal(core::view(*placed), core::view(session.account_key)));

    // The stored verifiers are digests, never the derived keys or the password.
    const auto row = user_row("owner");
    // Both verifiers are 32 bytes each.
    EXPECT_EQ(row.blob("password_hash").size(), 32u);
    EXPECT_EQ(row.blob("recovery_hash").size(), 32u);
}

TEST_F(AccountTest, FailedSignInsAndCreations)
{
    // A whitespace-only name counts as missing and creates nothing.
    expect_failure([] { store::create_user("   ", "pw"); }, "Username is required");
    EXPECT_FALSE(store::has_users());

    store::create_user("owner", "right password");
    // Duplicates are detected on the trimmed name.
    expect_failure([] { store::create_user(" owner", "other"); }, "This username already exists");

    const auto audits_before = store::list_audit_logs(-1).size();
    expect_failure([] { store::authenticate_user("nobody", "right password"); }, "User was not found");
    EXPECT_EQ(store::list_audit_logs(-1).size(), audits_before) << "an unknown user is not audited";

    expect_failure([] { store::authenticate_user("owner", "wrong password"); }, "Invalid login password");
    EXPECT_EQ(last_audit(), "owner|login||failed|Invalid login password");
    EXPECT_FALSE(secrets::load_secret("owner")) << "no key is placed for a failed sign-in";
}

TEST_F(AccountTest, RecoveryResetKeepsTheAccountKeyAndTheCode)
{
    const std::string code = store::create_user("owner", "old password");
    const core::Key32 original = store::authenticate_user("owner", "old password").account_key;

    // Lowercase and dash-free forms of the real code are both refused, so the code must be typed
    // as issued; each refusal is audited as failed.
    std::string lower = code;
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    std::string no_dashes = code;
    std::erase(no_dashes, '-');
    for (const std::string& typed : {lower, no_dashes}) {
        SCOPED_TRACE(typed);
        expect_failure([&] { store::reset_password_with_recovery("owner", typed, "new password"); },
                       "Invalid recovery code");
        EXPECT_EQ(last_audit(), "owner|recover_login||failed|Invalid recovery code");
    }
    expect_failure([&] { store::reset_password_with_recovery("someone", code, "x"); }, "User was not found");

    // The name is trimmed here too; the new password unwraps the same account key, and the code
    // stays valid for later resets.
    store::reset_password_with_recovery(" owner ", code, "new password");
    EXPECT_EQ(last_audit(), " owner |recover_login||success|Login password reset with recovery code");
    expect_failure([] { store::authenticate_user("owner", "old password"); }, "Invalid login password");
    EXPECT_TRUE(same_key(store::authenticate_user("owner", "new password").account_key, original));

    // The same code works again.
    store::reset_password_with_recovery("owner", code, "third password");
    EXPECT_TRUE(same_key(store::authenticate_user("owner", "third password").account_key, original));
}

TEST_F(AccountTest, EarlierFormRecordConvertsOnSignIn)
{
    // An earlier store kept the derived keys themselves as verifiers.
    const std::string code = "ABCDE-FGHJK-LMNPQ-RSTUV";
    const core::Bytes password_salt = core::random_bytes(16);
    const core::Bytes recovery_salt = core::random_bytes(16);
    // Derives a 32-byte key from a secret and salt with scrypt.
    const auto scrypt_key = [](std::string_view secret, const core::Bytes& salt) {
        return core::scrypt(core::as_bytes(secret), salt, 32768, 8, 1, 32);
    };
    const core::SecureBytes password_key = scrypt_key("legacy password", password_salt);
    const core::SecureBytes recovery_key = scrypt_key(code, recovery_salt);
    const core::SecureBytes account_key = core::random_secret(32);
    const core::Bytes password_nonce = core::random_bytes(12);
    const core::Bytes recovery_nonce = core::random_bytes(12);
    // The schema must exist before the earlier-form row is inserted by hand.
    store::init_database();
    {
        store::Connection conn = store::get_connection();
        // The row keeps the raw scrypt outputs as password_hash and recovery_hash and wraps one
        // account key under each with AES-256-GCM; both timestamps are set to one fixed value.
        conn.execute(
            "INSERT INTO users (username, password_salt, password_hash, recovery_salt, recovery_hash, "
            "password_wrap_nonce, recovery_wrap_nonce, wrapped_account_key_password, "
            "wrapped_account_key_recovery, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {"legacy",
             password_salt,
             core::Bytes(password_key.begin(), password_key.end()),
             recovery_salt,
             core::Bytes(recovery_key.begin(), recovery_key.end()),
             password_nonce,
             recovery_nonce,
             core::aead_seal(
                 core::Aead::Aes256Gcm, core::view(password_key), password_nonce, core::view(account_key)),
             core::aead_seal(
                 core::Aead::Aes256Gcm, core::view(recovery_key), recovery_nonce, core::view(account_key)),
             "2024-01-01T00:00:00.000000+00:00",
             "2024-01-01T00:00:00.000000+00:00"});
    }

    // Sign-in must still unwrap the same account key, rewrite both verifiers as SHA-256 digests of
    // the derived keys and change updated_at.
    const store::UserSession session = store::authenticate_user("legacy", "legacy password");
    EXPECT_TRUE(core::constant_time_equal(core::view(session.account_key), core::view(account_key)));
    const auto row = user_row("legacy");
    EXPECT_EQ(row.blob("password_hash"), core::sha256(core::view(password_key)));
    EXPECT_EQ(row.blob("recovery_hash"), core::sha256(core::view(recovery_key)));
    EXPECT_NE(row.text("updated_at"), "2024-01-01T00:00:00.000000+00:00");

    // A later recovery reset still matches, and the recovery verifier stays the digest of the same
    // key because the code and its salt are unchanged.
    store::reset_password_with_recovery("legacy", code, "fresh password");
    EXPECT_EQ(user_row("legacy").blob("recovery_hash"), core::sha256(core::view(recovery_key)));
}

TEST_F(AccountTest, DamagedWrapFailsWithoutChangingTheRecord)
{
    store::create_user("owner", "pw");
    {
        store::Connection conn = store::get_connection();
        // A zero-filled 48-byte blob replaces the password wrap while the password verifier stays
        // intact.
        conn.execute("UPDATE users SET wrapped_account_key_password = zeroblob(48) WHERE username = 'owner'");
    }
    const auto before = user_row("owner");
    // The failure must be a core::Error that is neither AuthenticationError nor the wrong-password
    // message, with the verifier unchanged and no key placed.
    try {
        (void)store::authenticate_user("owner", "pw");
        ADD_FAILURE() << "a damaged wrap was accepted";
    } catch (const core::AuthenticationError&) {
        ADD_FAILURE() << "a damaged record must not read as a wrong file password";
    } catch (const core::Error& e) {
        EXPECT_STRNE(e.what(), "Invalid login password");
    }
    EXPECT_EQ(user_row("owner").blob("password_hash"), before.blob("password_hash"));
    EXPECT_FALSE(secrets::load_secret("owner"));
}

TEST(RecoveryCode, UsesTheWholeAlphabetInFourGroups)
{
    std::string seen;
    // 200 codes give 4000 alphabet characters; every character of RECOVERY_CODE_ALPHABET must
    // appear at least once.
    for (int i = 0; i < 200; ++i) {
        const std::string code = store::detail::generate_recovery_code();
        ASSERT_TRUE(std::regex_match(code, std::regex("([A-HJ-NP-Z2-9]{5}-){3}[A-HJ-NP-Z2-9]{5}"))) << code;
        seen += code;
    }
    for (const char c : store::RECOVERY_CODE_ALPHABET) {
        EXPECT_NE(seen.find(c), std::string::npos) << c;
    }
}

TEST_F(AccountTest, OwnerEmailLanguageAndTimeout)
{
    // Before an owner email is set, any address validates.
    EXPECT_TRUE(store::validate_owner_email("anyone@example.org")) << "no owner yet";
    EXPECT_FALSE(store::has_completed_setup());
    // The address is trimmed and lowercased on write, and validation normalises the input the same
    // way.
    store::set_owner_email("  Owner@Example.ORG ");
    EXPECT_EQ(store::get_owner_email(), "owner@example.org");
    EXPECT_TRUE(store::validate_owner_email(" OWNER@example.org"));
    EXPECT_FALSE(store::validate_owner_email("other@example.org"));
    EXPECT_TRUE(store::has_completed_setup());
    // Writing the owner address leaves verify_config_signature reporting ok.
    EXPECT_EQ(store::verify_config_signature().reason, "ok") << "the owner address is signed on write";

    EXPECT_EQ(store::get_app_language(), "en");
    store::set_app_language("  TR ");
    EXPECT_EQ(store::get_app_language(), "tr");
    // A blank language stores the default en.
    store::set_app_language("   ");
    EXPECT_EQ(store::get_config("app_language"), "en");

    struct Case
    {
        std::string stored;
        int expected;
    };
    // Stored text is trimmed, read as whole minutes and clamped to 1..120; anything that is not a
    // whole number, 7.5 included, gives the default 15.
    for (const Case& c : std::vector<Case>{
             {"500", 120}, {"0", 1}, {"-4", 1}, {" 30 ", 30}, {"abc", 15}, {"", 15}, {"7.5", 15}}) {
        SCOPED_TRACE(c.stored);
        store::set_config("session_timeout_minutes", c.stored);
        EXPECT_EQ(store::get_session_timeout_minutes(), c.expected);
    }
    // The caller's default is clamped as well.
    EXPECT_EQ(store::get_session_timeout_minutes(200), 120) << "the default is bounded too";
    // Writing 1000 stores the clamped 120.
    store::set_session_timeout_minutes(1000);
    EXPECT_EQ(store::get_config("session_timeout_minutes"), "120");

    // Seconds: whole minutes as above; a written fraction is honoured down to 3 seconds.
    struct SecondsCase
    {
        std::string stored;
        double expected;
    };
    // Whole minutes become seconds within 60..7200, but here a decimal is accepted, scaled by 60
    // and clamped below at 3: 0.1 gives 6, 0.001 gives 3 and 999.5 gives 7200; unparseable text
    // gives 900, the 15-minute default.
    for (const SecondsCase& c : std::vector<SecondsCase>{{"5", 300.0},
                                                         {"0", 60.0},
                                                         {"0.1", 6.0},
                                                         {" 0.05 ", 3.0},
                                                         {"0.001", 3.0},
                                                         {"7.5", 450.0},
                                                         {"999.5", 7200.0},
                                                         {"1.x", 900.0},
                                                         {"nan.", 900.0}}) {
        SCOPED_TRACE(c.stored);
        store::set_config("session_timeout_minutes", c.stored);
        EXPECT_DOUBLE_EQ(store::get_session_timeout_seconds(), c.expected);
    }
}

TEST_F(AccountTest, OnboardingFlagCompletesSetupWithoutAnAccount)
{
    EXPECT_FALSE(store::has_completed_setup());
    // The onboarding_seen flag alone completes setup.
    store::set_config("onboarding_seen", "1");
    EXPECT_TRUE(store::has_completed_setup());
    EXPECT_FALSE(store::has_users());
}

// The account key is kept in the secret store under the username, beside the
// program's own slots; no username may reach those slots or act as an option.
// A program that signs in only for its own work keeps the key to itself; a
// window places it in the secret store, and when the window is killed the
// key is cleared at the next start of either program, but never while a
// window that placed it still runs.
TEST_F(AccountTest, AKeyLeftByAKilledWindowIsClearedAtTheNextStartAndALiveOneIsKept)
{
    (void)store::create_user("owner", "pw");
    (void)store::authenticate_user("owner", "pw", store::KeyPlacement::ProcessOnly);
    // ProcessOnly placement leaves the secret store untouched, so nothing is stale to clear.
    EXPECT_FALSE(secrets::load_secret("owner"));
    EXPECT_FALSE(store::clear_stale_account_key());

    // The child signs in with the default placement and then dies by SIGKILL, so none of its
    // cleanup runs; _exit is reached only if raise returns.
    const pid_t window = ::fork();
    ASSERT_GE(window, 0);
    if (window == 0) {
        (void)store::authenticate_user("owner", "pw");
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(window, &status, 0), window);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(secrets::load_secret("owner")) << "the killed window left its key";
    // Returns true only when it removed a key.
    EXPECT_TRUE(store::clear_stale_account_key());
    EXPECT_FALSE(secrets::load_secret("owner"));
    EXPECT_FALSE(store::clear_stale_account_key()) << "nothing is left to clear";

    // This process is a live window now.
    (void)store::authenticate_user("owner", "pw");
    // The key this live process placed is not treated as stale.
    EXPECT_FALSE(store::clear_stale_account_key());
    EXPECT_TRUE(secrets::load_secret("owner"));
    // Once this process clears its own key, nothing is stale.
    EXPECT_TRUE(store::clear_account_key("owner"));
    EXPECT_FALSE(store::clear_stale_account_key());
}

TEST_F(AccountTest, HostileUsernamesNeverReachTheProgramsOwnSlots)
{
    // After a setting is written, the sealing slot holds a key; it is saved so the test can check
    // it is unchanged at the end.
    store::set_config("resend_api_key", "re_before");
    const auto sealing_key = secrets::load_secret(store::SETTINGS_SEALING_SLOT);
    ASSERT_TRUE(sealing_key);
    // Names beginning with __ are refused, including one with leading spaces, so the check runs on
    // the trimmed name.
    for (const std::string reserved : {"__settings_sealing_key__", " __jdmligxt_bgbwyu_jnp__", "__x"}) {
        SCOPED_TRACE(reserved);
        expect_failure([&] { (void)store::create_user(reserved, "pw"); },
                       "Usernames starting with \"__\" are reserved for Tarnwick's own keys; choose another "
                       "username");
    }
    EXPECT_FALSE(store::has_users());

    // A record of that name from before the refusal signs in without placing its key.
    (void)store::create_user("owner", "pw");
    {
        store::Connection conn = store::get_connection();
        conn.execute("UPDATE users SET username = ? WHERE username = ?",
                     {"__settings_sealing_key__", "owner"});
    }
    // Sign-in for that name succeeds, and clearing its key reports success, yet the sealing key
    // and the sealed setting must stay intact.
    const auto session = store::authenticate_user("__settings_sealing_key__", "pw");
    EXPECT_TRUE(store::clear_account_key(session.username));
    const auto after = secrets::load_secret(store::SETTINGS_SEALING_SLOT);
    ASSERT_TRUE(after);
    EXPECT_TRUE(core::constant_time_equal(core::view(*after), core::view(*sealing_key)));
    EXPECT_EQ(store::get_config("resend_api_key"), "re_before");

    // Names the secret tool could take for options are slots like any other.
    for (const std::string name : {"-x", "--help"}) {
        SCOPED_TRACE(name);
        (void)store::create_user(name, "pw");
        const auto signed_in = store::authenticate_user(name, "pw");
        const auto placed = secrets::load_secret(name);
        ASSERT_TRUE(placed);
        EXPECT_TRUE(core::constant_time_equal(core::view(*placed), core::view(signed_in.account_key)));
        EXPECT_TRUE(store::clear_account_key(name));
        EXPECT_FALSE(secrets::load_secret(name));
    }
}

} // namespace
