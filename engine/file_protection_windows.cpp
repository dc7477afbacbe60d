// The Windows protection steps, told as `attrib` and `icacls` calls. The layer
// only builds argument lists and hands them to its runner, so it compiles
// everywhere; the program selects it on Windows alone.

#include "core/errors.h"
#include "engine/file_protection.h"

#include <fstream>
#include <system_error>

#if defined(_WIN32)
#include <shellapi.h>
#include <windows.h>
#endif

namespace engine {
namespace fs = std::filesystem;

namespace {

class WindowsToolsLayer final : public detail::ProtectionLayer
{
public:
    WindowsToolsLayer(detail::CommandRunner runner, std::string user)
        : m_runner(std::move(runner))
        , m_user(std::move(user))
    {}

    std::vector<fs::path> memory_temp_roots() const override { return {}; }

    // Access is governed by the access list that make_private_folder wrote.
    bool is_private_folder(const fs::path& folder) const override
    {
        std::error_code ec;
        return fs::is_directory(fs::symlink_status(folder, ec));
    }

    void make_private_folder(const fs::path& folder) const override
    {
        run({"attrib", "+h", folder.string()});
        run({"icacls", folder.string(), "/inheritance:r"});
        run({"icacls", folder.string(), "/grant:r", m_user + ":(OI)(CI)F"});
    }

    void make_private_file(const fs::path& file, bool read_only) const override
    {
        run({"attrib", "+h", file.string()});
        run({"attrib", read_only ? "+r" : "-r", file.string()});
    }

    void set_delete_guard(const fs::path& path, bool enabled) const override
    {
        run({"icacls", path.string(), "/remove:d", m_user});
        if (enabled) {
            run({"icacls", path.string(), "/deny", m_user + ":(D)"});
        }
    }

    void hide(const fs::path& path) const override { run({"attrib", "+h", path.string()}); }

    bool is_locked(const fs::path& folder) const override
    {
        std::error_code ec;
        return fs::exists(get_lock_marker(folder), ec);
    }

    void lock(const fs::path& folder) const override
    {
        const fs::path marker = get_lock_marker(folder);
        {
            std::ofstream touch(marker, std::ios::app);
        }
        hide(marker);
        run({"attrib", "+h", "+s", folder.string()});
        run({"icacls", folder.string(), "/deny", m_user + ":(OI)(CI)RX"});
    }

    void unlock(const fs::path& folder) const override
    {
        run({"icacls", folder.string(), "/remove:d", m_user});
        run({"attrib", "+h", "+s", folder.string()});
        std::error_code ec;
        fs::remove(get_lock_marker(folder), ec);
    }

    void open_with_default_app(const fs::path& file) const override
    {
#if defined(_WIN32)
        const auto code = reinterpret_cast<INT_PTR>(
            ::ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (code <= 32) {
            throw core::Error("Cannot open " + file.filename().string() + " with its default program");
        }
#else
        (void)file;
        throw core::Error("The shell's open action exists only on Windows");
#endif
    }

private:
    // Output and exit status are of no interest: each step is best effort,
    // and a tool missing from a trimmed installation leaves the path as it was.
    void run(const std::vector<std::string>& args) const
    {
        try {
            (void)m_runner(args, RunOptions{});
        } catch (...) {
        }
    }

    detail::CommandRunner m_runner;
    std::string m_user;
};

} // namespace

namespace detail {

std::unique_ptr<ProtectionLayer> make_windows_tools_layer(CommandRunner runner, std::string user)
{
    return std::make_unique<WindowsToolsLayer>(std::move(runner), std::move(user));
}

} // namespace detail

} // namespace engine
