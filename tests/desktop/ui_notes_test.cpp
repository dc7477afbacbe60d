/*
 * Exercises seal_small_secret and open_small_secret, which turn short text into URL-safe base64
 * holding a nonce, the ciphertext and a tag, and turn it back. The tests cover the difference
 * between two seals, the exact stored length, the URL-safe alphabet and codec, the refusal of
 * malformed or wrongly keyed values, and the dropping of invalid UTF-8 on opening. Every test
 * shares one key drawn at static initialisation.
 */
#include "core/errors.h"
#include "core/random.h"
#include "desktop/rules/ui_notes.h"

#include <gtest/gtest.h>

namespace {

using desktop::open_small_secret;
using desktop::seal_small_secret;

// Shared by every test. The test that needs a mismatch draws a second key of the same length.
const core::SecureBytes KEY = core::random_secret(core::KEY_LEN);

// Copies the opened bytes into a std::string so EXPECT_EQ can compare them with plain text.
std::string opened(const core::SecureBytes& key, std::string_view stored)
{
    return std::string(core::as_text(open_small_secret(core::view(key), stored)));
}

TEST(SmallSecretTest, TwoSealsOfOneTextDifferAndBothOpen)
{
    const std::string first = seal_small_secret(core::view(KEY), "shared text");
    const std::string second = seal_small_secret(core::view(KEY), "shared text");
    // Two seals of the same text differ, yet both open. This shows the varying part travels inside
    // the stored value.
    EXPECT_NE(first, second);
    EXPECT_EQ(opened(KEY, first), "shared text");
    EXPECT_EQ(opened(KEY, second), "shared text");
}

TEST(SmallSecretTest, StoredLengthFollowsThePlaintextLength)
{
    for (const std::string& plain :
         {std::string(), std::string("a"), std::string("çok gizli"), std::string(1000, 'x')}) {
        SCOPED_TRACE(plain.size());
        const std::string stored = seal_small_secret(core::view(KEY), plain);
        // 12 nonce bytes plus the plaintext plus a 16-byte tag, padded to whole base64 groups. For
        // "a" that is 29 bytes, (29 + 2) / 3 = 10 groups, so 40 characters.
        EXPECT_EQ(stored.size(), 4 * ((12 + plain.size() + 16 + 2) / 3));
        EXPECT_EQ(opened(KEY, stored), plain);
    }
}

TEST(SmallSecretTest, ValuesHoldingUrlSafeCharactersOpen)
{
    // Seal until the nonce and ciphertext happen to encode to both URL-safe characters; a
    // decoder that skipped them would then open other bytes and fail the tag.
    bool dash = false;
    bool underscore = false;
    // Stops after 500 seals or once both characters have appeared. The final expectation fails if
    // 500 seals never produce both.
    for (int i = 0; i < 500 && !(dash && underscore); ++i) {
        const std::string plain = "value " + std::to_string(i);
        const std::string stored = seal_small_secret(core::view(KEY), plain);
        EXPECT_EQ(stored.find_first_of("+/"), std::string::npos);
        const bool has_dash = stored.find('-') != std::string::npos;
        const bool has_underscore = stored.find('_') != std::string::npos;
        if (has_dash || has_underscore) {
            EXPECT_EQ(opened(KEY, stored), plain) << stored;
        }
        dash = dash || has_dash;
        underscore = underscore || has_underscore;
    }
    EXPECT_TRUE(dash && underscore);
}

TEST(SmallSecretTest, UrlSafeCodecTranslatesBothWays)
{
    const core::Bytes bytes{0xfb, 0xff, 0xbf};
    // The bits of 0xfb 0xff 0xbf split into the six-bit values 62, 63, 62, 63, which the URL-safe
    // alphabet writes as dash and underscore.
    EXPECT_EQ(desktop::url_safe_b64_encode(bytes), "-_-_");
    EXPECT_EQ(desktop::url_safe_b64_decode("-_-_"), bytes);
    // One pad: dash, underscore and 8 give 62, 63, 60, which yield 0xfb 0xff. The last four bits
    // are zero and are discarded.
    EXPECT_EQ(desktop::url_safe_b64_decode("-_8="), (core::Bytes{0xfb, 0xff}));
}

TEST(SmallSecretTest, MalformedStoredTextsAreRefused)
{
    const std::string good = seal_small_secret(core::view(KEY), "text");
    std::string standard = good;
    // A plus sign would be valid in standard base64, so this case proves the stored text must use
    // the URL-safe alphabet only.
    standard[0] = '+';
    const struct
    {
        const char* name;
        std::string stored;
    } cases[] = {
        {"standard alphabet", standard},
        {"stray blank", good.substr(0, 4) + " " + good.substr(5)},
        {"cut short", good.substr(0, good.size() - 1)},
        {"fill inside", "ab=c" + good.substr(4)},
        {"shorter than nonce and tag", "AAAAAAAA"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cast discards the return value; only the throw matters. Malformed text is expected
        // as core::Error here, and authentication failures are tested separately below.
        EXPECT_THROW(static_cast<void>(open_small_secret(core::view(KEY), c.stored)), core::Error);
    }
}

TEST(SmallSecretTest, AnotherKeyOrAnAlteredValueFailsAuthentication)
{
    const std::string stored = seal_small_secret(core::view(KEY), "text");
    const core::SecureBytes other = core::random_secret(core::KEY_LEN);
    EXPECT_THROW(static_cast<void>(open_small_secret(core::view(other), stored)), core::AuthenticationError);
    std::string altered = stored;
    // Character 20 begins the sixth group, so it changes bits of byte 15. That is the last
    // ciphertext byte of "text" after the 12-byte nonce. Swapping between A and B keeps the text
    // decodable, so only the tag check can fail.
    altered[20] = altered[20] == 'A' ? 'B' : 'A';
    EXPECT_THROW(static_cast<void>(open_small_secret(core::view(KEY), altered)), core::AuthenticationError);
}

TEST(SmallSecretTest, InvalidUtf8IsDroppedOnOpening)
{
    // The plaintext holds a lone 0xff and a lead byte cut off at the end. Sealing keeps the raw
    // bytes, and opening removes both.
    const std::string stored = seal_small_secret(core::view(KEY),
                                                 "a\xff"
                                                 "b\xc3");
    EXPECT_EQ(opened(KEY, stored), "ab");
}

} // namespace
