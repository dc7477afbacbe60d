#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

/// The variable's value trimmed of surrounding blanks; nullopt when it is
/// unset or holds only blanks (such a value counts as unset everywhere).
std::optional<std::string> env_text(const char* name);

/// The user's home folder (HOME, else the password database).
std::filesystem::path home_dir();

/// Replaces a leading "~" (alone or before a separator) with the home folder.
std::filesystem::path expand_user(std::string_view path);

/// Trims blanks (space, tab, CR, LF, FF, VT) from both ends.
std::string_view trim(std::string_view text) noexcept;
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);

/// The folder of the running executable (the working folder when it cannot be read).
std::filesystem::path executable_dir();

/// The folder that holds the program's resources (assets/, release/, installer/), unless a
/// test chose another: resource_dir_for(executable_dir()).
std::filesystem::path resource_dir();

/// The resource folder of a program in `exe_dir`: `exe_dir` itself when it holds "assets" (a
/// build tree), else the installed share folder relative to it when that exists, else `exe_dir`.
std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir);

/// The folder an installed program loads its private shared libraries from, by full path.
std::filesystem::path private_library_dir();
void set_resource_dir_for_testing(std::filesystem::path dir);

} // namespace core
