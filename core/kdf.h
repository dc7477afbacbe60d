#pragma once

#include "core/crypto.h"
#include "core/secure_memory.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

/// Derives with Argon2id alone.
inline constexpr std::string_view KDF_PROFILE_ARGON2ID = "ARGON2ID";
/// Argon2id, scrypt and PBKDF2 combined; every name but ARGON2ID selects it.
inline constexpr std::string_view KDF_PROFILE_MULTI_V1 = "MULTI_V1";

/**
 * Key-derivation costs in force for new files. Containers record the costs
 * they were written with (KdfParams); older ones recorded only the profile
 * name and open only under the settings they were written with.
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

/**
 * The costs one file key was derived with, as a container records them. The
 * scrypt and PBKDF2 costs are present for the combined profile only. The
 * Argon2id memory is the one actually used, the store's floor included.
 */
struct KdfParams
{
    std::uint64_t argon2_memory_mb = 0;
    std::uint64_t argon2_iterations = 0;
    std::uint64_t argon2_lanes = 0;
    std::optional<std::uint64_t> scrypt_n;
    std::optional<std::uint64_t> scrypt_r;
    std::optional<std::uint64_t> scrypt_p;
    std::optional<std::uint64_t> pbkdf2_iterations;
    /// Batch profiles only: the salt of the one password derivation that every
    /// file of the batch shares (see batch_file_key). Not a cost.
    std::optional<Bytes> batch_salt;

    bool operator==(const KdfParams&) const = default;
};

/**
 * Batch profiles ("BATCH_" followed by the profile of the password
 * derivation): the costly derivation runs once per batch of files, under the
 * batch salt, and each file's key is drawn from that master with HKDF under
 * the file's own salt. Older readers refuse the batch salt in the costs
 * instead of deriving a key that would look like a wrong password.
 */
inline constexpr std::string_view KDF_BATCH_PREFIX = "BATCH_";
/// HKDF info of a batch file key: this label followed by the batch profile name.
inline constexpr std::string_view KDF_BATCH_LABEL = "TARNWICK_BATCH_FILE_KEY:";

/// Whether the (normalised) profile derives its file keys from a batch master.
bool is_batch_profile(std::string_view profile);
/// The batch form of `profile` (normalised; already a batch profile stays as it is).
std::string batch_profile_for(std::string_view profile);
/// The profile of a batch profile's password derivation ("BATCH_MULTI_V1" gives "MULTI_V1").
std::string batch_base_profile(std::string_view batch_profile);

/**
 * The batch master: the password derivation of the batch's base profile under
 * params.batch_salt and the recorded costs. Throws core::Error when the costs
 * lack a 16-byte batch salt or are beyond the ceilings (before any work).
 */
Key32 derive_batch_master(std::string_view password, std::string_view batch_profile, const KdfParams& params);

/// One file's key from its batch master: HKDF-SHA256 (RFC 5869) with the
/// master as input key, the file's salt as HKDF salt and KDF_BATCH_LABEL
/// followed by the normalised batch profile as info, 32 bytes out. Cheap.
Key32 batch_file_key(const Key32& master, ByteView file_salt, std::string_view batch_profile);

/// Ceilings on recorded costs. A container is outside data: its costs are
/// bounded before any derivation, so a damaged or hostile header cannot make
/// the program allocate gigabytes or work for hours.
inline constexpr std::uint64_t MAX_ARGON2_MEMORY_MB = 4096;
inline constexpr std::uint64_t MAX_ARGON2_ITERATIONS = 64;
inline constexpr std::uint64_t MAX_ARGON2_LANES = 64;
inline constexpr std::uint64_t MAX_SCRYPT_N = 1ull << 22;
inline constexpr std::uint64_t MAX_SCRYPT_R = 32;
inline constexpr std::uint64_t MAX_SCRYPT_P = 16;
inline constexpr std::uint64_t MAX_PBKDF2_ITERATIONS = 1ull << 24;
/// scrypt's table is 128 * r * N bytes: N 2^22 with r 8 is exactly this.
inline constexpr std::uint64_t MAX_SCRYPT_MEMORY_MB = 4096;

/// The costs a derivation under `profile` (settings.default_profile when
/// blank) uses with these settings and the Argon2id memory floor.
KdfParams kdf_params_for(std::string_view profile, const KdfSettings& settings, std::uint64_t min_memory_mb);

/// The first cost above its ceiling, or scrypt parameters the algorithm
/// refuses, described for a message ("Argon2id memory of 8192 MiB is above
/// the limit of 4096 MiB"), or nullopt when all are within bounds.
std::optional<std::string> kdf_params_beyond_limits(const KdfParams& params);

/// How many times the costs this installation writes a file may ask for
/// before the owner has to allow it.
inline constexpr std::uint64_t KDF_COST_FACTOR = 4;

/**
 * The first cost of `file` above KDF_COST_FACTOR times the same cost in
 * `own` (the costs this installation writes, its policy floor included),
 * described for a message ("Argon2id memory of 4096 MiB is more than 4 times
 * the 256 MiB this installation uses"), or nullopt when none is. Memory and
 * work are judged for each algorithm: Argon2id memory and memory times
 * passes, scrypt memory and N * r * p, PBKDF2 iterations. Pure arithmetic.
 */
std::optional<std::string> kdf_cost_above_own(const KdfParams& file, const KdfParams& own);

/// What one derivation under some costs takes on this machine.
struct KdfCost
{
    /// Peak memory: the larger of Argon2id's and scrypt's, which run one after the other.
    std::uint64_t memory_bytes = 0;
    /// Estimated wall time.
    double seconds = 0;
};

/// Estimates the cost of a derivation under `params` from small runs of each
/// algorithm, measured once per process (a few milliseconds) and scaled.
/// Thread-safe.
KdfCost estimate_kdf_cost(const KdfParams& params);

/**
 * The file key under recorded costs, with no floor applied (the floor governs
 * new files only). A batch profile derives its master and then the file's key
 * from it, with nothing kept. Throws core::Error when a cost is above its ceiling (before
 * any work), when the combined profile lacks its scrypt or PBKDF2 costs, or
 * when an algorithm refuses a value.
 */
Key32 derive_file_key(std::string_view password,
                      ByteView salt,
                      std::string_view profile,
                      const KdfParams& params);

/// How many file keys this process has derived so far (each costs one Argon2id run, the
/// dominant cost of protecting a small file); for benchmarks and tests. Thread-safe.
std::uint64_t file_key_derivations();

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
