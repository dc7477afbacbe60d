/*
 * Small process-wide helpers: ASCII blank trimming and case mapping, reading environment
 * variables, and finding the home folder, the executable's folder and the resource and
 * private-library folders derived from it. Blank environment values count as unset here, so
 * home_dir treats a blank HOME as absent. resource_dir consults a test override held under
 * g_resource_mutex before it probes the filesystem through resource_dir_for.
 */
#include "core/environment.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace core {
namespace {

// Where an installed program keeps its resources and private libraries, relative to the
// folder of the executable; the build passes them from its install layout.
constexpr std::string_view INSTALLED_DATA_DIR = TARNWICK_INSTALLED_DATA_DIR;
constexpr std::string_view INSTALLED_PRIVATE_LIBRARY_DIR = TARNWICK_INSTALLED_PRIVATE_LIBRARY_DIR;

// Guards g_resource_override; an empty path means that no override is set.
std::mutex g_resource_mutex;
std::filesystem::path g_resource_override;

} // namespace

// The result is a view into `text`, so it must not outlive it. Text made only of blanks gives an
// empty view.
std::string_view trim(std::string_view text) noexcept
{
    constexpr std::string_view BLANKS = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(BLANKS);
    return text.substr(first, last - first + 1);
}

// Only A to Z change; bytes of 0x80 and above pass through, so UTF-8 text stays intact.
std::string to_lower_ascii(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string to_upper_ascii(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

std::optional<std::string> env_text(const char* name)
{
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return std::nullopt;
    }
    // The trimmed view points into the environment's own storage, so it is copied into a
    // std::string before it is returned.
    const std::string_view value = trim(raw);
    if (value.empty()) {
        return std::nullopt;
    }
    return std::string(value);
}

std::filesystem::path home_dir()
{
    // Falls back to the password database entry for the real user id, and then to the working
    // folder.
    if (auto home = env_text("HOME")) {
        return *home;
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return std::filesystem::current_path();
}

std::filesystem::path expand_user(std::string_view path)
{
    // Only "~" and "~/..." are expanded: "~/notes" becomes home/"notes", while "~other" stays as
    // written.
    if (path == "~") {
        return home_dir();
    }
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
        return home_dir() / std::filesystem::path(path.substr(2));
    }
    return std::filesystem::path(path);
}

std::filesystem::path executable_dir()
{
    std::error_code ec;
    // Reads the Linux /proc link to the running binary. The error_code form reports failure
    // instead of throwing.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        return exe.parent_path();
    }
    return std::filesystem::current_path();
}

std::filesystem::path resource_dir()
{
    {
        // The lock covers only the read of the override; the filesystem probes below run without
        // it.
        std::lock_guard lock(g_resource_mutex);
        if (!g_resource_override.empty()) {
            return g_resource_override;
        }
    }
    return resource_dir_for(executable_dir());
}

std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir)
{
    // A build tree lays the resources out beside the programs; an installed copy keeps them in
    // the share folder, found relative to the program so that the whole tree can be moved.
    std::error_code ec;
    // With an error_code, is_directory returns false on any error instead of throwing, so an
    // unreadable path falls through to the next choice.
    if (std::filesystem::is_directory(exe_dir / "assets", ec)) {
        return exe_dir;
    }
    // The installed data folder is a relative path, possibly with "..", and lexical normalisation
    // folds it without touching the filesystem.
    const auto installed = (exe_dir / INSTALLED_DATA_DIR).lexically_normal();
    if (std::filesystem::is_directory(installed, ec)) {
        return installed;
    }
    return exe_dir;
}

std::filesystem::path private_library_dir()
{
    return (executable_dir() / INSTALLED_PRIVATE_LIBRARY_DIR).lexically_normal();
}

// Passing an empty path clears the override, and resource_dir then probes again.
void set_resource_dir_for_testing(std::filesystem::path dir)
{
    std::lock_guard lock(g_resource_mutex);
    g_resource_override = std::move(dir);
}

} // namespace core
