/*
 * Tests the offline one-time code feature: first the `totp_code` and base32 helpers against fixed
 * vectors, then the mail layer's checking, replay refusal, entry parsing, secret storage and
 * enrolment URI. The fixture pins the process clock with `core::set_clock_for_testing` and clears
 * it in TearDown. Each test seeds or reads the `offline_totp_secret` config key through `store`.
 * `verify_offline_totp` only checks a code against the steps around the pinned time.
 * `accept_offline_totp` also records the spent step per purpose, so the same step is refused the
 * second time. Verifying a code and building a URI both create and store a secret when none
 * exists.
 */
#include "core/clock.h"
#include "core/errors.h"
#include "tests/mail/mail_fixture.h"

#include <gtest/gtest.h>

namespace tests {
namespace {

// RFC 6238 appendix B: the SHA-1 seed is the ASCII text "12345678901234567890".
constexpr std::string_view RFC_SEED = "12345678901234567890";
// The stored form of RFC_SEED, as the store keeps it; the Base32 test checks that encoding
// RFC_SEED gives exactly this text.
constexpr std::string_view RFC_SEED_BASE32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// One time/code pair; the time is whole seconds since the epoch and goes straight to totp_code or
// to the pinned clock.
struct TimeVector
{
    std::int64_t unix_seconds;
    const char* code; // last six digits of the eight-digit value in the RFC
};
// The last entry, 20000000000 s, lies past the clock's range, so only tests that call totp_code
// directly can use it.
constexpr TimeVector RFC_VECTORS[] = {
    {59, "287082"},
    {1111111109, "081804"},
    {1111111111, "050471"},
    {1234567890, "005924"},
    {2000000000, "279037"},
    {20000000000, "353130"},
};

// The raw seed bytes and an explicit time go straight to totp_code, so neither the clock nor the
// store takes part; SCOPED_TRACE tags any failure with the time that produced it.
TEST(TotpCode, MatchesRfc6238Sha1Vectors)
{
    for (const auto& v : RFC_VECTORS) {
        SCOPED_TRACE(v.unix_seconds);
        EXPECT_EQ(mail::detail::totp_code(core::as_bytes(RFC_SEED), v.unix_seconds), v.code);
    }
}

TEST(Base32, EncodesAndDecodesRfc4648Text)
{
    // RFC 4648 section 10, without the "=" fill.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "MY"},
        {"fo", "MZXQ"},
        {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI"},
    };
    // Each pair is checked three ways: encoding gives the text with no "=" fill, decoding the
    // exact text gives the bytes back, and decoding the lowercased text with six "=" appended does
    // too, so decoding ignores case and trailing fill.
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(mail::detail::base32_encode(core::as_bytes(plain)), encoded);
        EXPECT_EQ(core::as_text(mail::detail::base32_decode(encoded)), plain);
        EXPECT_EQ(core::as_text(mail::detail::base32_decode(core::to_lower_ascii(encoded) + "======")),
                  plain);
    }
    EXPECT_EQ(mail::detail::base32_encode(core::as_bytes(RFC_SEED)), RFC_SEED_BASE32);
    // Each input must throw core::Error: a digit outside the alphabet, an inner space, an "=" in
    // the middle, and lengths of 1, 3 and 6 characters, which no whole number of bytes encodes to
    // (1 to 5 bytes give 2, 4, 5, 7 and 8 characters).
    for (const char* bad : {"MZXW6YT1", "MZX W6", "M", "MZX", "MZXW6Y", "MZ=XW"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(mail::detail::base32_decode(bad), core::Error);
    }
}

// Adds clock pinning and a reference code source to MailTest; every test below that pins the time
// relies on TearDown to undo it.
class OfflineTotpTest : public MailTest
{
protected:
    void TearDown() override
    {
        // An empty function restores the normal clock before the base fixture tears down, so a
        // pinned instant never leaks into the next test.
        core::set_clock_for_testing({});
        MailTest::TearDown();
    }

    // The lambda captures the time_point by value, so every clock reading returns that same
    // instant until TearDown clears it.
    static void set_time(std::int64_t unix_seconds)
    {
        const auto when = core::Clock::time_point(std::chrono::seconds(unix_seconds));
        core::set_clock_for_testing([when] { return when; });
    }

