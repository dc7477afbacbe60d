// The native library through its C interface, loaded the way the program
// loads it: by full path at run time.

#include "core/crypto.h"
#include "native/aead_engine.h"
#include "tests/engine/vector_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <functional>

namespace {

// Opens the library with RTLD_NOW, so every symbol is resolved at load. Each pointer is typed by
// decltype of the header's declaration, so calls through it are checked against those signatures
// when compiled. A load failure is recorded and leaves every pointer null.
struct Library
{
    void* handle = nullptr;
    decltype(&tarn_version) version = nullptr;
    decltype(&tarn_recommended_chunk_bytes) recommended = nullptr;
    decltype(&tarn_encrypt_aesgcm) encrypt = nullptr;
    decltype(&tarn_decrypt_aesgcm) decrypt = nullptr;
    decltype(&tarn_create_aesgcm_session) create = nullptr;
    decltype(&tarn_release_aesgcm_session) release = nullptr;
    decltype(&tarn_session_encrypt_aesgcm) session_encrypt = nullptr;
    decltype(&tarn_session_decrypt_aesgcm) session_decrypt = nullptr;

    Library()
    {
        handle = ::dlopen(TARNWICK_NATIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            ADD_FAILURE() << "cannot load " << TARNWICK_NATIVE_LIBRARY << ": " << ::dlerror();
            return;
        }
        bind("tarn_version", version);
        bind("tarn_recommended_chunk_bytes", recommended);
        bind("tarn_encrypt_aesgcm", encrypt);
        bind("tarn_decrypt_aesgcm", decrypt);
        bind("tarn_create_aesgcm_session", create);
        bind("tarn_release_aesgcm_session", release);
        bind("tarn_session_encrypt_aesgcm", session_encrypt);
        bind("tarn_session_decrypt_aesgcm", session_decrypt);
    }
    ~Library()
    {
        if (handle != nullptr) {
            ::dlclose(handle);
        }
    }
    // dlsym returns void*, cast here to the exact function type; a missing export is a non-fatal
    // failure that leaves that pointer null.
    template <typename Fn> void bind(const char* name, Fn& out)
    {
        out = reinterpret_cast<Fn>(::dlsym(handle, name));
        EXPECT_NE(out, nullptr) << name << " is not exported";
    }
};

// The function-local static loads the library once, on first use, shares it across all tests and
// closes it at program exit.
const Library& lib()
{
    static const Library instance;
    return instance;
}

// Byte i is (i * 29 + seed) mod 256, e.g. seed 3 gives 3, 32, 61, ...; different seeds give the
// distinct keys, nonces and plaintexts used below.
core::Bytes pattern(std::size_t n, std::uint8_t seed = 3)
{
    core::Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 29 + seed);
    }
    return out;
}

// 32 bytes for AES-256 and the 12-byte nonce the library requires.
const core::Bytes KEY = pattern(32, 1);
const core::Bytes NONCE = pattern(12, 2);
// Fill byte and length value that no call legitimately writes, so any change shows the library
// touched an output it should have left alone.
constexpr std::uint8_t UNTOUCHED = 0xaa;
constexpr std::size_t LEN_SENTINEL = 777;

// Owns one library session and releases it on scope exit. A bad key makes create return null, and
// releasing null is allowed, so the destructor is harmless then.
class Session
{
public:
    explicit Session(const core::Bytes& key)
        : m_session(lib().create(key.data(), key.size()))
    {}
    ~Session() { lib().release(m_session); }
    tarn_aesgcm_session* get() const { return m_session; }

private:
    tarn_aesgcm_session* m_session;
};

// Arguments of one call, so a table can spoil one of them at a time.
struct Call
{
    // Defaults are a valid key and nonce; each test fills in the buffers, and each spoiler then
    // breaks one field.
    const std::uint8_t* key = KEY.data();
    std::size_t key_len = KEY.size();
    const std::uint8_t* nonce = NONCE.data();
    std::size_t nonce_len = NONCE.size();
    const std::uint8_t* in = nullptr;
    std::size_t in_len = 0;
    std::uint8_t* out = nullptr;
    std::size_t capacity = 0;
    std::size_t* out_len = nullptr;
};

