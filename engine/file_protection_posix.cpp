// Permission bits, and child processes started without a shell.

#include "core/errors.h"
#include "engine/file_protection.h"
#include "secrets/secret_store_backends.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace engine {
namespace fs = std::filesystem;

namespace {

constexpr mode_t MODE_BITS = 0777;

// chmod through a descriptor opened without following links, so a link that
// someone planted in place of our folder or file never redirects the change.
void chmod_no_follow(const fs::path& path, mode_t mode, bool folder)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : O_NONBLOCK);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // A locked folder (000) or a write-only file cannot be opened for
        // reading by its owner; the owner may still change its mode by name,
        // which is safe once lstat says it is no link.
        struct stat st
        {
        };
        if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            (void)::chmod(path.c_str(), mode);
        }
        return;
    }
    (void)::fchmod(fd, mode);
    ::close(fd);
}

int wait_for(pid_t pid, const RunOptions& options)
{
    int status = 0;
    if (!options.limit) {
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                return -1;
            }
        }
    } else {
        const auto deadline = std::chrono::steady_clock::now() + *options.limit;
        while (true) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                break;
            }
            if (done < 0 && errno != EINTR) {
                return -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                (void)::waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PermissionBitsLayer final : public detail::ProtectionLayer
{
public:
    std::vector<fs::path> memory_temp_roots() const override
    {
        std::error_code ec;
        const fs::path shm = "/dev/shm";
        if (!fs::is_directory(shm, ec)) {
            return {};
        }
        // The shared name first, as every earlier release used it; a per-user
        // name for when someone else holds the shared one.
        return {shm / SECURE_VAULT_DIR_NAME,
                shm / (std::string(SECURE_VAULT_DIR_NAME) + "-" + std::to_string(::geteuid()))};
    }

    bool is_private_folder(const fs::path& folder) const override
    {
        struct stat st
        {
        };
        if (::lstat(folder.c_str(), &st) != 0) {
            return false;
        }
        return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & MODE_BITS) == 0700;
    }

    void make_private_folder(const fs::path& folder) const override
    {
        chmod_no_follow(folder, 0700, /*folder=*/true);
    }

    void make_private_file(const fs::path& file, bool read_only) const override
    {
        chmod_no_follow(file, read_only ? 0400 : 0600, /*folder=*/false);
    }

    void set_delete_guard(const fs::path& /*path*/, bool /*enabled*/) const override
    {
        // Deleting is governed by the folder's bits here; there is no per-file
        // deny entry to set.
    }

    bool has_delete_guard() const override { return false; }

    void hide(const fs::path& /*path*/) const override {}

    bool is_locked(const fs::path& /*folder*/) const override
    {
        // A folder here is private to its owner, never shut: its owner's programs (and the file
        // manager) must keep working inside it.
        return false;
    }

    void lock(const fs::path& folder) const override { make_private_folder(folder); }

    void unlock(const fs::path& folder) const override { make_private_folder(folder); }

    void open_with_default_app(const fs::path& file) const override
    {
#if defined(__APPLE__)
        const std::string opener = "open";
#else
        const std::string opener = "xdg-open";
#endif
        const CommandResult result = run_hidden_command({opener, file.string()});
        if (!result.started) {
            throw core::Error("Cannot start " + opener + ": " + std::strerror(result.start_error));
        }
    }
};

} // namespace

CommandResult run_hidden_command(const std::vector<std::string>& args, const RunOptions& options)
{
    CommandResult result;
    if (args.empty()) {
        result.start_error = EINVAL;
        return result;
    }
    const auto program = secrets::detail::find_on_path(args[0]);
    if (!program) {
        result.start_error = ENOENT;
        return result;
    }
    std::vector<std::string> argv_text = args;
    argv_text[0] = program->string();
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.start_error = rc;
        return result;
    }
    result.started = true;
    result.exit_status = wait_for(pid, options);
    return result;
}

namespace detail {

std::unique_ptr<ProtectionLayer> make_permission_bits_layer()
{
    return std::make_unique<PermissionBitsLayer>();
}

} // namespace detail

} // namespace engine
