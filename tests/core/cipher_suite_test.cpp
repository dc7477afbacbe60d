/*
 * Tests the cipher suite: output sizes of the three algorithms and name handling. It checks HYBRID
 * as a ChaCha20-Poly1305 layer sealed inside AES-256-GCM, under two sub-keys hashed from one key.
 * It also covers the split between authentication failures and plain argument errors, chunk nonce
 * arithmetic, algorithm choice and published AEAD vectors. ChunkStreams installs FakeNative as the
 * native AES-GCM provider through set_native_aes_gcm. It checks that ChunkCipher output is
 * byte-equal to the one-shot functions with or without a native session, and that sessions are
 * created, dropped on failure and released in pairs.
 */
#include "core/cipher_suite.h"
#include "core/errors.h"
#include "core/random.h"
#include "tests/engine/vector_files.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

core::Bytes unhex(std::string_view text)
{
    // value() throws when the text is not hex, so a mistyped constant fails the test at once.
    return core::from_hex(text).value();
}

core::Bytes pattern(std::size_t n, std::uint8_t seed = 7)
{
    core::Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The bytes are deterministic, and i * 131 + seed wraps modulo 256. For seed 7 the output
        // starts 7, 138, 13.
        out[i] = static_cast<std::uint8_t>(i * 131 + seed);
    }
    return out;
}

core::Bytes plain(const core::SecureBytes& bytes)
{
    // Copies out of SecureBytes so the result compares with plain Bytes.
    return core::Bytes(bytes.begin(), bytes.end());
}

const core::Bytes KEY = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const core::Bytes NONCE = unhex("cafebabefacedbaddecaf888");

TEST(CipherSuite, OutputSizesAndRoundTrip)
{
    for (const char* algorithm : {"HYBRID", "AESGCM", "CHACHA20"}) {
        // HYBRID carries two 16-byte tags, one per layer, while each single cipher carries one.
        const std::size_t overhead = std::string_view(algorithm) == "HYBRID" ? 32 : 16;
        // The lengths cover empty input, sizes around one 16-byte block, and a length past 65536.
        for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 65537u}) {
            SCOPED_TRACE(std::string(algorithm) + " " + std::to_string(n));
            const core::Bytes pt = pattern(n);
            const core::Bytes sealed = core::encrypt_with_algorithm(algorithm, KEY, NONCE, pt);
            EXPECT_EQ(sealed.size(), n + overhead);
            EXPECT_EQ(plain(core::decrypt_with_algorithm(algorithm, KEY, NONCE, sealed)), pt);
        }
    }
}

TEST(CipherSuite, HybridIsChaChaInsideAesUnderHashedSubkeys)
{
    // Built here from the primitives alone: sub-key = SHA-256(key || label).
    const auto subkey = [](std::string_view label) {
        core::Bytes material = KEY;
        material.insert(material.end(), label.begin(), label.end());
        return core::sha256(material);
    };
    const core::Bytes aes_key = subkey("TARNWICK_AES_LAYER");
    const core::Bytes chacha_key = subkey("TARNWICK_CHACHA_LAYER");
    const core::Bytes pt = pattern(100);
    // ChaCha20-Poly1305 is the inner layer, and AES-GCM seals its output; both layers use the same
    // nonce.
    const core::Bytes inner = core::aead_seal(core::Aead::ChaCha20Poly1305, chacha_key, NONCE, pt);
    const core::Bytes expected = core::aead_seal(core::Aead::Aes256Gcm, aes_key, NONCE, inner);
    EXPECT_EQ(core::encrypt_with_algorithm("HYBRID", KEY, NONCE, pt), expected);

    // derive_hybrid_subkeys must give the same two keys that the lambda computed from SHA-256.
    const core::HybridSubkeys keys = core::derive_hybrid_subkeys(KEY);
    EXPECT_EQ(core::Bytes(keys.aes.data(), keys.aes.data() + 32), aes_key);
    EXPECT_EQ(core::Bytes(keys.chacha.data(), keys.chacha.data() + 32), chacha_key);
}