// Every broken argument must make the call return 0 without writing a single byte of output or
// changing out_len. The output buffer is plaintext length plus the 16-byte tag, the exact size a
// success needs.
TEST(AeadEngine, EncryptionPreconditionsLeaveTheOutputUntouched)
{
    const core::Bytes pt = pattern(40);
    Session session(KEY);
    ASSERT_NE(session.get(), nullptr);
    const core::Bytes short_key = pattern(20);
    const std::pair<const char*, std::function<void(Call&)>> spoilers[] = {
        {"null nonce", [](Call& c) { c.nonce = nullptr; }},
        {"11-byte nonce", [](Call& c) { c.nonce_len = 11; }},
        {"13-byte nonce", [](Call& c) { c.nonce_len = 13; }},
        {"null plaintext", [](Call& c) { c.in = nullptr; }},
        {"null output", [](Call& c) { c.out = nullptr; }},
        {"null output length", [](Call& c) { c.out_len = nullptr; }},
        {"capacity one byte short", [](Call& c) { c.capacity -= 1; }},
        {"null key", [](Call& c) { c.key = nullptr; }},
        {"empty key", [](Call& c) { c.key_len = 0; }},
        {"20-byte key", [&](Call& c) { c.key = short_key.data(), c.key_len = short_key.size(); }},
    };
    for (const bool in_session : {false, true}) {
        for (const auto& [name, spoil] : spoilers) {
            // Session calls take no key, so the key spoilers have nothing to break there.
            if (in_session && std::string_view(name).find("key") != std::string_view::npos) {
                continue; // a session has its key already
            }
            SCOPED_TRACE(std::string(name) + (in_session ? " (session)" : ""));
            core::Bytes out(pt.size() + 16, UNTOUCHED);
            std::size_t out_len = LEN_SENTINEL;
            Call c;
            c.in = pt.data();
            c.in_len = pt.size();
            c.out = out.data();
            c.capacity = out.size();
            c.out_len = &out_len;
            spoil(c);
            const std::int32_t rc =
                in_session
                    ? lib().session_encrypt(
                          session.get(), c.nonce, c.nonce_len, c.in, c.in_len, c.out, c.capacity, c.out_len)
                    : lib().encrypt(c.key,
                                    c.key_len,
                                    c.nonce,
                                    c.nonce_len,
                                    c.in,
                                    c.in_len,
                                    c.out,
                                    c.capacity,
                                    c.out_len);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(out, core::Bytes(pt.size() + 16, UNTOUCHED));
            EXPECT_EQ(out_len, LEN_SENTINEL);
        }
    }
    std::size_t out_len = 0;
    core::Bytes out(pt.size() + 16);
    // A null session is refused like any other bad argument.
    EXPECT_EQ(lib().session_encrypt(
                  nullptr, NONCE.data(), 12, pt.data(), pt.size(), out.data(), out.size(), &out_len),
              0);
    // Exactly enough room succeeds.
    EXPECT_EQ(lib().encrypt(
                  KEY.data(), 32, NONCE.data(), 12, pt.data(), pt.size(), out.data(), out.size(), &out_len),
              1);
    EXPECT_EQ(out_len, pt.size() + 16);
}

