/*
 * Implements the authenticated ciphers chosen by an algorithm name: AES-256-GCM,
 * ChaCha20-Poly1305, and a hybrid. The hybrid seals with ChaCha20-Poly1305 under one derived
 * subkey, then with AES-GCM under another. Both the one-shot functions and ChunkCipher try an
 * optional native AES-GCM provider, registered in a process-wide atomic. They fall back to the
 * software AEAD when that provider is absent or throws. ChunkCipher keeps per-key contexts and
 * possibly a native session for a stream of chunks whose nonces come from encode_chunk_nonce. Its
 * begin_seal, seal_part and finish_seal are meant to be called in that order.
 */
#include "core/cipher_suite.h"

#include "core/environment.h"
#include "core/errors.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace core {
namespace {

// Null until set_native_aes_gcm registers a provider. The release store and acquire load let any
// thread that sees the pointer also see the provider's prior writes.
std::atomic<const NativeAesGcm*> g_native{nullptr};

Key32 layer_key(ByteView key, std::string_view label)
{
    // The subkey is SHA-256 over the key followed by the label, so the two layer labels give
    // different keys from one data key.
    SecureBytes material(key.begin(), key.end());
    material.insert(material.end(), label.begin(), label.end());
    Bytes digest = sha256(view(material));
    Key32 out(digest.data());
    // The digest sits in ordinary Bytes, so it is wiped by hand once copied into the Key32.
    detail::cleanse(digest.data(), digest.size());
    return out;
}

void require_key_and_nonce(ByteView key, ByteView nonce)
{
    // Checked before any native attempt, so a bad argument is refused the same
    // way with or without the library.
    if (key.size() != KEY_LEN) {
        throw Error("Cipher key must be 32 bytes");
    }
    if (nonce.size() != NONCE_LEN) {
        throw Error("Cipher nonce must be 12 bytes");
    }
}

void aes_seal_into(ByteView key, ByteView nonce, ByteView plaintext, std::uint8_t* out)
{
    if (const NativeAesGcm* native = native_aes_gcm()) {
        try {
            native->encrypt_aesgcm_into(key, nonce, plaintext, out);
            return;
        } catch (const std::exception&) {
            // The software path below is the reference; a native failure is never reported.
        }
    }
    aead_seal_into(Aead::Aes256Gcm, key, nonce, plaintext, {}, out);
}

void aes_open_into(ByteView key, ByteView nonce, ByteView sealed, std::uint8_t* out)
{
    if (const NativeAesGcm* native = native_aes_gcm()) {
        try {
            native->decrypt_aesgcm_into(key, nonce, sealed, out);
            return;
        } catch (const std::exception&) {
            // A wrong key fails natively too; only the software retry can say it
            // was an authentication failure rather than a library fault.
        }
    }
    aead_open_into(Aead::Aes256Gcm, key, nonce, sealed, {}, out);
}

// HYBRID layering of the one-shot form: the inner ChaCha20-Poly1305 value is
// written to the front of `out` and the outer AES layer then seals it in place
// (plaintext + 32 bytes in all), so no second chunk-sized buffer is needed.
template <typename AesSeal>
void hybrid_seal(
    ByteView chacha_key, ByteView nonce, ByteView plaintext, std::uint8_t* out, AesSeal&& aes_seal)
{
    aead_seal_into(Aead::ChaCha20Poly1305, chacha_key, nonce, plaintext, {}, out);
    // The outer layer reads the inner value with its tag and appends its own tag right after it.
    aes_seal(ByteView(out, plaintext.size() + TAG_LEN), out);
}

} // namespace

CipherKind cipher_kind(std::string_view algorithm)
{
    const std::string name = to_upper_ascii(algorithm);
    if (name == ALGORITHM_HYBRID) {
        return CipherKind::Hybrid;
    }
    if (name == ALGORITHM_CHACHA20) {
        return CipherKind::ChaCha20;
    }
    // Any other name falls back to AES-GCM, and the match ignores case because the name is
    // upper-cased first.
    return CipherKind::AesGcm;
}

std::size_t cipher_overhead(CipherKind kind) noexcept
{
    // Hybrid carries one tag per layer; the single-layer ciphers carry one.
    return kind == CipherKind::Hybrid ? 2 * TAG_LEN : TAG_LEN;
}

