#pragma once

#include "core/encoding.h"
#include "core/secure_memory.h"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace core {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t SALT_LEN = 16;

using ByteView = std::span<const std::uint8_t>;

inline ByteView view(const SecureBytes& bytes) noexcept
{
    return {bytes.data(), bytes.size()};
}
template <std::size_t N> inline ByteView view(const SecretKey<N>& key) noexcept
{
    return {key.data(), N};
}

/// SHA-256 digest (32 bytes).
Bytes sha256(ByteView data);
/// HMAC-SHA256 (32 bytes).
Bytes hmac_sha256(ByteView key, ByteView data);
/// HMAC-SHA1 (20 bytes), for time-based one-time codes.
Bytes hmac_sha1(ByteView key, ByteView data);

/// Compares in time independent of where the inputs differ; different lengths are unequal.
[[nodiscard]] bool constant_time_equal(ByteView a, ByteView b) noexcept;

/// Bytes scrypt allocates for N, r and p (its table and block buffer),
/// saturating at the largest 64-bit value.
std::uint64_t scrypt_memory_bytes(std::uint64_t n, std::uint64_t r, std::uint64_t p) noexcept;
/// Why scrypt would refuse N, r and p ("scrypt N of 1000 is not a power of two
/// of at least 2"), or nullopt when it accepts them.
std::optional<std::string> scrypt_parameter_problem(std::uint64_t n, std::uint64_t r, std::uint64_t p);
/// scrypt (RFC 7914), allowed exactly the memory these parameters need.
/// Throws core::Error saying why when the parameters are refused or the
/// memory cannot be had.
SecureBytes scrypt(
    ByteView password, ByteView salt, std::uint64_t n, std::uint64_t r, std::uint64_t p, std::size_t length);
/// HKDF-SHA256 (RFC 5869), extract and expand, `length` bytes out (at most 255 * 32).
SecureBytes hkdf_sha256(ByteView key, ByteView salt, ByteView info, std::size_t length);
/// PBKDF2-HMAC-SHA256 (RFC 8018).
SecureBytes pbkdf2_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);
/// Argon2id version 1.3 (RFC 9106). The file formats use no secret value and
/// no associated data; both are accepted so that the published vectors can be
/// checked through this very call. Throws core::Error when libargon2 refuses a parameter.
SecureBytes argon2id(ByteView password,
                     ByteView salt,
                     std::uint32_t time_cost,
                     std::uint32_t memory_kib,
                     std::uint32_t lanes,
                     std::size_t length,
                     ByteView secret = {},
                     ByteView associated = {});

/// AEAD ciphers with 32-byte keys, 12-byte nonces and 16-byte tags.
enum class Aead { Aes256Gcm, ChaCha20Poly1305 };

/// Encrypts `plaintext` into `out`, which must hold plaintext.size() + TAG_LEN
/// bytes: the ciphertext followed by the tag. Throws core::Error for a key that
/// is not 32 bytes or a nonce that is not 12 bytes.
void aead_seal_into(
    Aead cipher, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* out);
/// Decrypts ciphertext-then-tag into `out` (sealed.size() - TAG_LEN bytes).
/// Throws core::AuthenticationError when the tag does not verify; `out` is then
/// wiped, so no unauthenticated plaintext is ever released.
void aead_open_into(
    Aead cipher, ByteView key, ByteView nonce, ByteView sealed, ByteView aad, std::uint8_t* out);

/// Convenience forms returning fresh buffers.
Bytes aead_seal(Aead cipher, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
[[nodiscard]] SecureBytes
aead_open(Aead cipher, ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});

/// One AEAD key set up once and used for many messages, each under its own
/// nonce: a chunk stream pays the key schedule once instead of once per chunk.
/// The key lives only inside OpenSSL's contexts, which cleanse it when freed.
/// Not thread-safe: one stream, one thread.
class AeadContext
{
public:
    /// Throws core::Error for a key that is not 32 bytes.
    AeadContext(Aead cipher, ByteView key);
    AeadContext(AeadContext&&) noexcept;
    AeadContext& operator=(AeadContext&&) noexcept;
    ~AeadContext();

    /// As aead_seal_into without associated data. `out` may equal
    /// plaintext.data() (in place) but must not otherwise overlap it.
    void seal_into(ByteView nonce, ByteView plaintext, std::uint8_t* out);
    /// Sealing one message in parts, so that a large message never has to
    /// sit whole in memory: begin_seal, then seal_part for each part in
    /// order, then finish_seal. The parts' output followed by the tag equals
    /// seal_into of the whole message. Any other call in between starts over.
    void begin_seal(ByteView nonce);
    /// Seals the next part into `out` (part.size() bytes; in place allowed).
    void seal_part(ByteView part, std::uint8_t* out);
    /// Ends the message and writes its TAG_LEN-byte tag to `tag`.
    void finish_seal(std::uint8_t* tag);
    /// As aead_open_into without associated data: throws
    /// core::AuthenticationError and wipes `out` when the tag does not verify.
    void open_into(ByteView nonce, ByteView sealed, std::uint8_t* out);

private:
    struct CtxFree
    {
        void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> m_seal;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> m_open;
};

} // namespace core
