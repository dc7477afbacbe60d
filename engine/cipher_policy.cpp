/*
 * Sets the engine's key-derivation and cipher policy. This covers start-up hardening, the process
 * settings and the store's Argon2id floor, and the file keys for containers being written or
 * opened. Both key paths first try a batch master kept in this session. They then check the
 * absolute ceilings, and for opened files the cost bound, before doing any derivation. A batch
 * derivation keeps its master only when it is the owner's own new batch, or when the file's
 * wrapped user key opens with it. The rest formats the cost estimates for messages and picks the
 * algorithm for new data.
 */
#include "engine/cipher_policy.h"

#include "core/cipher_suite.h"
#include "core/errors.h"
#include "core/kdf.h"
#include "engine/batch_keys.h"
#include "engine/messages.h"
#include "engine/native_backend.h"
#include "engine/working_files.h"
#include "store/db.h"
#include "store/settings.h"

#include <algorithm>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace engine {

void harden_process() noexcept
{
    // A core file of a process that held a file password or plaintext would
    // keep them on disk; not dumpable also keeps other processes of the same
    // user from attaching to read its memory.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The empty braces set both the soft and the hard core limit to 0, so the process cannot raise
    // the soft limit again.
    struct rlimit none
    {
    };
    (void)::setrlimit(RLIMIT_CORE, &none);
}

void initialize_engine()
{
    // Hardening comes first, before anything that could hold a secret is loaded. The settings are
    // read next, so an invalid variable throws at start-up and not at the first derivation.
    harden_process();
    (void)core::kdf_settings();
    (void)native_backend();
    store::tighten_data_folder();
    install_interrupt_cleanup();
    (void)sweep_working_files();
}

std::string default_kdf_profile()
{
    return core::kdf_settings().default_profile;
}

std::uint64_t policy_min_argon2_memory_mb()
{
    // A negative policy value is clamped before the unsigned cast, so -5 reads as 0 rather than a
    // huge floor.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(store::get_policy_min_argon2_memory_mb(), 0));
}

core::Key32 derive_file_key(std::string_view password, core::ByteView salt, std::string_view profile)
{
    // The settings are checked before the store is touched, so a bad variable
    // is reported as such even without a database.
    const core::KdfSettings& settings = core::kdf_settings();
    (void)native_backend();
    return core::derive_file_key(password, salt, profile, settings, policy_min_argon2_memory_mb());
}

core::KdfParams new_file_kdf_params(std::string_view profile)
{
    const core::KdfSettings& settings = core::kdf_settings();
    const core::KdfParams params = core::kdf_params_for(profile, settings, policy_min_argon2_memory_mb());
    // Refusing here stops a file from being written that no reader, bounded by the same ceilings,
    // could open.
    if (const auto beyond = core::kdf_params_beyond_limits(params)) {
        throw core::Error("The key-derivation settings are beyond what a file may be opened with (" +
                          *beyond + "); lower them to encrypt");
    }
    return params;
}

CostlyKeyDerivationError::CostlyKeyDerivationError(std::string cost, core::KdfCost estimate)
    : core::Error(std::string(COSTLY_KDF_MESSAGE) + " (" + cost + "): opening it would take " +
                  describe_duration(estimate.seconds) + " and " + describe_memory(estimate.memory_bytes) +
                  " of memory")
    , m_cost(std::move(cost))
    , m_estimate(estimate)
{}

std::string describe_duration(double seconds)
{
    char text[64];
    // Below 10 s one decimal is shown, with a floor of 0.1, so 0.04 s prints "about 0.1 s".
    if (seconds < 10) {
        std::snprintf(text, sizeof text, "about %.1f s", std::max(seconds, 0.1));
    } else if (seconds < 60) {
        std::snprintf(text, sizeof text, "about %.0f s", seconds);
    } else if (seconds < 3600) {
        const auto whole = static_cast<long long>(seconds);
        // 417 s gives whole 417, which prints "about 6 min 57 s".
        std::snprintf(text, sizeof text, "about %lld min %lld s", whole / 60, whole % 60);
    } else if (seconds < 1e9) {
        const auto minutes = static_cast<long long>(seconds / 60);
        // 7300 s gives 121 minutes, which prints "about 2 h 1 min".
        std::snprintf(text, sizeof text, "about %lld h %lld min", minutes / 60, minutes % 60);
    } else {
        // 1e9 s is about 31.7 years, which is why anything from there up gets fixed text.
        return "more than 30 years";
    }
    return text;
}

std::string describe_memory(std::uint64_t bytes)
{
    constexpr std::uint64_t MIB = 1048576;
    char text[64];
    if (bytes < 1024 * MIB) {
        std::snprintf(
            text, sizeof text, "%llu MiB", static_cast<unsigned long long>((bytes + MIB - 1) / MIB));
    } else {
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1024.0 * MIB));
    }
    return text;
}

core::KdfParams installation_kdf_params()
{
    const core::KdfSettings& settings = core::kdf_settings();
    // Always the combined profile: a file of that profile from another
    // installation is judged against this one's scrypt and PBKDF2 settings.
    return core::kdf_params_for(core::KDF_PROFILE_MULTI_V1, settings, policy_min_argon2_memory_mb());
}

void check_kdf_cost(const core::KdfParams& params, KdfCostLimit limit)
{
    if (limit == KdfCostLimit::AllowCostly) {
        return;
    }
    // The estimate is computed only when a cost is found too high, and it goes into the error for
    // the caller to show.
    if (auto cost = core::kdf_cost_above_own(params, installation_kdf_params())) {
        throw CostlyKeyDerivationError(std::move(*cost), core::estimate_kdf_cost(params));
    }
}

