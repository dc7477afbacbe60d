/*
 * Wraps OpenSSL and libargon2 for the program's primitives: SHA-256, HMAC, HKDF, scrypt, PBKDF2,
 * Argon2id, and AEAD with AES-256-GCM or ChaCha20-Poly1305. Every sealed value is laid out as
 * ciphertext followed by a TAG_LEN-byte tag. The one-shot aead_* functions build a fresh context
 * per call through start. AeadContext instead keys one seal context and one open context once, and
 * resets only the nonce per message through set_nonce. Streaming seals need begin_seal, then any
 * number of seal_part calls, then finish_seal, in that order. Failures throw Error, and tag or
 * length failures on open throw AuthenticationError.
 */
#include "core/crypto.h"

#include "core/errors.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace core {
namespace {

// Deleter for unique_ptr, so a context is freed on every path, including when a later step throws.
struct CtxFree
{
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The static locals are initialised once even with several threads. If a fetch fails, the null
// stays cached and every later call for that cipher throws.
const EVP_CIPHER* cipher_of(Aead cipher)
{
    // Fetched once: implicit fetches on every chunk cost more than the chunk.
    static EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    const EVP_CIPHER* c = cipher == Aead::Aes256Gcm ? aes : chacha;
    if (c == nullptr) {
        throw Error("Cipher unavailable in this OpenSSL build");
    }
    return c;
}

// OpenSSL takes lengths as int, so larger sizes are refused here instead of being silently
// truncated by the cast.
int checked_int(std::size_t n)
{
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw Error("Buffer too large for one cipher call");
    }
    return static_cast<int>(n);
}

void check_key_and_nonce(ByteView key, ByteView nonce)
{
    if (key.size() != KEY_LEN) {
        throw Error("Cipher key must be 32 bytes");
    }
    // OpenSSL would accept other nonce lengths for GCM; the formats never use them.
    if (nonce.size() != NONCE_LEN) {
        throw Error("Cipher nonce must be 12 bytes");
    }
}

// Returns a context with the key and nonce already set, ready for AAD and then data.
CipherCtx start(Aead cipher, ByteView key, ByteView nonce, bool encrypt)
{
    check_key_and_nonce(key, nonce);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(
                    ctx.get(), cipher_of(cipher), key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
        throw Error("Cipher initialisation failed");
    }
    return ctx;
}

// An update with a null output buffer feeds the bytes as additional authenticated data. Empty AAD
// is skipped entirely.
void feed_aad(EVP_CIPHER_CTX* ctx, ByteView aad)
{
    int len = 0;
    if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), checked_int(aad.size())) != 1) {
        throw Error("Cipher failed");
    }
}

// Both ciphers are stream ciphers: each update yields exactly as many bytes
// as it was given, so parts can be written wherever the caller wants them.
void seal_update(EVP_CIPHER_CTX* ctx, ByteView part, std::uint8_t* out)
{
    int len = 0;
    // Requiring len == part.size() enforces the stream property above; a short write would
    // misplace every later byte.
    if (!part.empty() && (EVP_EncryptUpdate(ctx, out, &len, part.data(), checked_int(part.size())) != 1 ||
                          static_cast<std::size_t>(len) != part.size())) {
        throw Error("Encryption failed");
    }
}

// For these ciphers the final call emits no bytes, so any nonzero tail is treated as failure. The
// tag is fetched only after finalising, because it covers the whole message.
void seal_final(EVP_CIPHER_CTX* ctx, std::uint8_t* tag)
{
    std::uint8_t none[16];
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx, none, &tail) != 1 || tail != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_LEN), tag) != 1) {
        throw Error("Encryption failed");
    }
}

// Callers must give `out` room for plaintext.size() + TAG_LEN bytes; the tag lands directly after
// the ciphertext.
void run_seal(EVP_CIPHER_CTX* ctx, ByteView plaintext, std::uint8_t* out)
{
    seal_update(ctx, plaintext, out);
    seal_final(ctx, out + plaintext.size());
}