TEST(AeadEngine, DecryptionPreconditionsAndEmptyPlaintext)
{
    // An empty plaintext (non-null pointer) encrypts to its tag alone.
    const std::uint8_t nothing = 0;
    core::Bytes tag(16);
    std::size_t len = 0;
    // The input pointer is non-null with length 0; the output is just the 16-byte tag and must
    // equal the reference library's seal of nothing.
    ASSERT_EQ(lib().encrypt(KEY.data(), 32, NONCE.data(), 12, &nothing, 0, tag.data(), tag.size(), &len), 1);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(tag, core::aead_seal(core::Aead::Aes256Gcm, KEY, NONCE, {}));

    std::uint8_t out_byte = UNTOUCHED;
    len = LEN_SENTINEL;
    // A tag-only input opens to zero bytes; the 1-byte output is there only so the pointer is
    // non-null.
    EXPECT_EQ(lib().decrypt(KEY.data(), 32, NONCE.data(), 12, tag.data(), 16, &out_byte, 1, &len), 1);
    EXPECT_EQ(len, 0u);
    // 15 bytes is shorter than a tag, so there is nothing to authenticate.
    EXPECT_EQ(lib().decrypt(KEY.data(), 32, NONCE.data(), 12, tag.data(), 15, &out_byte, 1, &len), 0);

    // 33 plaintext bytes seal to 49, and the 33-byte output below is the exact capacity needed.
    const core::Bytes sealed = core::aead_seal(core::Aead::Aes256Gcm, KEY, NONCE, pattern(33));
    const std::pair<const char*, std::function<void(Call&)>> spoilers[] = {
        {"null nonce", [](Call& c) { c.nonce = nullptr; }},
        {"11-byte nonce", [](Call& c) { c.nonce_len = 11; }},
        {"13-byte nonce", [](Call& c) { c.nonce_len = 13; }},
        {"null input", [](Call& c) { c.in = nullptr; }},
        {"15-byte input", [](Call& c) { c.in_len = 15; }},
        {"null output", [](Call& c) { c.out = nullptr; }},
        {"null output length", [](Call& c) { c.out_len = nullptr; }},
        {"capacity one byte short", [](Call& c) { c.capacity -= 1; }},
        {"null key", [](Call& c) { c.key = nullptr; }},
        {"empty key", [](Call& c) { c.key_len = 0; }},
    };
    for (const auto& [name, spoil] : spoilers) {
        SCOPED_TRACE(name);
        core::Bytes out(33, UNTOUCHED);
        std::size_t out_len = LEN_SENTINEL;
        Call c;
        c.in = sealed.data();
        c.in_len = sealed.size();
        c.out = out.data();
        c.capacity = out.size();
        c.out_len = &out_len;
        spoil(c);
        EXPECT_EQ(lib().decrypt(
                      c.key, c.key_len, c.nonce, c.nonce_len, c.in, c.in_len, c.out, c.capacity, c.out_len),
                  0);
        EXPECT_EQ(out, core::Bytes(33, UNTOUCHED));
        EXPECT_EQ(out_len, LEN_SENTINEL);
    }
}

TEST(AeadEngine, FailedAuthenticationZeroesTheOutput)
{
    const core::Bytes pt = pattern(100);
    const core::Bytes sealed = core::aead_seal(core::Aead::Aes256Gcm, KEY, NONCE, pt);
    Session session(KEY);
    // Sealed is 116 bytes, so positions 0 and 57 flip ciphertext bits while 100 and 115 hit the
    // first and last tag bytes.
    for (const std::size_t at : {std::size_t{0}, std::size_t{57}, std::size_t{100}, std::size_t{115}}) {
        core::Bytes altered = sealed;
        altered[at] ^= 0x80;
        for (const bool in_session : {false, true}) {
            SCOPED_TRACE(std::to_string(at) + (in_session ? " session" : " one-shot"));
            core::Bytes out(pt.size() + 4, UNTOUCHED);
            std::size_t len = LEN_SENTINEL;
            const std::int32_t rc = in_session ? lib().session_decrypt(session.get(),
                                                                       NONCE.data(),
                                                                       12,
                                                                       altered.data(),
                                                                       altered.size(),
                                                                       out.data(),
                                                                       out.size(),
                                                                       &len)
                                               : lib().decrypt(KEY.data(),
                                                               32,
                                                               NONCE.data(),
                                                               12,
                                                               altered.data(),
                                                               altered.size(),
                                                               out.data(),
                                                               out.size(),
                                                               &len);
            EXPECT_EQ(rc, 0);
            // On failure only the first 100 bytes, the plaintext's length, are zeroed; the 4 spare
            // bytes past them keep their fill.
            EXPECT_EQ(core::Bytes(out.begin(), out.begin() + 100), core::Bytes(100, 0));
            EXPECT_EQ(core::Bytes(out.begin() + 100, out.end()), core::Bytes(4, UNTOUCHED));
        }
    }
    // A wrong key is indistinguishable from altered data.
    core::Bytes out(pt.size(), UNTOUCHED);
    std::size_t len = 0;
    EXPECT_EQ(lib().decrypt(pattern(32, 9).data(),
                            32,
                            NONCE.data(),
                            12,
                            sealed.data(),
                            sealed.size(),
                            out.data(),
                            out.size(),
                            &len),
              0);
    EXPECT_EQ(out, core::Bytes(pt.size(), 0));
}