std::size_t cipher_overhead(std::string_view algorithm)
{
    return cipher_overhead(cipher_kind(algorithm));
}

HybridSubkeys derive_hybrid_subkeys(ByteView key)
{
    return HybridSubkeys{layer_key(key, AES_LAYER_LABEL), layer_key(key, CHACHA_LAYER_LABEL)};
}

void set_native_aes_gcm(const NativeAesGcm* provider) noexcept
{
    g_native.store(provider, std::memory_order_release);
}

const NativeAesGcm* native_aes_gcm() noexcept
{
    const NativeAesGcm* provider = g_native.load(std::memory_order_acquire);
    // A registered provider that reports itself unavailable is treated as absent, so callers only
    // test for null.
    return provider != nullptr && provider->available() ? provider : nullptr;
}

Bytes encrypt_with_algorithm(std::string_view algorithm, ByteView key, ByteView nonce, ByteView plaintext)
{
    require_key_and_nonce(key, nonce);
    const CipherKind kind = cipher_kind(algorithm);
    Bytes out(plaintext.size() + cipher_overhead(kind));
    switch (kind) {
    case CipherKind::ChaCha20:
        aead_seal_into(Aead::ChaCha20Poly1305, key, nonce, plaintext, {}, out.data());
        break;
    case CipherKind::AesGcm:
        aes_seal_into(key, nonce, plaintext, out.data());
        break;
    case CipherKind::Hybrid: {
        const HybridSubkeys keys = derive_hybrid_subkeys(key);
        // The lambda binds the AES subkey, so the outer step still takes the native-or-software
        // path of aes_seal_into.
        hybrid_seal(view(keys.chacha), nonce, plaintext, out.data(), [&](ByteView value, std::uint8_t* dest) {
            aes_seal_into(view(keys.aes), nonce, value, dest);
        });
        break;
    }
    }
    return out;
}

SecureBytes decrypt_with_algorithm(std::string_view algorithm, ByteView key, ByteView nonce, ByteView sealed)
{
    require_key_and_nonce(key, nonce);
    const CipherKind kind = cipher_kind(algorithm);
    // Checked before the switch, so none of the size subtractions below can wrap.
    if (sealed.size() < cipher_overhead(kind)) {
        throw AuthenticationError("Ciphertext shorter than its tag");
    }
    switch (kind) {
    case CipherKind::ChaCha20: {
        // The single-layer kinds remove one tag; the input size check above guarantees at least
        // that many bytes.
        SecureBytes out(sealed.size() - TAG_LEN);
        aead_open_into(Aead::ChaCha20Poly1305, key, nonce, sealed, {}, out.data());
        return out;
    }
    case CipherKind::AesGcm: {
        SecureBytes out(sealed.size() - TAG_LEN);
        aes_open_into(key, nonce, sealed, out.data());
        return out;
    }
    case CipherKind::Hybrid:
        break;
    }
    // The inner value is opened in place and the buffer then shrunk to the
    // plaintext, keeping its storage: one chunk-sized buffer, not two.
    const HybridSubkeys keys = derive_hybrid_subkeys(key);
    SecureBytes out(sealed.size() - TAG_LEN);
    aes_open_into(view(keys.aes), nonce, sealed, out.data());
    aead_open_into(Aead::ChaCha20Poly1305, view(keys.chacha), nonce, view(out), {}, out.data());
    // This trims the inner tag left after the plaintext. With 100 plaintext bytes, sealed holds
    // 100 + 2·TAG_LEN bytes and out holds 100 + TAG_LEN, which is cut to 100.
    out.resize(out.size() - TAG_LEN);
    return out;
}

Bytes encode_chunk_nonce(ByteView base_nonce, std::uint64_t counter)
{
    if (base_nonce.size() != NONCE_LEN) {
        throw Error("Chunk nonce must be 12 bytes");
    }
    Bytes out(base_nonce.begin(), base_nonce.end());
    std::uint64_t tail = 0;
    for (std::size_t i = 4; i < NONCE_LEN; ++i) {
        // Bytes 4 to 11 are read as a big-endian 64-bit value, and the first four bytes are kept
        // as they are.
        tail = (tail << 8) | out[i];
    }
    tail += counter; // unsigned: wraps modulo 2^64 as the format requires
    // The value is written back big-endian. A tail of 0xff plus counter 1 gives 0x100, so byte 10
    // becomes 01 and byte 11 becomes 00.
    for (std::size_t i = NONCE_LEN; i-- > 4;) {
        out[i] = static_cast<std::uint8_t>(tail & 0xff);
        tail >>= 8;
    }
    return out;
}