// `out` needs sealed.size() - TAG_LEN bytes and may equal sealed.data() for in-place decryption.
// The tag must be set before the final call, which is where verification happens.
void run_open(EVP_CIPHER_CTX* ctx, ByteView sealed, std::uint8_t* out)
{
    // Input too short to hold a tag is reported as an authentication failure, the same as
    // tampering.
    if (sealed.size() < TAG_LEN) {
        throw AuthenticationError("Ciphertext shorter than its tag");
    }
    // For example, a sealed input of TAG_LEN + 24 bytes gives a body of 24, and the tag is read
    // from offset 24.
    const std::size_t body = sealed.size() - TAG_LEN;
    // Copied first: the tag may sit where in-place output is about to be written.
    std::uint8_t tag[TAG_LEN];
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag);
    int len = 0;
    // With an empty body no update runs and len stays 0. The final call still checks the tag over
    // the AAD alone.
    if (body > 0 && EVP_DecryptUpdate(ctx, out, &len, sealed.data(), checked_int(body)) != 1) {
        OPENSSL_cleanse(out, body);
        throw Error("Decryption failed");
    }
    int tail = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_LEN), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, out + len, &tail) != 1) {
        // The plaintext was written before the tag could be checked: wipe it.
        OPENSSL_cleanse(out, body);
        throw AuthenticationError("Authentication tag mismatch");
    }
}

// Sets only the key; the nonce is supplied later, per message, by set_nonce. Used only by
// AeadContext.
CipherCtx keyed_context(Aead cipher, ByteView key, bool encrypt)
{
    if (key.size() != KEY_LEN) {
        throw Error("Cipher key must be 32 bytes");
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(
                    ctx.get(), cipher_of(cipher), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
        throw Error("Cipher initialisation failed");
    }
    return ctx;
}

void set_nonce(EVP_CIPHER_CTX* ctx, ByteView nonce, bool encrypt)
{
    if (nonce.size() != NONCE_LEN) {
        throw Error("Cipher nonce must be 12 bytes");
    }
    // A null cipher and key keep the key schedule; only the nonce and the
    // running tag state are reset.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
        throw Error("Cipher initialisation failed");
    }
}

// Looks the digest up by name and computes a one-shot HMAC. The output length follows the digest:
// 32 bytes for SHA256, 20 for SHA1. An unknown name throws.
Bytes mac(const char* digest, ByteView key, ByteView data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const EVP_MD* md = EVP_get_digestbyname(digest);
    if (md == nullptr ||
        HMAC(md, key.data(), checked_int(key.size()), data.data(), data.size(), out, &len) == nullptr) {
        throw Error("HMAC failed");
    }
    return Bytes(out, out + len);
}

} // namespace

Bytes sha256(ByteView data)
{
    Bytes out(32);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
        throw Error("SHA-256 failed");
    }
    return out;
}

Bytes hmac_sha256(ByteView key, ByteView data)
{
    return mac("SHA256", key, data);
}

Bytes hmac_sha1(ByteView key, ByteView data)
{
    return mac("SHA1", key, data);
}

// Returns false at once when the sizes differ, so only the contents are compared in constant time,
// not the lengths.
bool constant_time_equal(ByteView a, ByteView b) noexcept
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Example: N 16384, r 8, p 1 gives a table of 1024 * 16386 = 16,779,264 bytes plus blocks of 1024,
// for 16,780,288 in total.
std::uint64_t scrypt_memory_bytes(std::uint64_t n, std::uint64_t r, std::uint64_t p) noexcept
{
    // As OpenSSL counts it: the table V of 128 * r * (N + 2) bytes and the
    // block buffer B of 128 * r * p bytes. Saturates instead of wrapping.
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // These bounds ensure that 128 * r * (n + 2) and 128 * r * p each fit in 64 bits before they
    // are computed.
    if (r == 0 || n > most / 128 / r - 2 || p > most / 128 / r) {
        return most;
    }
    const std::uint64_t table = 128 * r * (n + 2);
    const std::uint64_t blocks = 128 * r * p;
    return table > most - blocks ? most : table + blocks;
}

