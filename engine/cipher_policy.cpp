#include "engine/cipher_policy.h"

#include "core/cipher_suite.h"
#include "core/errors.h"
#include "core/kdf.h"
#include "engine/messages.h"
#include "engine/native_backend.h"
#include "engine/working_files.h"
#include "store/db.h"
#include "store/settings.h"

#include <algorithm>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace engine {

void harden_process() noexcept
{
    // A core file of a process that held a file password or plaintext would
    // keep them on disk; not dumpable also keeps other processes of the same
    // user from attaching to read its memory.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit none
    {
    };
    (void)::setrlimit(RLIMIT_CORE, &none);
}

void initialize_engine()
{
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
    if (const auto beyond = core::kdf_params_beyond_limits(params)) {
        throw core::Error("The key-derivation settings are beyond what a file may be opened with (" +
                          *beyond + "); lower them to encrypt");
    }
    return params;
}

core::Key32 derive_file_key_for(std::string_view password, const core::EncryptionMetadata& metadata)
{
    if (!metadata.kdf_params) {
        return derive_file_key(password, metadata.salt, metadata.kdf_profile);
    }
    (void)native_backend();
    return core::derive_file_key(password, metadata.salt, metadata.kdf_profile, *metadata.kdf_params);
}

std::string_view wrong_password_message(const core::EncryptionMetadata& metadata)
{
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
    return core::choose_algorithm(preferred, store::get_policy_forced_algorithm());
}

} // namespace engine