    // Reference code for the RFC seed at any time, computed from the raw bytes and not from the
    // store, so tests can build codes for other steps.
    static std::string code_at(std::int64_t unix_seconds)
    {
        return mail::detail::totp_code(core::as_bytes(RFC_SEED), unix_seconds);
    }
};

// The stored base32 text must decode to the same key as RFC_SEED, so each vector's code must pass
// verify_offline_totp with its default window at that vector's own pinned time.
TEST_F(OfflineTotpTest, AcceptsTheRfcCodesThroughTheStoredSecret)
{
    store::set_config("offline_totp_secret", RFC_SEED_BASE32);
    for (const auto& v : RFC_VECTORS) {
        // The clock counts nanoseconds in 64 bits, which ends in the year 2262.
        if (v.unix_seconds > 9'000'000'000) {
            continue;
        }
        SCOPED_TRACE(v.unix_seconds);
        set_time(v.unix_seconds);
        EXPECT_TRUE(mail::verify_offline_totp(v.code));
    }
}

// 1700000015 is 5 seconds into its 30-second step (1700000010 starts it), so an offset of ±30 s
// lands exactly one step away and ±60 s two steps. The cases pin the window as a count of steps on
// each side: window 1 takes ±1 step, window 2 takes -2, and window 0 takes only the current step.
TEST_F(OfflineTotpTest, AcceptsOnlyStepsInsideTheWindow)
{
    store::set_config("offline_totp_secret", RFC_SEED_BASE32);
    const std::int64_t now = 1700000015;
    set_time(now);
    struct Case
    {
        std::int64_t offset_seconds;
        int window;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {0, 1, true},
        {-30, 1, true},
        {30, 1, true},
        {-60, 1, false},
        {60, 1, false},
        {-90, 1, false},
        {-60, 2, true},
        {-30, 0, false},
        {0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset_seconds) + " s, window " + std::to_string(c.window));
        // The code is made at the shifted time but checked at the pinned now, which places it that
        // many steps from the current step.
        const std::string code = code_at(now + c.offset_seconds);
        // Distinct steps can share a code by chance; such a case would prove nothing.
        if (!c.accepted && code == code_at(now)) {
            continue;
        }
        // The second argument is the window in steps; the one-argument calls elsewhere use the
        // default.
        EXPECT_EQ(mail::verify_offline_totp(code, c.window), c.accepted);
    }
}

// accept_offline_totp remembers that the step was spent; after the clock moves one step on, the
// old code is still inside the window and must still be refused.
TEST_F(OfflineTotpTest, AcceptedCodeCannotBeReplayedInsideItsWindow)
{
    store::set_config("offline_totp_secret", RFC_SEED_BASE32);
    const std::int64_t start = 1700000015;
    set_time(start);
    const std::string current = code_at(start);
    ASSERT_TRUE(mail::accept_offline_totp(current));
    EXPECT_FALSE(mail::accept_offline_totp(current)) << "the same code twice in its own step";
    set_time(start + 30);
    EXPECT_FALSE(mail::accept_offline_totp(current)) << "still inside the window one step later";
    if (code_at(start - 30) != code_at(start + 30)) {
        EXPECT_FALSE(mail::accept_offline_totp(code_at(start - 30))) << "an earlier step after a later one";
    }
    EXPECT_TRUE(mail::accept_offline_totp(code_at(start + 30))) << "the next step's code is fresh";
    // verify_offline_totp ignores the record of spent steps, so the code that accept refused still
    // passes the plain check.
    EXPECT_TRUE(mail::verify_offline_totp(current)) << "the plain check keeps no memory";
}

// Each purpose keeps its own record of spent steps. The call with no purpose uses the sign-in
// purpose, as the refusal under OFFLINE_TOTP_SIGN_IN shows, while "file_access" and "decrypt" can
// each use the same step once.
TEST_F(OfflineTotpTest, AStepIsGoodOncePerPurpose)
{
    store::set_config("offline_totp_secret", RFC_SEED_BASE32);
    const std::int64_t start = 1700000015;
    set_time(start);
    const std::string current = code_at(start);
    ASSERT_TRUE(mail::accept_offline_totp(current)) << "signing in";
    EXPECT_TRUE(mail::accept_offline_totp(current, "file_access")) << "the sign-in step still opens a file";
    EXPECT_FALSE(mail::accept_offline_totp(current, "file_access")) << "but only one";
    EXPECT_TRUE(mail::accept_offline_totp(current, "decrypt"));
    EXPECT_FALSE(mail::accept_offline_totp(current, mail::OFFLINE_TOTP_SIGN_IN)) << "sign-in spent it";
    set_time(start + 30);
    // A new step is fresh for a purpose that already spent the previous one.
    EXPECT_TRUE(mail::accept_offline_totp(code_at(start + 30), "file_access"));
}

// At time 59 the current code is 287082. Spaces and tabs anywhere in an entry are dropped before
// the check. Entries are refused for the wrong digit count (5 or 7), for a letter, a hyphen or a
// sign, for empty or blank-only text, and for non-ASCII bytes; each refused entry must give false,
// not throw.
TEST_F(OfflineTotpTest, ReadsEntriesWithBlanksAndRejectsMalformedOnes)
{
    store::set_config("offline_totp_secret", RFC_SEED_BASE32);
    set_time(59);
    for (const char* good : {"287082", "287 082", "  287082\t", "2 8 7 0 8 2"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(mail::verify_offline_totp(good));
    }
    for (const char* bad : {"28708",
                            "2870820",
                            "28708a",
                            "",
                            "   ",
                            "287-082",
                            "+87082",
                            "\xEF\xBC\x92\xEF\xBC\x98\xEF\xBC\x97\xEF\xBC\x90\xEF\xBC\x98\xEF\xBC\x92"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(mail::verify_offline_totp(bad));
    }
}

TEST_F(OfflineTotpTest, MalformedEntryDoesNotCreateASecret)
{
    // No secret is stored here; a five-digit entry is refused before any secret is made, so the
    // key stays empty, unlike the well-formed entry in VerifyCreatesTheSecretWhenNoneExists.
    EXPECT_FALSE(mail::verify_offline_totp("12345"));
    EXPECT_EQ(store::get_config("offline_totp_secret"), "");
}

// The stored text is lowercase and broken up by spaces and a tab; it must still verify the
// 1111111111 vector, and ensure_offline_totp_secret returns it uppercased with the blanks removed.
TEST_F(OfflineTotpTest, StoredSecretIsNormalisedBeforeUse)
{
    store::set_config("offline_totp_secret", "  gezd gnbv gy3t qojq\tgezd gnbv gy3t qojq ");
    set_time(1111111111);
    EXPECT_TRUE(mail::verify_offline_totp("050471"));
    EXPECT_EQ(mail::ensure_offline_totp_secret(), RFC_SEED_BASE32);
}

TEST_F(OfflineTotpTest, InvalidStoredSecretIsAnError)
{
    store::set_config("offline_totp_secret", "NOT-BASE32!");
    // A stored secret that does not decode throws core::Error instead of giving false; the cast
    // throws away the return value.
    EXPECT_THROW(static_cast<void>(mail::verify_offline_totp("123456")), core::Error);
}

// A new secret is 32 base32 characters, i.e. 160 bits with no fill, which decode to
// TOTP_SECRET_BYTES bytes. A second call returns the stored value instead of making another.
TEST_F(OfflineTotpTest, SecretIsCreatedOnceAndKept)
{
    const std::string secret = mail::ensure_offline_totp_secret();
    EXPECT_EQ(secret.size(), 32U);
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    EXPECT_EQ(mail::detail::base32_decode(secret).size(), mail::TOTP_SECRET_BYTES);
    EXPECT_EQ(store::get_config("offline_totp_secret"), secret);
    EXPECT_EQ(mail::ensure_offline_totp_secret(), secret);

    // A code made from the created secret checks out against it.
    set_time(1700000000);
    const auto key = mail::detail::base32_decode(secret);
    EXPECT_TRUE(mail::verify_offline_totp(mail::detail::totp_code(core::view(key), 1700000000)));
}

TEST_F(OfflineTotpTest, VerifyCreatesTheSecretWhenNoneExists)
{
    // The code's result doesn't matter here, since the secret is random; the call only has to
    // store a secret as a side effect.
    static_cast<void>(mail::verify_offline_totp("000000"));
    EXPECT_EQ(store::get_config("offline_totp_secret").size(), 32U);
}

// The label is the issuer, a percent-encoded ":" and the trimmed account. Blank or empty accounts
// become "owner". Letters, digits and ". _ - ~ /" are kept as they are, while spaces, "+", "@",
// "&", "=" and non-ASCII bytes are encoded as uppercase hex. The secret stored in lowercase
// appears uppercased, and the tail fixes SHA1, 6 digits and a 30-second period.
TEST_F(OfflineTotpTest, EnrolmentUriEncodesTheLabel)
{
    store::set_config("offline_totp_secret", "gezdgnbvgy3tqojqgezdgnbvgy3tqojq");
    const std::string tail =
        "?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Tarnwick&algorithm=SHA1&digits=6&period=30";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ann Lee", "Tarnwick%3AAnn%20Lee"},
        {"", "Tarnwick%3Aowner"},
        {"   ", "Tarnwick%3Aowner"},
        {" ann.lee_1-x~y/z ", "Tarnwick%3Aann.lee_1-x~y/z"},
        {"zo\xC3\xAB+a@b.org&x=1", "Tarnwick%3Azo%C3%AB%2Ba%40b.org%26x%3D1"},
    };
    for (const auto& [account, label] : cases) {
        SCOPED_TRACE(account);
        EXPECT_EQ(mail::offline_totp_uri(account), "otpauth://totp/" + label + tail);
    }
}

TEST_F(OfflineTotpTest, UriCreatesTheSecretWhenNoneExists)
{
    // With nothing stored, building the URI stores a 32-character secret, and the URI must carry
    // that same secret.
    const std::string uri = mail::offline_totp_uri("Ann");
    const std::string secret = store::get_config("offline_totp_secret");
    ASSERT_EQ(secret.size(), 32U);
    EXPECT_NE(uri.find("?secret=" + secret + "&"), std::string::npos) << uri;
}

TEST_F(OfflineTotpTest, AnEnrolmentSecretIsStoredOnlyWhenAskedTo)
{
    // A new enrolment secret is different on each call and stays out of the store, as does a URI
    // built from it.
    const std::string fresh = mail::new_offline_totp_secret();
    ASSERT_EQ(fresh.size(), 32U);
    EXPECT_NE(fresh, mail::new_offline_totp_secret());
    EXPECT_EQ(store::get_config("offline_totp_secret"), "") << "shown for enrolment, not yet stored";
    EXPECT_NE(mail::offline_totp_uri_for(fresh, " Ann ").find("Tarnwick%3AAnn?secret=" + fresh + "&"),
              std::string::npos);
    EXPECT_EQ(store::get_config("offline_totp_secret"), "");

    const auto key = mail::detail::base32_decode(fresh);
    // No clock is pinned in this test, so the code is made for the real current second; 120 s
    // later is four steps ahead, outside the window offline_totp_matches allows.
    const auto now = std::chrono::floor<std::chrono::seconds>(core::now().time_since_epoch()).count();
    const std::string code = mail::detail::totp_code(core::view(key), now);
    EXPECT_TRUE(mail::offline_totp_matches(fresh, code));
    // offline_totp_matches reads both arguments the same way the stored secret and entries are
    // read: case is ignored and blanks around the code are dropped.
    EXPECT_TRUE(mail::offline_totp_matches(core::to_lower_ascii(fresh), " " + code + " "));
    EXPECT_FALSE(mail::offline_totp_matches(fresh, mail::detail::totp_code(core::view(key), now + 120)));

    // Only this explicit call stores the secret; after it, the plain check accepts the same code.
    mail::store_offline_totp_secret(fresh);
    EXPECT_EQ(store::get_config("offline_totp_secret"), fresh);
    EXPECT_TRUE(mail::verify_offline_totp(code));
}

} // namespace
} // namespace tests