TEST(AeadEngine, SessionEqualsOneShotEqualsStandardAesGcm)
{
    Session session(KEY);
    ASSERT_NE(session.get(), nullptr);
    // Sizes include zero, a single byte, one block, a length that is not a multiple of 16 (1000),
    // and 65539 (64 KiB + 3).
    for (const std::size_t n : {0u, 1u, 16u, 1000u, 65539u}) {
        for (std::uint8_t nonce_seed = 0; nonce_seed < 3; ++nonce_seed) {
            SCOPED_TRACE(std::to_string(n) + " nonce " + std::to_string(nonce_seed));
            const core::Bytes pt = pattern(n, nonce_seed);
            const core::Bytes nonce = pattern(12, static_cast<std::uint8_t>(40 + nonce_seed));
            const core::Bytes expected = core::aead_seal(core::Aead::Aes256Gcm, KEY, nonce, pt);
            // An empty plaintext still needs a non-null pointer, so any valid address is passed
            // with n = 0.
            const std::uint8_t* in = n == 0 ? expected.data() : pt.data();
            core::Bytes one(n + 16);
            core::Bytes again(n + 16);
            std::size_t len1 = 0;
            std::size_t len2 = 0;
            ASSERT_EQ(lib().encrypt(KEY.data(), 32, nonce.data(), 12, in, n, one.data(), one.size(), &len1),
                      1);
            ASSERT_EQ(lib().session_encrypt(
                          session.get(), nonce.data(), 12, in, n, again.data(), again.size(), &len2),
                      1);
            EXPECT_EQ(one, expected);
            EXPECT_EQ(again, expected);
            // At least one byte, so data() is a usable pointer even when n is 0.
            core::Bytes back(std::max<std::size_t>(n, 1));
            ASSERT_EQ(lib().session_decrypt(session.get(),
                                            nonce.data(),
                                            12,
                                            expected.data(),
                                            expected.size(),
                                            back.data(),
                                            back.size(),
                                            &len2),
                      1);
            EXPECT_EQ(len2, n);
            EXPECT_EQ(core::Bytes(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n)), pt);
        }
    }
    // Exactly in place, as the hybrid layer uses it.
    const core::Bytes pt = pattern(1000);
    // Input and output share one buffer with 16 spare bytes for the tag; the result must still
    // equal a normal seal, and in-place decryption must restore the plaintext.
    core::Bytes buffer = pt;
    buffer.resize(pt.size() + 16);
    std::size_t len = 0;
    ASSERT_EQ(
        lib().session_encrypt(
            session.get(), NONCE.data(), 12, buffer.data(), pt.size(), buffer.data(), buffer.size(), &len),
        1);
    EXPECT_EQ(buffer, core::aead_seal(core::Aead::Aes256Gcm, KEY, NONCE, pt));
    ASSERT_EQ(lib().decrypt(KEY.data(),
                            32,
                            NONCE.data(),
                            12,
                            buffer.data(),
                            buffer.size(),
                            buffer.data(),
                            buffer.size(),
                            &len),
              1);
    EXPECT_EQ(core::Bytes(buffer.begin(), buffer.begin() + 1000), pt);

    // Session creation refuses a null key and any length but 32 (0 and 31 here) by returning null.
    lib().release(nullptr); // releasing nothing is allowed
    EXPECT_EQ(lib().create(nullptr, 32), nullptr);
    EXPECT_EQ(lib().create(KEY.data(), 0), nullptr);
    EXPECT_EQ(lib().create(KEY.data(), 31), nullptr);
}

