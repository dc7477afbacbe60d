#include "core/kdf.h"

#include "core/environment.h"
#include "core/errors.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>

namespace core {
namespace {

constexpr std::size_t FILE_KEY_LEN = 32;

std::uint64_t whole_number_from_env(const char* name, std::uint64_t fallback)
{
    const std::optional<std::string> text = env_text(name);
    if (!text) {
        return fallback;
    }
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        throw Error(std::string(name) + " must be a whole number, not \"" + *text + "\"");
    }
    return value;
}

std::uint32_t to_u32(std::uint64_t value, const char* what)
{
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        throw Error(std::string(what) + " is out of range");
    }
    return static_cast<std::uint32_t>(value);
}

Key32 to_key(const SecureBytes& bytes)
{
    if (bytes.size() != FILE_KEY_LEN) {
        throw Error("Key derivation produced the wrong length");
    }
    return Key32(bytes.data());
}

} // namespace

KdfSettings read_kdf_settings()
{
    KdfSettings s;
    s.memory_mb = whole_number_from_env("SECURE_ARGON2_MEMORY_MB", s.memory_mb);
    s.iterations = whole_number_from_env("SECURE_ARGON2_ITERATIONS", s.iterations);
    s.lanes = whole_number_from_env("SECURE_ARGON2_LANES", s.lanes);
    s.scrypt_n = whole_number_from_env("SECURE_SCRYPT_N", s.scrypt_n);
    s.scrypt_r = whole_number_from_env("SECURE_SCRYPT_R", s.scrypt_r);
    s.scrypt_p = whole_number_from_env("SECURE_SCRYPT_P", s.scrypt_p);
    s.pbkdf2_iterations = whole_number_from_env("SECURE_PBKDF2_ITERATIONS", s.pbkdf2_iterations);
    s.default_profile =
        normalise_kdf_profile(env_text("SECURE_KDF_PROFILE").value_or(""), KDF_PROFILE_MULTI_V1);
    return s;
}

const KdfSettings& kdf_settings()
{
    // A failed read is not cached, so the program keeps refusing with the same
    // message instead of deriving under defaults it was not started with.
    static std::mutex mutex;
    static std::optional<KdfSettings> settings;
    const std::lock_guard lock(mutex);
    if (!settings) {
        settings = read_kdf_settings();
    }
    return *settings;
}

std::string normalise_kdf_profile(std::string_view profile, std::string_view fallback)
{
    const std::string_view chosen = trim(profile).empty() ? fallback : profile;
    return to_upper_ascii(trim(chosen));
}

Key32 derive_file_key_argon2id(std::string_view password,
                               ByteView salt,
                               const KdfSettings& settings,
                               std::uint64_t min_memory_mb)
{
    const std::uint64_t memory_mb = std::max(settings.memory_mb, min_memory_mb);
    if (memory_mb > std::numeric_limits<std::uint32_t>::max() / 1024) {
        throw Error("Argon2id memory is out of range");
    }
    return to_key(argon2id(as_bytes(password),
                           salt,
                           to_u32(settings.iterations, "Argon2id iterations"),
                           static_cast<std::uint32_t>(memory_mb * 1024),
                           to_u32(settings.lanes, "Argon2id lanes"),
                           FILE_KEY_LEN));
}

Key32 derive_file_key_scrypt(std::string_view password, ByteView salt, const KdfSettings& settings)
{
    return to_key(scrypt(
        as_bytes(password), salt, settings.scrypt_n, settings.scrypt_r, settings.scrypt_p, FILE_KEY_LEN));
}

Key32 derive_file_key_pbkdf2(std::string_view password, ByteView salt, const KdfSettings& settings)
{
    return to_key(pbkdf2_sha256(
        as_bytes(password), salt, to_u32(settings.pbkdf2_iterations, "PBKDF2 iterations"), FILE_KEY_LEN));
}

Key32 derive_file_key(std::string_view password,
                      ByteView salt,
                      std::string_view profile,
                      const KdfSettings& settings,
                      std::uint64_t min_memory_mb)
{
    const std::string name = normalise_kdf_profile(profile, settings.default_profile);
    Key32 argon = derive_file_key_argon2id(password, salt, settings, min_memory_mb);
    if (name == KDF_PROFILE_ARGON2ID) {
        return argon;
    }
    const Key32 scrypt_key = derive_file_key_scrypt(password, salt, settings);
    const Key32 pbkdf2_key = derive_file_key_pbkdf2(password, salt, settings);
    SecureBytes joined;
    joined.reserve(3 * FILE_KEY_LEN);
    joined.insert(joined.end(), argon.data(), argon.data() + FILE_KEY_LEN);
    joined.insert(joined.end(), scrypt_key.data(), scrypt_key.data() + FILE_KEY_LEN);
    joined.insert(joined.end(), pbkdf2_key.data(), pbkdf2_key.data() + FILE_KEY_LEN);
    Bytes digest = sha256(view(joined));
    Key32 out(digest.data());
    detail::cleanse(digest.data(), digest.size());
    return out;
}

} // namespace core
