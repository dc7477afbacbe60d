#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

/// What the program was asked to do with a path given on its command line.
struct StartupRequest
{
    /// "open" or "encrypt".
    std::string action;
    std::string path;

    bool operator==(const StartupRequest&) const = default;
};

/// Reads the start-up arguments (those after the program's own name; only the first two count).
/// "--open PATH" and "--encrypt PATH" choose the action; a lone PATH means "open"; a flag with no
/// path after it is itself taken as the path. The request is kept only when `path_exists` says
/// the path exists, so a mistyped or vanished path starts the window with no start-up action.
std::optional<StartupRequest>
parse_startup_arguments(const std::vector<std::string>& arguments,
                        const std::function<bool(const std::string&)>& path_exists);

/// `parse_startup_arguments` against the real file system.
std::optional<StartupRequest> parse_startup_arguments(const std::vector<std::string>& arguments);

} // namespace desktop
