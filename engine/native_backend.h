#pragma once

#include "core/cipher_suite.h"
#include "core/crypto.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

/// File name of the native library on this platform.
#if defined(_WIN32)
inline constexpr std::string_view NATIVE_LIBRARY_FILE = "aead_engine.dll";
#elif defined(__APPLE__)
inline constexpr std::string_view NATIVE_LIBRARY_FILE = "libaead_engine.dylib";
#else
inline constexpr std::string_view NATIVE_LIBRARY_FILE = "libaead_engine.so";
#endif

/// Version text while AES-GCM runs in software.
inline constexpr std::string_view SOFTWARE_FALLBACK_VERSION = "software fallback (native library not loaded)";

inline constexpr std::string_view NATIVE_UNAVAILABLE_MESSAGE = "native backend unavailable";
inline constexpr std::string_view NATIVE_ENCRYPT_FAILED = "native AES-GCM encryption failed";
inline constexpr std::string_view NATIVE_DECRYPT_FAILED = "native AES-GCM decryption failed";
inline constexpr std::string_view NATIVE_SESSION_CREATE_FAILED = "native AES-GCM session creation failed";
inline constexpr std::string_view NATIVE_SESSION_ENCRYPT_FAILED = "native AES-GCM session encryption failed";
inline constexpr std::string_view NATIVE_SESSION_DECRYPT_FAILED = "native AES-GCM session decryption failed";

/// What the desktop shows about the bridge.
struct BackendStatus
{
    bool available = false;
    std::string version;
    /// The loaded library's path, or empty.
    std::string path;
};

/// Where the library is looked for, in order: native/build/ (a development build) and assets/
/// (a build tree) under the resource folder, then the installed program's private library folder.
std::vector<std::filesystem::path> dll_paths(const std::filesystem::path& resource_dir);

/**
 * The bridge to the native AES-GCM library. Loads the first file of
 * dll_paths() that exists, loads as a shared library by full path (never
 * through the system's search path) and binds all eight exports; a file that
 * fails either is forgotten and the next is tried. Without a library every
 * AES-GCM call fails with "native backend unavailable" and the cipher suite
 * works in software. Read-only after construction: any thread may call it.
 */
class NativeBackend final : public core::NativeAesGcm
{
public:
    /// Searches dll_paths(resource_dir). No message is shown or logged on failure.
    explicit NativeBackend(const std::filesystem::path& resource_dir);
    NativeBackend(const NativeBackend&) = delete;
    NativeBackend& operator=(const NativeBackend&) = delete;
    /// Unloads the library; the process-wide instance is never destroyed.
    ~NativeBackend() override;

    [[nodiscard]] bool available() const noexcept override;
    /// The library's version text (invalid UTF-8 dropped; "native" when it
    /// gives none), or SOFTWARE_FALLBACK_VERSION.
    std::string version() const;
    BackendStatus status() const;
    /// The library's chunk-size rule, or without it the preference clamped
    /// to 1..64 MiB, in bytes.
    std::size_t recommended_chunk_bytes(std::uint64_t total_size, std::uint64_t preferred_mb) const;

    /// One-shot AES-256-GCM; throws core::Error with the messages above.
    core::Bytes encrypt_aesgcm(core::ByteView key, core::ByteView nonce, core::ByteView plaintext) const;
    [[nodiscard]] core::SecureBytes
    decrypt_aesgcm(core::ByteView key, core::ByteView nonce, core::ByteView sealed) const;
    /// Sessions: "native session unavailable" without the library or for a zero handle.
    core::Bytes
    session_encrypt_aesgcm(std::uintptr_t handle, core::ByteView nonce, core::ByteView plaintext) const;
    [[nodiscard]] core::SecureBytes
    session_decrypt_aesgcm(std::uintptr_t handle, core::ByteView nonce, core::ByteView sealed) const;

    void encrypt_aesgcm_into(core::ByteView key,
                             core::ByteView nonce,
                             core::ByteView plaintext,
                             std::uint8_t* out) const override;
    void decrypt_aesgcm_into(core::ByteView key,
                             core::ByteView nonce,
                             core::ByteView sealed,
                             std::uint8_t* out) const override;
    [[nodiscard]] std::uintptr_t create_aesgcm_session(core::ByteView key) const override;
    /// Calls the library only when it is loaded and the handle is not zero.
    void release_aesgcm_session(std::uintptr_t handle) const noexcept override;
    void session_encrypt_aesgcm_into(std::uintptr_t handle,
                                     core::ByteView nonce,
                                     core::ByteView plaintext,
                                     std::uint8_t* out) const override;
    void session_decrypt_aesgcm_into(std::uintptr_t handle,
                                     core::ByteView nonce,
                                     core::ByteView sealed,
                                     std::uint8_t* out) const override;

    /// The path the library was loaded from, when loaded.
    const std::optional<std::filesystem::path>& path() const noexcept { return m_path; }

private:
    struct Exports;
    void* m_library = nullptr;
    std::optional<std::filesystem::path> m_path;
    std::unique_ptr<Exports> m_exports;
};

/**
 * The process-wide bridge, loaded from core::resource_dir() on the first call
 * and kept for the life of the process. When the library is loaded it is also
 * installed as the cipher suite's native AES-GCM provider. Thread-safe.
 */
const NativeBackend& native_backend();

/// Process-wide forms of the bridge's operations.
bool available();
std::string version();
BackendStatus backend_status();
std::size_t recommended_chunk_bytes(std::uint64_t total_size, std::uint64_t preferred_mb);
core::Bytes encrypt_aesgcm(core::ByteView key, core::ByteView nonce, core::ByteView plaintext);
[[nodiscard]] core::SecureBytes
decrypt_aesgcm(core::ByteView key, core::ByteView nonce, core::ByteView sealed);
[[nodiscard]] std::uintptr_t create_aesgcm_session(core::ByteView key);
void release_aesgcm_session(std::uintptr_t handle) noexcept;
core::Bytes session_encrypt_aesgcm(std::uintptr_t handle, core::ByteView nonce, core::ByteView plaintext);
[[nodiscard]] core::SecureBytes
session_decrypt_aesgcm(std::uintptr_t handle, core::ByteView nonce, core::ByteView sealed);

} // namespace engine