TEST(AeadEngine, RecommendedChunkSizeAndVersion)
{
    constexpr std::size_t MIB = 1048576;
    struct Case
    {
        std::size_t total;
        std::size_t preferred_mb;
        std::size_t expected;
    };
    // Rows pin the boundaries. Below 8 MiB total the chunk is at most 4 MiB, smaller when less is
    // preferred (0 gives 1 MiB, 2 gives 2 MiB). From 8 MiB to 1 GiB a preference of 8 gives 8 MiB.
    // One byte over 1 GiB raises that to 16 MiB. A preference of 40 rounds up to 64 MiB, and 1000
    // is capped at 64 MiB.
    const Case cases[] = {
        {0, 8, 4 * MIB},
        {0, 0, 1 * MIB},
        {0, 2, 2 * MIB},
        {100, 1000, 4 * MIB},
        {8388607, 64, 4 * MIB},
        {8388608, 8, 8 * MIB},
        {1073741824, 8, 8 * MIB},
        {1073741825, 8, 16 * MIB},
        {2147483648, 8, 16 * MIB},
        {2147483648, 64, 64 * MIB},
        {2147483648, 40, 64 * MIB},
        {8388608, 1000, 64 * MIB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + ", " + std::to_string(c.preferred_mb));
        EXPECT_EQ(lib().recommended(c.total, c.preferred_mb), c.expected);
    }
    EXPECT_STREQ(lib().version(), "tarn-native-0.3");
}

TEST(KnownAnswers, AesGcmNistVectorsThroughTheNativeLibrary)
{
    // NIST CAVS gcmEncryptExtIV{128,192,256}.rsp and gcmDecrypt256.rsp: the
    // cases the library expresses (96-bit nonce, 128-bit tag, no associated data).
    int encrypted = 0;
    for (const char* file : {"gcmEncryptExtIV128.rsp", "gcmEncryptExtIV192.rsp", "gcmEncryptExtIV256.rsp"}) {
        for (const auto& c : tests::read_gcm_cases(file)) {
            SCOPED_TRACE(std::string(file) + " PTlen " + c.section.at("PTLEN") + " count " + c.text("COUNT"));
            const core::Bytes key = c.hex("KEY");
            const core::Bytes iv = c.hex("IV");
            core::Bytes pt = c.hex("PT");
            // Expected output is the file's ciphertext followed by its tag, the same layout the
            // library writes.
            const core::Bytes expected = tests::sealed_with_tag(c);
            // Zero-length plaintexts need a non-null pointer, as in the empty-plaintext test.
            const std::uint8_t nothing = 0;
            core::Bytes out(pt.size() + 16);
            std::size_t len = 0;
            ASSERT_EQ(lib().encrypt(key.data(),
                                    key.size(),
                                    iv.data(),
                                    12,
                                    pt.empty() ? &nothing : pt.data(),
                                    pt.size(),
                                    out.data(),
                                    out.size(),
                                    &len),
                      1);
            EXPECT_EQ(out, expected);
            ++encrypted;
        }
    }
    // A floor on the case count, so an empty or misread vector file cannot pass silently.
    EXPECT_GT(encrypted, 150);

    int opened = 0;
    int refused = 0;
    for (const auto& c : tests::read_gcm_cases("gcmDecrypt256.rsp")) {
        SCOPED_TRACE("decrypt PTlen " + c.section.at("PTLEN") + " count " + c.text("COUNT"));
        const core::Bytes key = c.hex("KEY");
        const core::Bytes sealed = tests::sealed_with_tag(c);
        // Sealed input always ends in a 16-byte tag; the body is the plaintext length the call
        // must report.
        const std::size_t body = sealed.size() - 16;
        core::Bytes out(std::max<std::size_t>(body, 1), UNTOUCHED);
        std::size_t len = LEN_SENTINEL;
        // Each case has its own key, so each gets a new session.
        Session session(key);
        const std::int32_t rc = lib().session_decrypt(session.get(),
                                                      c.hex("IV").data(),
                                                      12,
                                                      sealed.data(),
                                                      sealed.size(),
                                                      out.data(),
                                                      out.size(),
                                                      &len);
        // Cases marked as failing must be refused, with the body-length output zeroed as in
        // FailedAuthenticationZeroesTheOutput.
        if (c.fail) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(core::Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(body)),
                      core::Bytes(body, 0));
            ++refused;
        } else {
            ASSERT_EQ(rc, 1);
            EXPECT_EQ(len, body);
            EXPECT_EQ(core::Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(body)), c.hex("PT"));
            ++opened;
        }
    }
    // Both outcomes must occur often enough to show the reader split valid and failing cases.
    EXPECT_GT(opened, 20);
    EXPECT_GT(refused, 20);
}

} // namespace
