#pragma once

#include "core/crypto.h"
#include "core/secure_memory.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

/// Derives with Argon2id alone.
inline constexpr std::string_view KDF_PROFILE_ARGON2ID = "ARGON2ID";
/// Argon2id, scrypt and PBKDF2 combined; every name but ARGON2ID selects it.
inline constexpr std::string_view KDF_PROFILE_MULTI_V1 = "MULTI_V1";

/**
 * Key-derivation costs. They are not stored in a container (only the profile
 * name is), so a container opens only under the settings it was written with.
 */
struct KdfSettings
{
    /// Argon2id memory in MiB (SECURE_ARGON2_MEMORY_MB).
    std::uint64_t memory_mb = 256;
    /// Argon2id passes (SECURE_ARGON2_ITERATIONS).
    std::uint64_t iterations = 4;
    /// Argon2id lanes and threads (SECURE_ARGON2_LANES).
    std::uint64_t lanes = 4;
    /// scrypt N, r and p (SECURE_SCRYPT_N, SECURE_SCRYPT_R, SECURE_SCRYPT_P).
    std::uint64_t scrypt_n = 16384;
    std::uint64_t scrypt_r = 8;
    std::uint64_t scrypt_p = 1;
    /// PBKDF2-HMAC-SHA256 iterations (SECURE_PBKDF2_ITERATIONS).
    std::uint64_t pbkdf2_iterations = 240000;
    /// SECURE_KDF_PROFILE trimmed and upper-cased; "MULTI_V1" when unset.
    std::string default_profile = std::string(KDF_PROFILE_MULTI_V1);
};

/**
 * Reads the settings from the environment. Unset or blank variables keep
 * their defaults; no bounds are applied (an algorithm that refuses a value
 * fails at derivation time). Throws core::Error naming the variable when a
 * value is not a whole number, because a silently replaced cost would write
 * containers that never open again.
 */
KdfSettings read_kdf_settings();

/**
 * The settings in force for the whole process: read from the environment on
 * the first call and kept. Programs call this once at start so that a bad
 * variable stops them before any work; until it succeeds every call retries
 * and throws the same core::Error. Thread-safe.
 */
const KdfSettings& kdf_settings();

/// The profile in force for `profile`: `fallback` when it is blank, then trimmed and upper-cased.
std::string normalise_kdf_profile(std::string_view profile, std::string_view fallback);

/// Argon2id v1.3 over the UTF-8 password as given (no trimming, no
/// normalisation): time cost `iterations`, `lanes` lanes, memory
/// max(memory_mb, min_memory_mb) MiB, 32 bytes out. Throws core::Error when
/// libargon2 refuses a parameter.
Key32 derive_file_key_argon2id(std::string_view password,
                               ByteView salt,
                               const KdfSettings& settings,
                               std::uint64_t min_memory_mb);
/// scrypt with the settings' N, r and p, 32 bytes out.
Key32 derive_file_key_scrypt(std::string_view password, ByteView salt, const KdfSettings& settings);
/// PBKDF2-HMAC-SHA256 with the settings' iterations, 32 bytes out.
Key32 derive_file_key_pbkdf2(std::string_view password, ByteView salt, const KdfSettings& settings);

/**
 * The 32-byte file key. The profile (settings.default_profile when blank) is
 * trimmed and upper-cased: "ARGON2ID" gives the Argon2id output; any other
 * name gives SHA-256(Argon2id || scrypt || PBKDF2). `min_memory_mb` is the
 * store's Argon2id memory floor, which the caller reads afresh each time.
 */
Key32 derive_file_key(std::string_view password,
                      ByteView salt,
                      std::string_view profile,
                      const KdfSettings& settings,
                      std::uint64_t min_memory_mb);

} // namespace core