TEST(CipherSuite, AlgorithmNamesAreCaseInsensitiveAndUnknownMeansAesGcm)
{
    const core::Bytes pt = pattern(40);
    // Algorithm names compare case-insensitively.
    EXPECT_EQ(core::encrypt_with_algorithm("hybrid", KEY, NONCE, pt),
              core::encrypt_with_algorithm("HYBRID", KEY, NONCE, pt));
    EXPECT_EQ(core::encrypt_with_algorithm("ChaCha20", KEY, NONCE, pt),
              core::aead_seal(core::Aead::ChaCha20Poly1305, KEY, NONCE, pt));
    // "AES" and the empty name are not recognised and fall through to AES-GCM. choose_algorithm
    // below differs: it turns an unknown name into HYBRID.
    for (const char* name : {"AESGCM", "aesgcm", "AES", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(core::encrypt_with_algorithm(name, KEY, NONCE, pt),
                  core::aead_seal(core::Aead::Aes256Gcm, KEY, NONCE, pt));
    }
}

TEST(CipherSuite, WrongKeyOrAlteredBytesIsAnAuthenticationFailure)
{
    // This 32-byte key differs from KEY. Using it must surface as AuthenticationError, not as a
    // generic error.
    const core::Bytes other_key = pattern(32, 99);
    for (const char* algorithm : {"HYBRID", "AESGCM", "CHACHA20"}) {
        SCOPED_TRACE(algorithm);
        const core::Bytes sealed = core::encrypt_with_algorithm(algorithm, KEY, NONCE, pattern(64));
        EXPECT_THROW((void)core::decrypt_with_algorithm(algorithm, other_key, NONCE, sealed),
                     core::AuthenticationError);
        // Flipping one bit in the first, middle or last byte must fail authentication in each
        // case.
        for (const std::size_t at : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
            core::Bytes altered = sealed;
            altered[at] ^= 0x01;
            EXPECT_THROW((void)core::decrypt_with_algorithm(algorithm, KEY, NONCE, altered),
                         core::AuthenticationError);
        }
        // Too short to hold the tags at all.
        EXPECT_THROW((void)core::decrypt_with_algorithm(algorithm, KEY, NONCE, core::Bytes(15)),
                     core::AuthenticationError);
    }
}

TEST(CipherSuite, KeyAndNonceLengthsAreRefusedAsPlainErrors)
{
    // Runs the call and requires a core::Error that is not an AuthenticationError. Both acceptance
    // and an authentication failure fail the test. The AuthenticationError handler stays first so
    // it is matched before the general handler.
    const auto not_auth = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const core::AuthenticationError&) {
            ADD_FAILURE() << "reported as an authentication failure";
        } catch (const core::Error&) {
        }
    };
    for (const char* algorithm : {"HYBRID", "AESGCM", "CHACHA20"}) {
        SCOPED_TRACE(algorithm);
        const core::Bytes sealed = core::encrypt_with_algorithm(algorithm, KEY, NONCE, pattern(8));
        // An empty key and a 31-byte key are refused; 32 bytes is the only key length these tests
        // accept.
        not_auth([&] { (void)core::encrypt_with_algorithm(algorithm, core::Bytes{}, NONCE, pattern(8)); });
        not_auth([&] { (void)core::decrypt_with_algorithm(algorithm, pattern(31), NONCE, sealed); });
        // Nonces of 11, 13 and 16 bytes are refused, since the valid nonce here is 12 bytes.
        for (const std::size_t n : {11u, 13u, 16u}) {
            not_auth([&] { (void)core::encrypt_with_algorithm(algorithm, KEY, pattern(n), pattern(8)); });
            not_auth([&] { (void)core::decrypt_with_algorithm(algorithm, KEY, pattern(n), sealed); });
        }
    }
}

TEST(CipherSuite, ChunkNonceCounter)
{
    struct Case
    {
        const char* base;
        std::uint64_t counter;
        const char* expected;
    };
    // The counter is added to the last eight bytes as a big-endian number modulo 2^64, and the
    // first four bytes never change. For example, 0x0f + 0x1f1 = 0x200, all-ones plus 1 wraps to
    // zero, and 0x0a plus ~0 (2^64 − 1) gives 0x09.
    const Case cases[] = {
        {"0102030405060708090a0b0c", 0, "0102030405060708090a0b0c"},
        {"0102030405060708090a0b0c", 1, "0102030405060708090a0b0d"},
        {"01020304000000000000000f", 0x1f1, "010203040000000000000200"},
        {"aabbccddffffffffffffffff", 1, "aabbccdd0000000000000000"},
        {"aabbccddfffffffffffffffe", 3, "aabbccdd0000000000000001"},
        {"00000000ffffffff00000000", 0xffffffffull, "00000000ffffffffffffffff"},
        {"00000000000000000000000a", ~0ull, "000000000000000000000009"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + std::to_string(c.counter));
        EXPECT_EQ(core::to_hex(core::encode_chunk_nonce(unhex(c.base), c.counter)), c.expected);
    }
    // The base must be 12 bytes; an 11-byte base throws.
    EXPECT_THROW(core::encode_chunk_nonce(pattern(11), 0), core::Error);
}