std::string choose_algorithm(std::optional<std::string_view> preferred, std::string_view forced)
{
    const auto supported = [](const std::string& name) {
        return std::find(SUPPORTED_ALGORITHMS.begin(), SUPPORTED_ALGORITHMS.end(), name) !=
               SUPPORTED_ALGORITHMS.end();
    };
    // A supported forced name wins over any preference, and an unsupported forced name is ignored.
    const std::string forced_name = to_upper_ascii(trim(forced));
    if (supported(forced_name)) {
        return forced_name;
    }
    const std::string wanted = to_upper_ascii(trim(preferred.value_or(DEFAULT_ALGORITHM)));
    // Names are trimmed and upper-cased before the lookup. With no preference, or an unsupported
    // one, DEFAULT_ALGORITHM is returned.
    return supported(wanted) ? wanted : std::string(DEFAULT_ALGORITHM);
}

NativeSessionScope::NativeSessionScope(const NativeAesGcm* provider, ByteView key)
    : m_provider(provider)
{
    if (m_provider == nullptr) {
        throw Error(std::string(NATIVE_SESSION_UNAVAILABLE));
    }
    m_handle = m_provider->create_aesgcm_session(key);
}

// The source is left with handle 0, so only one destructor releases the native session.
NativeSessionScope::NativeSessionScope(NativeSessionScope&& other) noexcept
    : m_provider(other.m_provider)
    , m_handle(std::exchange(other.m_handle, 0))
{}

NativeSessionScope::~NativeSessionScope()
{
    if (m_handle != 0) {
        m_provider->release_aesgcm_session(m_handle);
    }
}

std::unique_ptr<NativeChunkSession> native_chunk_session(std::string_view algorithm, ByteView key)
{
    const NativeAesGcm* native = native_aes_gcm();
    if (native == nullptr) {
        return nullptr;
    }
    const std::string name = to_upper_ascii(algorithm);
    try {
        // Only these two names get a native session; ChaCha20 and unknown names fall through to
        // null.
        if (name == ALGORITHM_AESGCM) {
            NativeSessionScope scope(native, key);
            // The handle is copied out first because a moved-from scope holds 0.
            const std::uintptr_t handle = scope.handle();
            return std::unique_ptr<NativeChunkSession>(
                new NativeChunkSession{name, std::move(scope), handle, std::nullopt});
        }
        if (name == ALGORITHM_HYBRID) {
            HybridSubkeys keys = derive_hybrid_subkeys(key);
            NativeSessionScope scope(native, view(keys.aes));
            const std::uintptr_t handle = scope.handle();
            return std::unique_ptr<NativeChunkSession>(
                new NativeChunkSession{name, std::move(scope), handle, std::move(keys.chacha)});
        }
    } catch (const std::exception&) {
        // The stream simply runs in software.
    }
    return nullptr;
}

void close_native_chunk_session(std::unique_ptr<NativeChunkSession>& session) noexcept
{
    // The scope releases the native session; release never throws.
    session.reset();
}

// Builds only the contexts the kind needs: m_aes for AES-GCM, m_chacha for ChaCha20, and both for
// hybrid.
ChunkCipher::ChunkCipher(std::string_view algorithm, ByteView data_key)
    : m_kind(cipher_kind(algorithm))
{
    if (data_key.size() != KEY_LEN) {
        throw Error("Cipher key must be 32 bytes");
    }
    switch (m_kind) {
    case CipherKind::AesGcm:
        m_aes = std::make_unique<AeadContext>(Aead::Aes256Gcm, data_key);
        // Unknown names behave as AES-GCM in the cipher but get no native session.
        m_native = native_chunk_session(algorithm, data_key);
        break;
    case CipherKind::ChaCha20:
        m_chacha = std::make_unique<AeadContext>(Aead::ChaCha20Poly1305, data_key);
        break;
    case CipherKind::Hybrid: {
        const HybridSubkeys keys = derive_hybrid_subkeys(data_key);
        m_aes = std::make_unique<AeadContext>(Aead::Aes256Gcm, view(keys.aes));
        m_chacha = std::make_unique<AeadContext>(Aead::ChaCha20Poly1305, view(keys.chacha));
        // The whole data key is passed because native_chunk_session derives the hybrid subkeys
        // itself.
        m_native = native_chunk_session(ALGORITHM_HYBRID, data_key);
        break;
    }
    }
}

