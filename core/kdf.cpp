#include "core/kdf.h"

#include "core/environment.h"
#include "core/errors.h"

#include <algorithm>
#include <atomic>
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

namespace {
std::atomic<std::uint64_t> g_file_key_derivations{0};
} // namespace

std::uint64_t file_key_derivations()
{
    return g_file_key_derivations.load();
}

Key32 derive_file_key_argon2id(std::string_view password,
                               ByteView salt,
                               const KdfSettings& settings,
                               std::uint64_t min_memory_mb)
{
    g_file_key_derivations.fetch_add(1);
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

KdfParams kdf_params_for(std::string_view profile, const KdfSettings& settings, std::uint64_t min_memory_mb)
{
    KdfParams p;
    p.argon2_memory_mb = std::max(settings.memory_mb, min_memory_mb);
    p.argon2_iterations = settings.iterations;
    p.argon2_lanes = settings.lanes;
    if (normalise_kdf_profile(profile, settings.default_profile) != KDF_PROFILE_ARGON2ID) {
        p.scrypt_n = settings.scrypt_n;
        p.scrypt_r = settings.scrypt_r;
        p.scrypt_p = settings.scrypt_p;
        p.pbkdf2_iterations = settings.pbkdf2_iterations;
    }
    return p;
}

std::optional<std::string> kdf_params_beyond_limits(const KdfParams& params)
{
    struct Bound
    {
        const char* what;
        std::optional<std::uint64_t> value;
        std::uint64_t limit;
        const char* unit;
    };
    const Bound bounds[] = {
        {"Argon2id memory", params.argon2_memory_mb, MAX_ARGON2_MEMORY_MB, " MiB"},
        {"Argon2id iterations", params.argon2_iterations, MAX_ARGON2_ITERATIONS, ""},
        {"Argon2id lanes", params.argon2_lanes, MAX_ARGON2_LANES, ""},
        {"scrypt N", params.scrypt_n, MAX_SCRYPT_N, ""},
        {"scrypt r", params.scrypt_r, MAX_SCRYPT_R, ""},
        {"scrypt p", params.scrypt_p, MAX_SCRYPT_P, ""},
        {"PBKDF2 iterations", params.pbkdf2_iterations, MAX_PBKDF2_ITERATIONS, ""},
    };
    for (const Bound& b : bounds) {
        if (b.value && *b.value > b.limit) {
            return std::string(b.what) + " of " + std::to_string(*b.value) + b.unit +
                   " is above the limit of " + std::to_string(b.limit) + b.unit;
        }
    }
    return std::nullopt;
}

Key32 derive_file_key(std::string_view password,
                      ByteView salt,
                      std::string_view profile,
                      const KdfParams& params)
{
    if (const auto beyond = kdf_params_beyond_limits(params)) {
        throw Error("The file asks for key-derivation costs beyond this program's limits: " + *beyond);
    }
    KdfSettings s;
    s.default_profile = std::string(KDF_PROFILE_MULTI_V1);
    const std::string name = normalise_kdf_profile(profile, s.default_profile);
    s.memory_mb = params.argon2_memory_mb;
    s.iterations = params.argon2_iterations;
    s.lanes = params.argon2_lanes;
    if (name != KDF_PROFILE_ARGON2ID) {
        if (!params.scrypt_n || !params.scrypt_r || !params.scrypt_p || !params.pbkdf2_iterations) {
            throw Error("The file's key-derivation costs lack the scrypt or PBKDF2 values its profile needs");
        }
        s.scrypt_n = *params.scrypt_n;
        s.scrypt_r = *params.scrypt_r;
        s.scrypt_p = *params.scrypt_p;
        s.pbkdf2_iterations = *params.pbkdf2_iterations;
    }
    return derive_file_key(password, salt, name, s, /*min_memory_mb=*/0);
}

} // namespace core
