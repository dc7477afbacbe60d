#pragma once

#include "core/container_format.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/kdf.h"
#include "core/secure_memory.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// Turns core dumps off for the process (not dumpable, core size 0), so no
/// password or plaintext in memory reaches a core file. Never throws.
void harden_process() noexcept;

/**
 * One-time start-up of the engine: turns core dumps off, reads the
 * key-derivation settings from the environment and loads the native bridge,
 * makes the data folder private, installs the removal of plaintext working
 * files on SIGINT, SIGTERM and SIGHUP, and securely deletes those that killed
 * runs left behind. Programs call it first
 * thing in main() and, when it throws core::Error (a SECURE_ARGON2_* /
 * SECURE_SCRYPT_* / SECURE_PBKDF2_ITERATIONS value that is not a whole
 * number; the message names the variable), print the message and exit with a
 * failure status instead of running under costs nobody chose.
 */
void initialize_engine();

/// The profile recorded in new containers: SECURE_KDF_PROFILE trimmed and
/// upper-cased, "MULTI_V1" when unset. Throws as initialize_engine.
std::string default_kdf_profile();

/// The store's Argon2id memory floor in MiB, read afresh (negative reads as 0).
std::uint64_t policy_min_argon2_memory_mb();

/**
 * The 32-byte file key for a password (UTF-8, used exactly as given) and a
 * 16-byte salt, under the process's key-derivation settings and the current
 * policy floor. A blank profile means default_kdf_profile(). Throws
 * core::Error when a setting is invalid or the algorithm refuses a value.
 */
core::Key32 derive_file_key(std::string_view password, core::ByteView salt, std::string_view profile = {});

/**
 * The costs a new file is derived with under `profile` (blank:
 * default_kdf_profile()): the process's settings with the current Argon2id
 * floor. Throws core::Error when any of them is above the ceiling a reader
 * accepts, since a file written with them could never be opened.
 */
core::KdfParams new_file_kdf_params(std::string_view profile = {});

/// Whether a file's recorded key-derivation costs are held to what this
/// installation uses, or the owner allowed more.
enum class KdfCostLimit {
    /// Refuse costs above KDF_COST_FACTOR times this installation's.
    Bounded,
    /// The owner allowed a costly file; only the absolute ceilings apply.
    AllowCostly,
};

/**
 * A file asks for key-derivation costs far above what this installation
 * uses. Raised before any derivation; the caller may ask the owner and try
 * again with KdfCostLimit::AllowCostly. The message names the cost, the
 * estimated time and the memory.
 */
class CostlyKeyDerivationError : public core::Error
{
public:
    CostlyKeyDerivationError(std::string cost, core::KdfCost estimate);
    /// The cost found too high ("Argon2id memory of 4096 MiB is more than 4
    /// times the 256 MiB this installation uses").
    const std::string& cost() const noexcept { return m_cost; }
    /// What opening the file would take on this machine.
    const core::KdfCost& estimate() const noexcept { return m_estimate; }

private:
    std::string m_cost;
    core::KdfCost m_estimate;
};

/// "about 6 min 57 s", "about 0.4 s": an estimated duration for a message.
std::string describe_duration(double seconds);
/// "512 MiB", "4.0 GiB": an amount of memory for a message.
std::string describe_memory(std::uint64_t bytes);

/// The costs this installation writes new files with (the settings in force
/// and the current Argon2id floor), with the scrypt and PBKDF2 costs whatever
/// the profile: the measure a file's recorded costs are held to.
core::KdfParams installation_kdf_params();

/**
 * Throws CostlyKeyDerivationError, before any work, when `limit` is Bounded
 * and `params` ask for more than KDF_COST_FACTOR times
 * installation_kdf_params() (see core::kdf_cost_above_own).
 */
void check_kdf_cost(const core::KdfParams& params, KdfCostLimit limit);

/**
 * The file key of a container: under the costs it records when it records
 * them (bounded by the ceilings, then checked against `limit`, no floor),
 * else under the settings in force as derive_file_key. A batch profile takes
 * the batch master kept for the password, or derives it and keeps it once
 * the file's wrap opened with it. Throws
 * CostlyKeyDerivationError or core::Error for recorded costs that are too
 * high, before any work.
 */
core::Key32 derive_file_key_for(std::string_view password,
                                const core::EncryptionMetadata& metadata,
                                KdfCostLimit limit = KdfCostLimit::Bounded);

/**
 * The file key of a container this program is writing now: from the batch
 * master kept for its password and batch, or derived and kept (the owner's
 * own new batch needs no proof). Throws as derive_file_key_for.
 */
core::Key32 new_file_key(std::string_view password, const core::EncryptionMetadata& metadata);

/// "Invalid file password", with the hint that the key-derivation settings
/// may differ when the container does not record the costs it was made with.
std::string_view wrong_password_message(const core::EncryptionMetadata& metadata);

core::Key32 derive_file_key_argon2id(std::string_view password, core::ByteView salt);
core::Key32 derive_file_key_scrypt(std::string_view password, core::ByteView salt);
core::Key32 derive_file_key_pbkdf2(std::string_view password, core::ByteView salt);

/// The algorithm for new data under the current policy: a supported forced
/// algorithm wins, then the preferred name when supported, else "HYBRID".
std::string choose_algorithm(std::optional<std::string_view> preferred = std::nullopt);

} // namespace engine
