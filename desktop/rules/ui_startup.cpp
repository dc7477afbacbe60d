/*
 * Turns the command-line arguments into an optional open or encrypt request. The existence test is
 * passed in, so the parsing can be exercised without a file system; the one-argument overload
 * supplies the real check.
 */
#include "desktop/rules/ui_startup.h"

#include <filesystem>
#include <system_error>

namespace desktop {

std::optional<StartupRequest>
parse_startup_arguments(const std::vector<std::string>& arguments,
                        const std::function<bool(const std::string&)>& path_exists)
{
    if (arguments.empty()) {
        return std::nullopt;
    }
    StartupRequest request{"open", arguments[0]};
    if (arguments.size() >= 2) {
        if (arguments[0] == "--open") {
            request = {"open", arguments[1]};
        } else if (arguments[0] == "--encrypt") {
            request = {"encrypt", arguments[1]};
        }
    }
    // An empty path is refused before the existence callback runs.
    if (request.path.empty() || !path_exists(request.path)) {
        return std::nullopt;
    }
    return request;
}

std::optional<StartupRequest> parse_startup_arguments(const std::vector<std::string>& arguments)
{
    // The error_code overload makes an unreadable path count as absent instead of throwing.
    return parse_startup_arguments(arguments, [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::path(path), ec);
    });
}

} // namespace desktop