namespace {

bool opens_user_wrap(const core::EncryptionMetadata& m, const core::Key32& file_key)
{
    // A trial decryption of the wrapped user key proves the file key; the decrypted bytes are
    // discarded, and any core::Error counts as a wrong key.
    try {
        (void)core::decrypt_with_algorithm(
            m.algorithm, core::view(file_key), m.user_wrap_nonce, m.wrapped_user_key);
        return true;
    } catch (const core::Error&) {
        return false;
    }
}

enum class MasterProof {
    /// The master was derived for a batch being written now.
    OwnNewBatch,
    /// Kept only once the file's wrap opened with it: a wrong password is never kept.
    FileOpens,
};

std::optional<core::Key32> kept_file_key(std::string_view password, const core::EncryptionMetadata& m)
{
    // Only containers with a batch profile and recorded costs can have a kept master.
    if (!m.kdf_params || !core::is_batch_profile(m.kdf_profile)) {
        return std::nullopt;
    }
    if (auto master = kept_batch_master(password, m.kdf_profile, *m.kdf_params)) {
        // Each file's key comes from the shared master and the file's own salt, so files of one
        // batch still get distinct keys.
        return core::batch_file_key(*master, m.salt, m.kdf_profile);
    }
    return std::nullopt;
}

core::Key32
derive_batch_file_key(std::string_view password, const core::EncryptionMetadata& m, MasterProof proof)
{
    const core::Key32 master = core::derive_batch_master(password, m.kdf_profile, *m.kdf_params);
    core::Key32 file_key = core::batch_file_key(master, m.salt, m.kdf_profile);
    // The key is returned whether or not it was kept; with a wrong password, the caller's own
    // decryption is what reports the failure.
    if (proof == MasterProof::OwnNewBatch || opens_user_wrap(m, file_key)) {
        keep_batch_master(password, m.kdf_profile, *m.kdf_params, master);
    }
    return file_key;
}

} // namespace

core::Key32 new_file_key(std::string_view password, const core::EncryptionMetadata& metadata)
{
    if (auto kept = kept_file_key(password, metadata)) {
        return std::move(*kept);
    }
    // A container that is not a batch goes the reading way, with the default Bounded limit.
    if (!metadata.kdf_params || !core::is_batch_profile(metadata.kdf_profile)) {
        return derive_file_key_for(password, metadata);
    }
    // A new batch is checked only against the ceilings: its costs are the installation's own, so
    // check_kdf_cost is not applied.
    if (const auto beyond = core::kdf_params_beyond_limits(*metadata.kdf_params)) {
        throw core::Error("The key-derivation settings are beyond what a file may be opened with (" +
                          *beyond + "); lower them to encrypt");
    }
    (void)native_backend();
    return derive_batch_file_key(password, metadata, MasterProof::OwnNewBatch);
}

core::Key32
derive_file_key_for(std::string_view password, const core::EncryptionMetadata& metadata, KdfCostLimit limit)
{
    if (!metadata.kdf_params) {
        // With no recorded costs, the settings and floor in force are used, and neither the
        // ceiling check nor the cost check runs.
        return derive_file_key(password, metadata.salt, metadata.kdf_profile);
    }
    // A master kept in this session costs nothing to use: no bound applies.
    if (auto kept = kept_file_key(password, metadata)) {
        return std::move(*kept);
    }
    // The absolute ceilings first: beyond them no permission helps.
    if (const auto beyond = core::kdf_params_beyond_limits(*metadata.kdf_params)) {
        throw core::Error("The file asks for key-derivation costs beyond this program's limits: " + *beyond);
    }
    // The check runs before any derivation, so refusing a costly file takes no derivation time.
    check_kdf_cost(*metadata.kdf_params, limit);
    (void)native_backend();
    if (core::is_batch_profile(metadata.kdf_profile)) {
        return derive_batch_file_key(password, metadata, MasterProof::FileOpens);
    }
    // Recorded costs are used exactly as given, with no policy floor.
    return core::derive_file_key(password, metadata.salt, metadata.kdf_profile, *metadata.kdf_params);
}

std::string_view wrong_password_message(const core::EncryptionMetadata& metadata)
{
    // Without recorded costs a failure may come from different settings, so the message adds that
    // hint.
    return metadata.kdf_params ? INVALID_FILE_PASSWORD_MESSAGE : INVALID_FILE_PASSWORD_OR_SETTINGS_MESSAGE;
}

core::Key32 derive_file_key_argon2id(std::string_view password, core::ByteView salt)
{
    const core::KdfSettings& settings = core::kdf_settings();
    return core::derive_file_key_argon2id(password, salt, settings, policy_min_argon2_memory_mb());
}

core::Key32 derive_file_key_scrypt(std::string_view password, core::ByteView salt)
{
    return core::derive_file_key_scrypt(password, salt, core::kdf_settings());
}

core::Key32 derive_file_key_pbkdf2(std::string_view password, core::ByteView salt)
{
    return core::derive_file_key_pbkdf2(password, salt, core::kdf_settings());
}

std::string choose_algorithm(std::optional<std::string_view> preferred)
{
    (void)native_backend();
    // A forced algorithm from the store is handed to core::choose_algorithm together with the
    // preference.
    return core::choose_algorithm(preferred, store::get_policy_forced_algorithm());
}

} // namespace engine