TEST(CipherSuite, ChooseAlgorithm)
{
    struct Case
    {
        std::optional<std::string_view> preferred;
        const char* forced;
        const char* expected;
    };
    // Forced wins when it names a known algorithm after trimming and case folding. A forced "AES"
    // is not known, so the preferred CHACHA20 is kept. An absent, empty or unknown preference
    // gives HYBRID.
    const Case cases[] = {
        {std::nullopt, "", "HYBRID"},
        {"aesgcm", "", "AESGCM"},
        {" chacha20 ", "", "CHACHA20"},
        {"AES", "", "HYBRID"},
        {"", "", "HYBRID"},
        {"AESGCM", "CHACHA20", "CHACHA20"},
        {"AESGCM", " hybrid ", "HYBRID"},
        {"CHACHA20", "AES", "CHACHA20"},
        {std::nullopt, "aesgcm", "AESGCM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.preferred.value_or("<none>")) + " forced " + c.forced);
        EXPECT_EQ(core::choose_algorithm(c.preferred, c.forced), c.expected);
    }
}

TEST(KnownAnswers, AesGcm256NistVectorsThroughTheSoftwarePath)
{
    // NIST CAVS gcmEncryptExtIV256.rsp and gcmDecrypt256.rsp: the cases the
    // formats can express (96-bit nonce, 128-bit tag, no associated data).
    int encrypted = 0;
    for (const auto& c : tests::read_gcm_cases("gcmEncryptExtIV256.rsp")) {
        SCOPED_TRACE("encrypt PTlen " + c.section.at("PTLEN") + " count " + c.text("COUNT"));
        // sealed_with_tag gives the expected output in the single-buffer form that
        // encrypt_with_algorithm returns.
        EXPECT_EQ(core::encrypt_with_algorithm("AESGCM", c.hex("KEY"), c.hex("IV"), c.hex("PT")),
                  tests::sealed_with_tag(c));
        ++encrypted;
    }
    int opened = 0;
    int refused = 0;
    for (const auto& c : tests::read_gcm_cases("gcmDecrypt256.rsp")) {
        SCOPED_TRACE("decrypt PTlen " + c.section.at("PTLEN") + " count " + c.text("COUNT"));
        const core::Bytes sealed = tests::sealed_with_tag(c);
        // Cases marked as failing must be refused with AuthenticationError and must never be
        // returned as plaintext.
        if (c.fail) {
            EXPECT_THROW((void)core::decrypt_with_algorithm("AESGCM", c.hex("KEY"), c.hex("IV"), sealed),
                         core::AuthenticationError);
            ++refused;
        } else {
            EXPECT_EQ(plain(core::decrypt_with_algorithm("AESGCM", c.hex("KEY"), c.hex("IV"), sealed)),
                      c.hex("PT"));
            ++opened;
        }
    }
    // The lower bounds catch a vector file that is empty or misread, which would otherwise pass
    // with no checks at all.
    EXPECT_GT(encrypted, 50);
    EXPECT_GT(opened, 20);
    EXPECT_GT(refused, 20);
}

TEST(KnownAnswers, ChaCha20Poly1305Vectors)
{
    // BoringSSL's vectors (RFC 8439 section 2.8.2 among them) as shipped in
    // ciphers/ChaCha20Poly1305/boringssl.txt.
    int checked = 0;
    for (const auto& c :
         tests::read_vector_file(tests::vectors_dir() / "ciphers/ChaCha20Poly1305/boringssl.txt")) {
        SCOPED_TRACE("count " + c.text("COUNT"));
        const core::Bytes key = c.hex("KEY");
        const core::Bytes nonce = c.hex("NONCE");
        const core::Bytes aad = c.hex("AD");
        core::Bytes sealed = c.hex("CT");
        const core::Bytes tag = c.hex("TAG");
        // The suite's sealed form is the ciphertext followed by the tag.
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        EXPECT_EQ(core::aead_seal(core::Aead::ChaCha20Poly1305, key, nonce, c.hex("IN"), aad), sealed);
        // encrypt_with_algorithm takes no associated data, so only vectors without AD go through
        // it.
        if (aad.empty()) {
            EXPECT_EQ(core::encrypt_with_algorithm("CHACHA20", key, nonce, c.hex("IN")), sealed);
            EXPECT_EQ(plain(core::decrypt_with_algorithm("CHACHA20", key, nonce, sealed)), c.hex("IN"));
        }
        ++checked;
    }
    EXPECT_GT(checked, 60);

    // OpenSSL's evpciph vectors (ciphers/ChaCha20Poly1305/openssl.txt), which
    // include tags that must be refused.
    int refused = 0;
    for (const auto& c :
         tests::read_vector_file(tests::vectors_dir() / "ciphers/ChaCha20Poly1305/openssl.txt")) {
        SCOPED_TRACE("openssl count " + c.text("COUNT"));
        core::Bytes sealed = c.hex("CIPHERTEXT");
        const core::Bytes tag = c.hex("TAG");
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        // A RESULT entry marks a vector whose tag must be refused.
        if (c.has("RESULT")) {
            EXPECT_THROW((void)core::aead_open(
                             core::Aead::ChaCha20Poly1305, c.hex("KEY"), c.hex("IV"), sealed, c.hex("AAD")),
                         core::AuthenticationError);
            ++refused;
        } else {
            EXPECT_EQ(plain(core::aead_open(
                          core::Aead::ChaCha20Poly1305, c.hex("KEY"), c.hex("IV"), sealed, c.hex("AAD"))),
                      c.hex("PLAINTEXT"));
        }
    }
    EXPECT_GE(refused, 1);
}

// A native provider made of the software cipher, able to fail on demand and
// counting its sessions, to exercise how chunk streams use and drop sessions.
class FakeNative final : public core::NativeAesGcm
{
public:
    // Counts successful create_aesgcm_session calls. The counters are atomic and mutable because
    // the provider interface is const.
    mutable std::atomic<int> created{0};
    // Counts release calls; the tests compare this with created to see that every session is
    // released.
    mutable std::atomic<int> released{0};
    // Counts session encrypt and decrypt calls, including the one made to fail.
    mutable std::atomic<int> session_calls{0};
    // The default of -1 never matches, because the counter starts at 0.
    int fail_session_call = -1; // the n-th session call (from 0) fails
    // Makes create_aesgcm_session throw, so that asking for a session yields none.
    bool fail_create = false;

    bool available() const noexcept override { return true; }
    void encrypt_aesgcm_into(core::ByteView key,
                             core::ByteView nonce,
                             core::ByteView pt,
                             std::uint8_t* out) const override
    {
        // The provider's one-shot calls are the software AES-GCM itself, so native and software
        // output must match byte for byte.
        core::aead_seal_into(core::Aead::Aes256Gcm, key, nonce, pt, {}, out);
    }
    void decrypt_aesgcm_into(core::ByteView key,
                             core::ByteView nonce,
                             core::ByteView sealed,
                             std::uint8_t* out) const override
    {
        // Any software failure is rethrown as a plain core::Error. The tests then rely on the
        // chunk code still reporting AuthenticationError for a wrong key.
        try {
            core::aead_open_into(core::Aead::Aes256Gcm, key, nonce, sealed, {}, out);
        } catch (const std::exception&) {
            throw core::Error("native AES-GCM decryption failed");
        }
    }
    std::uintptr_t create_aesgcm_session(core::ByteView key) const override
    {
        if (fail_create) {
            throw core::Error("native AES-GCM session creation failed");
        }
        // Only one key is kept, and the fixed handle 0x1000 is returned, so this fake serves one
        // live session at a time. A second create replaces the key.
        ++created;
        m_key.assign(key.begin(), key.end());
        return 0x1000;
    }
    void release_aesgcm_session(std::uintptr_t /*handle*/) const noexcept override { ++released; }
    void session_encrypt_aesgcm_into(std::uintptr_t,
                                     core::ByteView nonce,
                                     core::ByteView pt,
                                     std::uint8_t* out) const override
    {
        // step runs before the work, so a failing call writes nothing to out.
        step();
        core::aead_seal_into(core::Aead::Aes256Gcm, m_key, nonce, pt, {}, out);
    }
    void session_decrypt_aesgcm_into(std::uintptr_t,
                                     core::ByteView nonce,
                                     core::ByteView sealed,
                                     std::uint8_t* out) const override
    {
        step();
        decrypt_aesgcm_into(m_key, nonce, sealed, out);
    }

private:
    void step() const
    {
        // The post-increment compares the count from before this call, so fail_session_call = 1
        // fails the second session call.
        if (session_calls++ == fail_session_call) {
            throw core::Error("native AES-GCM session encryption failed");
        }
    }
    // Holds the key of the last created session; the session calls use it in place of the handle.
    mutable core::Bytes m_key;
};

class ChunkStreams : public ::testing::Test
{
protected:
    // Resetting the global provider keeps the fixture's FakeNative, which is destroyed with the
    // fixture, from staying installed.
    void TearDown() override { core::set_native_aes_gcm(nullptr); }
    FakeNative m_native;
};

TEST_F(ChunkStreams, ChunkCipherMatchesOneShotCipherWithAndWithoutSessions)
{
    const core::Bytes base = unhex("000000010000000000000000");
    for (const bool with_native : {false, true}) {
        // nullptr forces the software path.
        core::set_native_aes_gcm(with_native ? &m_native : nullptr);
        for (const char* algorithm : {"HYBRID", "AESGCM", "CHACHA20", "aes"}) {
            SCOPED_TRACE(std::string(algorithm) + (with_native ? " native" : " software"));
            core::ChunkCipher cipher(algorithm, KEY);
            // Only HYBRID and AESGCM open native sessions. "aes" is sealed as AES-GCM, but it is
            // not a name native_chunk_session accepts.
            const bool session_expected = with_native && (std::string_view(algorithm) == "HYBRID" ||
                                                          std::string_view(algorithm) == "AESGCM");
            EXPECT_EQ(cipher.uses_native_session(), session_expected);
            for (std::uint64_t i = 0; i < 3; ++i) {
                const core::Bytes nonce = core::encode_chunk_nonce(base, i);
                const core::Bytes pt = pattern(1000 + i, static_cast<std::uint8_t>(i));
                // The caller sizes the output buffer as the plaintext length plus the overhead.
                core::Bytes sealed(pt.size() + cipher.overhead());
                cipher.seal_into(nonce, pt, sealed.data());
                EXPECT_EQ(sealed, core::encrypt_with_algorithm(algorithm, KEY, nonce, pt));
                core::Bytes opened(pt.size());
                cipher.open_into(nonce, sealed, opened.data());
                EXPECT_EQ(opened, pt);
            }
        }
    }
    // Each ChunkCipher destroyed at the end of its loop pass must have released the session it
    // created.
    EXPECT_EQ(m_native.created.load(), m_native.released.load());
}

TEST_F(ChunkStreams, ChunkSealedInPartsEqualsTheWholeChunk)
{
    const core::Bytes nonce = unhex("0102030405060708090a0b0c");
    for (const bool with_native : {false, true}) {
        core::set_native_aes_gcm(with_native ? &m_native : nullptr);
        for (const char* algorithm : {"HYBRID", "AESGCM", "CHACHA20"}) {
            core::ChunkCipher cipher(algorithm, KEY);
            // Lengths around the ciphers' block sizes, parts that split blocks.
            for (const std::size_t length : {0, 1, 63, 64, 1000, 4113}) {
                for (const std::size_t part : {1, 15, 64, 100, 4096}) {
                    SCOPED_TRACE(std::string(algorithm) + (with_native ? " native " : " software ") +
                                 std::to_string(length) + "/" + std::to_string(part));
                    const core::Bytes pt = pattern(length, static_cast<std::uint8_t>(part));
                    core::Bytes sealed(length + cipher.overhead());
                    // The sequence is begin_seal, then seal_part calls writing ciphertext at the
                    // plaintext's offsets, then finish_seal writing the tags after the last byte.
                    // Together they must give the one-shot result.
                    cipher.begin_seal(nonce);
                    for (std::size_t done = 0; done < length; done += part) {
                        // The last part may be shorter than the rest, and a length of 0 makes no
                        // seal_part call.
                        const std::size_t n = std::min(part, length - done);
                        cipher.seal_part(core::ByteView(pt.data() + done, n), sealed.data() + done);
                    }
                    cipher.finish_seal(sealed.data() + length);
                    EXPECT_EQ(sealed, core::encrypt_with_algorithm(algorithm, KEY, nonce, pt));
                }
            }
        }
    }
}

TEST_F(ChunkStreams, FailedSessionStepFallsBackForTheRestOfTheStream)
{
    // The second session call, made while sealing chunk 1, fails.
    m_native.fail_session_call = 1;
    core::set_native_aes_gcm(&m_native);
    const core::Bytes base = unhex("0a0b0c0d0000000000000000");
    {
        core::ChunkCipher cipher("HYBRID", KEY);
        for (std::uint64_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const core::Bytes nonce = core::encode_chunk_nonce(base, i);
            const core::Bytes pt = pattern(300, static_cast<std::uint8_t>(i));
            // The buffer is 300 bytes plus the two 16-byte HYBRID tags.
            core::Bytes sealed(pt.size() + 32);
            cipher.seal_into(nonce, pt, sealed.data());
            // Even the chunk whose session call failed is sealed correctly, through the software
            // path.
            EXPECT_EQ(sealed, core::encrypt_with_algorithm("HYBRID", KEY, nonce, pt));
            // After the failure the cipher stays on software for every later chunk.
            EXPECT_EQ(cipher.uses_native_session(), i == 0);
        }
        // Released at the failure, not at the end of the stream.
        EXPECT_EQ(m_native.released.load(), 1);
    }
    // Only chunks 0 and 1 reached the session, and no new session was opened after the failure.
    EXPECT_EQ(m_native.session_calls.load(), 2);
    EXPECT_EQ(m_native.created.load(), 1);
    EXPECT_EQ(m_native.released.load(), 1);
}

TEST_F(ChunkStreams, WrongKeyThroughASessionIsStillAnAuthenticationFailure)
{
    core::set_native_aes_gcm(&m_native);
    const core::Bytes sealed = core::encrypt_with_algorithm("AESGCM", KEY, NONCE, pattern(64));
    core::ChunkCipher wrong("AESGCM", pattern(32, 5));
    ASSERT_TRUE(wrong.uses_native_session());
    core::Bytes out(64, 0xaa);
    EXPECT_THROW(wrong.open_into(NONCE, sealed, out.data()), core::AuthenticationError);
    // A failed open zeroes the output buffer, so none of the 0xaa fill may remain.
    EXPECT_EQ(out, core::Bytes(64, 0)) << "unauthenticated plaintext left in the output";
    core::ChunkCipher hybrid("HYBRID", KEY);
    // 31 bytes is less than HYBRID's 32-byte overhead, so there is too little to authenticate.
    EXPECT_THROW(hybrid.open_into(NONCE, pattern(31), out.data()), core::AuthenticationError);
    EXPECT_THROW(
        (void)core::decrypt_with_algorithm(
            "HYBRID", pattern(32, 5), NONCE, core::encrypt_with_algorithm("HYBRID", KEY, NONCE, pattern(9))),
        core::AuthenticationError);
}

TEST_F(ChunkStreams, SessionsOpenOnlyForAesAlgorithmsWithAProvider)
{
    // Without a provider there is never a session.
    EXPECT_EQ(core::native_chunk_session("AESGCM", KEY), nullptr);
    core::set_native_aes_gcm(&m_native);
    EXPECT_EQ(core::native_chunk_session("CHACHA20", KEY), nullptr);
    EXPECT_EQ(core::native_chunk_session("AES", KEY), nullptr);
    // Names match case-insensitively, and the session reports the upper-case name.
    auto session = core::native_chunk_session("hybrid", KEY);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->algorithm, "HYBRID");
    // A HYBRID session also carries the ChaCha layer's key, since the provider handles only
    // AES-GCM.
    ASSERT_TRUE(session->chacha_key.has_value());

    // Closing releases the handle and sets the caller's pointer to null, so a second close does
    // nothing.
    core::close_native_chunk_session(session);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(m_native.released.load(), 1);
    core::close_native_chunk_session(session); // no session: nothing happens
    EXPECT_EQ(m_native.released.load(), 1);

    m_native.fail_create = true;
    // A failing create gives no session instead of throwing.
    EXPECT_EQ(core::native_chunk_session("AESGCM", KEY), nullptr);
}

} // namespace
