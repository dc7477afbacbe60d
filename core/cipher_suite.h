#pragma once

#include "core/crypto.h"
#include "core/secure_memory.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core {

inline constexpr std::string_view ALGORITHM_HYBRID = "HYBRID";
inline constexpr std::string_view ALGORITHM_AESGCM = "AESGCM";
inline constexpr std::string_view ALGORITHM_CHACHA20 = "CHACHA20";
/// The algorithm names a container may record, in the order they are offered.
inline constexpr std::array<std::string_view, 3> SUPPORTED_ALGORITHMS = {
    ALGORITHM_HYBRID, ALGORITHM_AESGCM, ALGORITHM_CHACHA20};
/// Used wherever an algorithm is optional.
inline constexpr std::string_view DEFAULT_ALGORITHM = ALGORITHM_HYBRID;

/// Labels appended to a key before hashing it into the two hybrid sub-keys.
inline constexpr std::string_view AES_LAYER_LABEL = "TARNWICK_AES_LAYER";
inline constexpr std::string_view CHACHA_LAYER_LABEL = "TARNWICK_CHACHA_LAYER";

inline constexpr std::string_view NATIVE_SESSION_UNAVAILABLE = "native session unavailable";

/// What the cipher operations do for an algorithm name.
enum class CipherKind { Hybrid, AesGcm, ChaCha20 };

/// Upper-cases the name: "HYBRID" and "CHACHA20" select those ciphers and
/// every other name, unknown ones included, selects AES-256-GCM.
CipherKind cipher_kind(std::string_view algorithm);

/// Bytes a sealed value is longer than its plaintext: 32 for HYBRID, else 16.
std::size_t cipher_overhead(std::string_view algorithm);
std::size_t cipher_overhead(CipherKind kind) noexcept;

/// The two 32-byte keys of the hybrid layers.
struct HybridSubkeys
{
    Key32 aes;
    Key32 chacha;
};

/// SHA-256 of the key followed by each layer label. Applies to any 32-byte
/// key: a file key, the account key or a data key.
HybridSubkeys derive_hybrid_subkeys(ByteView key);

/**
 * AES-256-GCM done outside this library (the native library behind the
 * engine's bridge). Output layout as aead_seal_into: ciphertext then 16-byte
 * tag. `out` may be the input's own storage (exactly in place, as the
 * hybrid layer uses it) but must not otherwise overlap it. Every operation
 * throws core::Error on any failure; callers repeat the step in software.
 * Implementations must be safe to call from any thread; a session is used by
 * one thread at a time.
 */
class NativeAesGcm
{
public:
    virtual ~NativeAesGcm() = default;

    /// True when the library is loaded and every other call may be tried.
    [[nodiscard]] virtual bool available() const noexcept = 0;
    /// `out` holds plaintext.size() + 16 bytes.
    virtual void
    encrypt_aesgcm_into(ByteView key, ByteView nonce, ByteView plaintext, std::uint8_t* out) const = 0;
    /// `out` holds sealed.size() - 16 bytes; on failure its bytes are zero.
    virtual void
    decrypt_aesgcm_into(ByteView key, ByteView nonce, ByteView sealed, std::uint8_t* out) const = 0;
    /// A non-zero handle owned by the library; release it exactly once.
    [[nodiscard]] virtual std::uintptr_t create_aesgcm_session(ByteView key) const = 0;
    virtual void release_aesgcm_session(std::uintptr_t handle) const noexcept = 0;
    virtual void session_encrypt_aesgcm_into(std::uintptr_t handle,
                                             ByteView nonce,
                                             ByteView plaintext,
                                             std::uint8_t* out) const = 0;
    virtual void session_decrypt_aesgcm_into(std::uintptr_t handle,
                                             ByteView nonce,
                                             ByteView sealed,
                                             std::uint8_t* out) const = 0;
};

/// Installs the process-wide native provider (nullptr: software only). The
/// engine's bridge installs itself once it has loaded the library; the
/// provider must outlive every cipher call.
void set_native_aes_gcm(const NativeAesGcm* provider) noexcept;
/// The installed provider when it reports itself available, else nullptr.
const NativeAesGcm* native_aes_gcm() noexcept;

/**
 * Encrypts under the named algorithm with a 12-byte nonce and no associated
 * data. HYBRID: ChaCha20-Poly1305 under the ChaCha sub-key, then AES-256-GCM
 * of that under the AES sub-key with the same nonce (plaintext + 32 bytes).
 * CHACHA20: ChaCha20-Poly1305 (+16). Any other name: AES-256-GCM (+16).
 * AES-GCM steps go to the native provider when present and fall back to
 * software on any native failure, which is never reported.
 * Throws core::Error for a key that is not 32 bytes or a nonce that is not 12.
 */
Bytes encrypt_with_algorithm(std::string_view algorithm, ByteView key, ByteView nonce, ByteView plaintext);

/**
 * Reverses encrypt_with_algorithm. A wrong key or altered bytes throw
 * core::AuthenticationError (always from the software step, so it is the
 * same with or without the native library); nothing is released then.
 */
[[nodiscard]] SecureBytes
decrypt_with_algorithm(std::string_view algorithm, ByteView key, ByteView nonce, ByteView sealed);

