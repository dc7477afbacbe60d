#pragma once

// What every fuzz target shares: a private scratch folder that holds the data
// folder, cheap key-derivation settings, and files written from the input.
// The same targets run under libFuzzer (the fuzz preset) and, once per seed,
// under the replay driver of every other build.

#include "core/crypto.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace fuzz {

/// The scratch folder, made on first use and removed when the process ends.
/// Sets the environment before the program reads it: the data folder inside
/// the scratch folder, the smallest key-derivation costs, no pause after a
/// wrong password, and a search path without a secret store or mail tool.
inline const std::filesystem::path& scratch()
{
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        const std::filesystem::path made = pattern;
        std::filesystem::create_directories(made / "home");
        ::setenv("HOME", (made / "home").c_str(), 1);
        ::setenv("SECURE_DB_PATH", (made / "data" / "secure_terminal.db").c_str(), 1);
        ::setenv("SECURE_ARGON2_MEMORY_MB", "1", 1);
        ::setenv("SECURE_ARGON2_ITERATIONS", "1", 1);
        ::setenv("SECURE_ARGON2_LANES", "1", 1);
        ::setenv("SECURE_SCRYPT_N", "1024", 1);
        ::setenv("SECURE_SCRYPT_R", "8", 1);
        ::setenv("SECURE_SCRYPT_P", "1", 1);
        ::setenv("SECURE_PBKDF2_ITERATIONS", "1000", 1);
        ::setenv("SECURE_FAIL_DELAY", "0", 1);
        ::setenv("PATH", "/nonexistent", 1);
        ::unsetenv("API_BASE_URL");
        ::unsetenv("RESEND_API_KEY");
        static const std::filesystem::path remove_at_exit = made;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(remove_at_exit, ec);
        });
        return made;
    }();
    return dir;
}

/// The scratch folder ready for decryption: as scratch(), and the store's
/// Argon2id memory floor lowered to the 1 MiB the seed containers use, so
/// that their recorded costs pass and a derivation costs a millisecond.
/// Needs the store; only targets that decrypt call it.
template <typename SetConfig> const std::filesystem::path& scratch_for_decryption(SetConfig&& set_config)
{
    const std::filesystem::path& dir = scratch();
    static const bool floor_set = [&] {
        set_config("policy_min_argon2_memory_mb", "1");
        return true;
    }();
    (void)floor_set;
    return dir;
}

/// Writes `bytes` to `name` in the scratch folder, replacing it, and returns its path.
inline std::filesystem::path write_scratch(const std::string& name, core::ByteView bytes)
{
    const std::filesystem::path path = scratch() / name;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

/// Removes a file or folder of the scratch folder, if it is there.
inline void remove_scratch(const std::string& name)
{
    std::error_code ec;
    std::filesystem::remove_all(scratch() / name, ec);
}

/// The input after its first byte, which the targets use to choose a reader.
inline core::ByteView rest(const std::uint8_t* data, std::size_t size)
{
    return size == 0 ? core::ByteView{} : core::ByteView(data + 1, size - 1);
}

} // namespace fuzz