// Returns a readable reason, or nullopt when OpenSSL would accept the triple. scrypt runs this
// same check before deriving.
std::optional<std::string> scrypt_parameter_problem(std::uint64_t n, std::uint64_t r, std::uint64_t p)
{
    // n & (n - 1) is zero only for powers of two. For example, 1024 & 1023 is 0, but 1000 & 999 is
    // not.
    if (n < 2 || (n & (n - 1)) != 0) {
        return "scrypt N of " + std::to_string(n) + " is not a power of two of at least 2";
    }
    if (r == 0 || p == 0) {
        return std::string("scrypt r and p must be at least 1");
    }
    // RFC 7914 asks N < 2^(128 * r / 8); OpenSSL refuses anything else.
    if (16 * r < 64 && n >= (std::uint64_t{1} << (16 * r))) {
        return "scrypt N of " + std::to_string(n) + " is too large for r of " + std::to_string(r);
    }
    // OpenSSL hands B (128 * r * p bytes) to PBKDF2 as an int.
    if (p > (std::uint64_t{1} << 30) / r || 128 * r * p > std::uint64_t{std::numeric_limits<int>::max()}) {
        return "scrypt p of " + std::to_string(p) + " is too large for r of " + std::to_string(r);
    }
    return std::nullopt;
}

// Derives `length` bytes with OpenSSL's HKDF over SHA-256, passing key, salt and info as octet
// strings. The fetched KDF and its context are released by their unique_ptrs on every path.
SecureBytes hkdf_sha256(ByteView key, ByteView salt, ByteView info, std::size_t length)
{
    using KdfPtr = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
    using ContextPtr = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;
    const KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
    const ContextPtr context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
    if (!context) {
        throw Error("HKDF is not available");
    }
    // OpenSSL takes the buffers as non-const void pointers but only reads them.
    auto* key_data = const_cast<std::uint8_t*>(key.data());
    auto* salt_data = const_cast<std::uint8_t*>(salt.data());
    auto* info_data = const_cast<std::uint8_t*>(info.data());
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_data, key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_data, salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_data, info.size()),
        OSSL_PARAM_construct_end(),
    };
    SecureBytes out(length);
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
        // Clears the error queue so a later ERR_get_error does not report this stale failure.
        ERR_clear_error();
        throw Error("HKDF key derivation failed");
    }
    return out;
}

SecureBytes scrypt(
    ByteView password, ByteView salt, std::uint64_t n, std::uint64_t r, std::uint64_t p, std::size_t length)
{
    if (const auto problem = scrypt_parameter_problem(n, r, p)) {
        throw Error("scrypt key derivation failed: " + *problem);
    }
    SecureBytes out(length);
    // The limit is what these very parameters need, so every cost that passed
    // the caller's bounds is derived; OpenSSL's own default would refuse
    // anything above 32 MiB, and a fixed cap would refuse large N for no reason.
    const std::uint64_t max_mem = scrypt_memory_bytes(n, r, p) + (std::uint64_t{1} << 16);
    // Clears the queue first, so the code read after a failure belongs to this call.
    ERR_clear_error();
    if (EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()),
                       password.size(),
                       salt.data(),
                       salt.size(),
                       n,
                       r,
                       p,
                       max_mem,
                       out.data(),
                       out.size()) != 1) {
        // When OpenSSL queued nothing, the preset reason text is used instead.
        const unsigned long code = ERR_get_error();
        char reason[256] = "not enough memory or refused parameters";
        if (code != 0) {
            ERR_error_string_n(code, reason, sizeof reason);
        }
        ERR_clear_error();
        // The message reports the memory limit in MiB. For N 16384, r 8, p 1, that is (16,780,288
        // + 65,536) >> 20 = 16.
        throw Error("scrypt key derivation failed (N " + std::to_string(n) + ", r " + std::to_string(r) +
                    ", p " + std::to_string(p) + ", " + std::to_string(max_mem >> 20) + " MiB): " + reason);
    }
    return out;
}

// Every size and the iteration count go through checked_int, so an iteration count above INT_MAX
// throws instead of wrapping.
SecureBytes pbkdf2_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length)
{
    SecureBytes out(length);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                          checked_int(password.size()),
                          salt.data(),
                          checked_int(salt.size()),
                          checked_int(iterations),
                          EVP_sha256(),
                          checked_int(length),
                          out.data()) != 1) {
        throw Error("PBKDF2 key derivation failed");
    }
    return out;
}