ChunkCipher::ChunkCipher(ChunkCipher&&) noexcept = default;
ChunkCipher& ChunkCipher::operator=(ChunkCipher&&) noexcept = default;
ChunkCipher::~ChunkCipher() = default;

void ChunkCipher::drop_native() noexcept
{
    close_native_chunk_session(m_native);
}

std::uint8_t* ChunkCipher::scratch(std::size_t size)
{
    // The buffer only grows, so chunks of one size allocate once and smaller requests reuse it.
    if (m_scratch.size() < size) {
        m_scratch = SecureBytes(size);
    }
    return m_scratch.data();
}

void ChunkCipher::seal_native(ByteView nonce, ByteView plaintext, std::uint8_t* out)
{
    // For hybrid, only the outer AES layer goes to the native session; the ChaCha layer runs in
    // m_chacha.
    const NativeAesGcm& native = *m_native->context.provider();
    if (m_kind == CipherKind::AesGcm) {
        native.session_encrypt_aesgcm_into(m_native->handle, nonce, plaintext, out);
        return;
    }
    m_chacha->seal_into(nonce, plaintext, out);
    native.session_encrypt_aesgcm_into(
        m_native->handle, nonce, ByteView(out, plaintext.size() + TAG_LEN), out);
}

void ChunkCipher::open_native(ByteView nonce, ByteView sealed, std::uint8_t* out)
{
    const NativeAesGcm& native = *m_native->context.provider();
    if (m_kind == CipherKind::AesGcm) {
        native.session_decrypt_aesgcm_into(m_native->handle, nonce, sealed, out);
        return;
    }
    // The outer layer is opened into scratch space, and the inner value there, tag included, is
    // then opened into out.
    std::uint8_t* inner = scratch(sealed.size() - TAG_LEN);
    native.session_decrypt_aesgcm_into(m_native->handle, nonce, sealed, inner);
    m_chacha->open_into(nonce, ByteView(inner, sealed.size() - TAG_LEN), out);
}

void ChunkCipher::seal_into(ByteView nonce, ByteView plaintext, std::uint8_t* out)
{
    if (nonce.size() != NONCE_LEN) {
        throw Error("Cipher nonce must be 12 bytes");
    }
    if (m_native) {
        try {
            seal_native(nonce, plaintext, out);
            return;
        } catch (const std::exception&) {
            // After one native failure the session is closed, so this chunk and every later one
            // use the software contexts.
            drop_native();
        }
    }
    switch (m_kind) {
    case CipherKind::AesGcm:
        m_aes->seal_into(nonce, plaintext, out);
        break;
    case CipherKind::ChaCha20:
        m_chacha->seal_into(nonce, plaintext, out);
        break;
    case CipherKind::Hybrid: {
        // The inner layer is sealed at the front of `out` and the outer layer in place over it.
        m_chacha->seal_into(nonce, plaintext, out);
        m_aes->seal_into(nonce, ByteView(out, plaintext.size() + TAG_LEN), out);
        break;
    }
    }
}

void ChunkCipher::begin_seal(ByteView nonce)
{
    if (nonce.size() != NONCE_LEN) {
        throw Error("Cipher nonce must be 12 bytes");
    }
    // Hybrid starts both contexts. The incremental path never uses m_native, even when a native
    // session exists.
    if (m_aes) {
        m_aes->begin_seal(nonce);
    }
    if (m_chacha) {
        m_chacha->begin_seal(nonce);
    }
}