/// The nonce of chunk `counter`: the base's first 4 bytes, then its last 8
/// bytes read big-endian plus the counter, modulo 2^64, written big-endian.
/// Throws core::Error when the base is not 12 bytes.
Bytes encode_chunk_nonce(ByteView base_nonce, std::uint64_t counter);

/// The algorithm for new data: a forced name (trimmed, upper-cased) wins when
/// it is supported; otherwise the preferred name (trimmed, upper-cased,
/// "HYBRID" when absent) when supported; otherwise "HYBRID".
std::string choose_algorithm(std::optional<std::string_view> preferred, std::string_view forced);

/// Releases a native session when it leaves scope, also when leaving by an error.
class NativeSessionScope
{
public:
    /// Opens a session on the key; throws core::Error (the provider's message,
    /// or "native session unavailable" without a provider).
    NativeSessionScope(const NativeAesGcm* provider, ByteView key);
    NativeSessionScope(NativeSessionScope&& other) noexcept;
    NativeSessionScope& operator=(NativeSessionScope&&) = delete;
    ~NativeSessionScope();

    std::uintptr_t handle() const noexcept { return m_handle; }
    const NativeAesGcm* provider() const noexcept { return m_provider; }

private:
    const NativeAesGcm* m_provider;
    std::uintptr_t m_handle = 0;
};

/// A chunk stream's native session: one AES key set up for the whole stream.
struct NativeChunkSession
{
    /// "AESGCM" or "HYBRID".
    std::string algorithm;
    NativeSessionScope context;
    std::uintptr_t handle = 0;
    /// HYBRID only: the ChaCha20-Poly1305 sub-key, applied in software.
    std::optional<Key32> chacha_key;
};

/// Opens a native session for a stream, or returns nullptr when the library is
/// not loaded, the algorithm is neither AESGCM nor HYBRID, or opening fails.
std::unique_ptr<NativeChunkSession> native_chunk_session(std::string_view algorithm, ByteView key);
/// Releases the session (ignoring any error) and leaves nullptr behind.
void close_native_chunk_session(std::unique_ptr<NativeChunkSession>& session) noexcept;

/**
 * The cipher of one chunk stream: the data key's sub-keys and cipher contexts
 * are set up once, and each chunk is sealed or opened into caller-owned
 * buffers. Uses a native session while one is available; the first failure
 * of a session step releases it for good and that chunk and all later ones go
 * through software, with identical output. One thread at a time.
 */
class ChunkCipher
{
public:
    /// Throws core::Error for a key that is not 32 bytes.
    ChunkCipher(std::string_view algorithm, ByteView data_key);
    ChunkCipher(ChunkCipher&&) noexcept;
    ChunkCipher& operator=(ChunkCipher&&) noexcept;
    ~ChunkCipher();

    CipherKind kind() const noexcept { return m_kind; }
    /// 16, or 32 for HYBRID.
    std::size_t overhead() const noexcept { return cipher_overhead(m_kind); }
    /// True while chunks still go through a native session.
    bool uses_native_session() const noexcept { return m_native != nullptr; }

    /// Seals `plaintext` into `out` (plaintext.size() + overhead() bytes),
    /// which may start at plaintext.data() (in place) but not otherwise overlap it.
    void seal_into(ByteView nonce, ByteView plaintext, std::uint8_t* out);
    /// Sealing one chunk in parts, so that a large chunk never sits whole in
    /// memory: begin_seal, seal_part for each part in order, finish_seal. The
    /// parts' output followed by finish_seal's equals seal_into of the whole
    /// chunk. Always done in software: a native session works on whole
    /// chunks only, so a caller that wants it uses seal_into.
    void begin_seal(ByteView nonce);
    /// Seals the next part into `out` (part.size() bytes; in place allowed).
    void seal_part(ByteView part, std::uint8_t* out);
    /// Ends the chunk: writes the last overhead() bytes of its sealed form.
    void finish_seal(std::uint8_t* out);
    /// Opens `sealed` into `out` (sealed.size() - overhead() bytes). Throws
    /// core::AuthenticationError (out wiped) on a wrong key, altered bytes or
    /// a value shorter than its tags, as decrypt_with_algorithm does.
    void open_into(ByteView nonce, ByteView sealed, std::uint8_t* out);
    /// As open_into with the plaintext written over the start of `sealed`
    /// (sealed.size() - overhead() bytes), needing no buffer the size of a
    /// chunk. On failure the whole of `sealed` is wiped. With a native
    /// session the chunk still passes through the cipher's scratch buffer,
    /// since a native step that fails may have zeroed its output before
    /// software tries again.
    void open_in_place(ByteView nonce, std::span<std::uint8_t> sealed);

private:
    void drop_native() noexcept;
    void seal_native(ByteView nonce, ByteView plaintext, std::uint8_t* out);
    void open_native(ByteView nonce, ByteView sealed, std::uint8_t* out);
    std::uint8_t* scratch(std::size_t size);

    CipherKind m_kind;
    std::unique_ptr<NativeChunkSession> m_native;
    // Software contexts: AES-GCM (the outer layer for HYBRID) and ChaCha20-Poly1305.
    std::unique_ptr<AeadContext> m_aes;
    std::unique_ptr<AeadContext> m_chacha;
    // Holds the inner layer of a HYBRID chunk being opened; reused so a stream allocates once.
    SecureBytes m_scratch;
};

} // namespace core