// memory_kib is in KiB and threads equals lanes. The password and secret are copied into
// SecureBytes because argon2_context takes non-const pointers. An empty secret or associated-data
// view is passed as null with length 0.
SecureBytes argon2id(ByteView password,
                     ByteView salt,
                     std::uint32_t time_cost,
                     std::uint32_t memory_kib,
                     std::uint32_t lanes,
                     std::size_t length,
                     ByteView secret,
                     ByteView associated)
{
    SecureBytes out(length);
    SecureBytes pwd(password.begin(), password.end());
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(length);
    ctx.pwd = pwd.data();
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    SecureBytes secret_copy(secret.begin(), secret.end());
    ctx.secret = secret_copy.empty() ? nullptr : secret_copy.data();
    ctx.secretlen = static_cast<std::uint32_t>(secret_copy.size());
    ctx.ad = associated.empty() ? nullptr : const_cast<std::uint8_t*>(associated.data());
    ctx.adlen = static_cast<std::uint32_t>(associated.size());
    ctx.t_cost = time_cost;
    ctx.m_cost = memory_kib;
    ctx.lanes = lanes;
    ctx.threads = lanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        throw Error(std::string("Argon2id key derivation failed: ") + argon2_error_message(rc));
    }
    return out;
}

// `out` must hold plaintext.size() + TAG_LEN bytes.
void aead_seal_into(
    Aead cipher, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* out)
{
    CipherCtx ctx = start(cipher, key, nonce, true);
    feed_aad(ctx.get(), aad);
    run_seal(ctx.get(), plaintext, out);
}

void aead_open_into(
    Aead cipher, ByteView key, ByteView nonce, ByteView sealed, ByteView aad, std::uint8_t* out)
{
    // Checked before building a context so that short input fails without any cipher setup;
    // run_open checks it again.
    if (sealed.size() < TAG_LEN) {
        throw AuthenticationError("Ciphertext shorter than its tag");
    }
    CipherCtx ctx = start(cipher, key, nonce, false);
    feed_aad(ctx.get(), aad);
    run_open(ctx.get(), sealed, out);
}

Bytes aead_seal(Aead cipher, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad)
{
    Bytes out(plaintext.size() + TAG_LEN);
    aead_seal_into(cipher, key, nonce, plaintext, aad, out.data());
    return out;
}

SecureBytes aead_open(Aead cipher, ByteView key, ByteView nonce, ByteView sealed, ByteView aad)
{
    // A short input yields an empty buffer, and aead_open_into then throws before writing to it.
    SecureBytes out(sealed.size() >= TAG_LEN ? sealed.size() - TAG_LEN : 0);
    aead_open_into(cipher, key, nonce, sealed, aad, out.data());
    return out;
}

void AeadContext::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept
{
    EVP_CIPHER_CTX_free(ctx);
}

// Each context is keyed once, and release hands ownership to the members. A bad key length throws
// from keyed_context before either member is built.
AeadContext::AeadContext(Aead cipher, ByteView key)
    : m_seal(keyed_context(cipher, key, true).release())
    , m_open(keyed_context(cipher, key, false).release())
{}

AeadContext::AeadContext(AeadContext&&) noexcept = default;
AeadContext& AeadContext::operator=(AeadContext&&) noexcept = default;
AeadContext::~AeadContext() = default;

// One-shot seal with no AAD. It resets the nonce first, so the same key can serve many messages as
// long as each nonce is new.
void AeadContext::seal_into(ByteView nonce, ByteView plaintext, std::uint8_t* out)
{
    set_nonce(m_seal.get(), nonce, true);
    run_seal(m_seal.get(), plaintext, out);
}

// Starts a streamed seal. seal_part calls must follow, and then finish_seal writes the tag.
void AeadContext::begin_seal(ByteView nonce)
{
    set_nonce(m_seal.get(), nonce, true);
}

void AeadContext::seal_part(ByteView part, std::uint8_t* out)
{
    seal_update(m_seal.get(), part, out);
}

void AeadContext::finish_seal(std::uint8_t* tag)
{
    seal_final(m_seal.get(), tag);
}

// Decrypts and verifies with no AAD. On a tag mismatch the partial output is wiped by run_open
// before it throws.
void AeadContext::open_into(ByteView nonce, ByteView sealed, std::uint8_t* out)
{
    set_nonce(m_open.get(), nonce, false);
    run_open(m_open.get(), sealed, out);
}

} // namespace core