void ChunkCipher::seal_part(ByteView part, std::uint8_t* out)
{
    switch (m_kind) {
    case CipherKind::AesGcm:
        m_aes->seal_part(part, out);
        break;
    case CipherKind::ChaCha20:
        m_chacha->seal_part(part, out);
        break;
    case CipherKind::Hybrid:
        // Each part passes both layers while it is still in the cache.
        m_chacha->seal_part(part, out);
        // A part's ChaCha output has the part's own length, so the AES layer encrypts exactly
        // those bytes in place.
        m_aes->seal_part(ByteView(out, part.size()), out);
        break;
    }
}

void ChunkCipher::finish_seal(std::uint8_t* out)
{
    switch (m_kind) {
    case CipherKind::AesGcm:
        m_aes->finish_seal(out);
        break;
    case CipherKind::ChaCha20:
        m_chacha->finish_seal(out);
        break;
    case CipherKind::Hybrid:
        // The inner tag is the last part of the outer layer's message.
        m_chacha->finish_seal(out);
        // out needs room for two tags: the inner tag is written at out and AES-encrypted in place,
        // and the outer tag follows at out + TAG_LEN.
        m_aes->seal_part(ByteView(out, TAG_LEN), out);
        m_aes->finish_seal(out + TAG_LEN);
        break;
    }
}

void ChunkCipher::open_into(ByteView nonce, ByteView sealed, std::uint8_t* out)
{
    if (nonce.size() != NONCE_LEN) {
        throw Error("Cipher nonce must be 12 bytes");
    }
    if (sealed.size() < overhead()) {
        // As for one-shot decryption: too short to hold the tags is a value that does not authenticate.
        throw AuthenticationError("Ciphertext shorter than its tag");
    }
    if (m_native) {
        try {
            open_native(nonce, sealed, out);
            return;
        } catch (const std::exception&) {
            // A wrong key also lands here: the software step below gives the
            // authentication failure, as for one-shot decryption.
            drop_native();
        }
    }
    switch (m_kind) {
    case CipherKind::AesGcm:
        m_aes->open_into(nonce, sealed, out);
        break;
    case CipherKind::ChaCha20:
        m_chacha->open_into(nonce, sealed, out);
        break;
    case CipherKind::Hybrid: {
        // The AES output still carries the ChaCha tag, hence sealed.size() - TAG_LEN. The scratch
        // space is reused from chunk to chunk.
        std::uint8_t* inner = scratch(sealed.size() - TAG_LEN);
        m_aes->open_into(nonce, sealed, inner);
        m_chacha->open_into(nonce, ByteView(inner, sealed.size() - TAG_LEN), out);
        break;
    }
    }
}

void ChunkCipher::open_in_place(ByteView nonce, std::span<std::uint8_t> sealed)
{
    if (sealed.size() < overhead()) {
        throw AuthenticationError("Ciphertext shorter than its tag");
    }
    // plain excludes every tag; for hybrid it is the sealed size minus two tags.
    const std::size_t plain = sealed.size() - overhead();
    try {
        if (m_native) {
            // With a native session, the open goes through open_into into scratch. The plaintext
            // is copied to the front of sealed and its scratch copy cleansed.
            std::uint8_t* out = scratch(sealed.size());
            open_into(nonce, ByteView(sealed.data(), sealed.size()), out);
            std::copy(out, out + plain, sealed.data());
            detail::cleanse(out, plain);
            return;
        }
        // Checked here too, because the software path below does not pass through open_into.
        if (nonce.size() != NONCE_LEN) {
            throw Error("Cipher nonce must be 12 bytes");
        }
        switch (m_kind) {
        case CipherKind::AesGcm:
            m_aes->open_into(nonce, ByteView(sealed.data(), sealed.size()), sealed.data());
            break;
        case CipherKind::ChaCha20:
            m_chacha->open_into(nonce, ByteView(sealed.data(), sealed.size()), sealed.data());
            break;
        case CipherKind::Hybrid:
            // Each layer opens in place, the inner one over the outer's output.
            m_aes->open_into(nonce, ByteView(sealed.data(), sealed.size()), sealed.data());
            m_chacha->open_into(nonce, ByteView(sealed.data(), sealed.size() - TAG_LEN), sealed.data());
            break;
        }
    } catch (...) {
        // On any failure the whole span is cleansed before rethrowing, so no partly opened
        // plaintext stays in the caller's buffer.
        detail::cleanse(sealed.data(), sealed.size());
        throw;
    }
}

} // namespace core
