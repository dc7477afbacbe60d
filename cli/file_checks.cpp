#include "cli/file_checks.h"

#include "cli/exit_status.h"
#include "core/container_format.h"
#include "core/encoding.h"
#include "core/random.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(ExitStatus status, const fs::path& path, const std::string& reason)
{
    throw StatusError(status, path.string() + ": " + reason);
}

std::string random_name()
{
    return core::to_hex(core::random_bytes(6));
}

} // namespace

void check_input(const fs::path& path, InputKind kind)
{
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0) {
        fail(ExitStatus::InputOutput, path, std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        if (kind == InputKind::File) {
            fail(ExitStatus::Usage, path, "is a folder");
        }
        if (::access(path.c_str(), R_OK | X_OK) != 0) {
            fail(ExitStatus::InputOutput, path, std::strerror(errno));
        }
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        fail(ExitStatus::Failure, path, "not a regular file (a device, pipe or socket)");
    }
    if (::access(path.c_str(), R_OK) != 0) {
        fail(ExitStatus::InputOutput, path, std::strerror(errno));
    }
}

void check_replaceable(const fs::path& container, const fs::path& target, bool force)
{
    if (!force) {
        fail(ExitStatus::Failure, target, "already exists; choose another -o, or replace it with --force");
    }
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) {
        fail(ExitStatus::Failure, target, "exists and is not a regular file; it is not replaced");
    }
    if (fs::equivalent(container, target, ec)) {
        fail(ExitStatus::Usage, target, "is the container itself; use --in-place to decrypt it where it is");
    }
}

fs::path working_path_beside(const fs::path& target)
{
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    while (true) {
        fs::path candidate = folder / ("." + target.filename().string() + "." + random_name() + ".plain.tmp");
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) {
            return candidate;
        }
    }
}

fs::path make_private_folder(const fs::path& root)
{
    std::error_code ec;
    fs::create_directories(root, ec);
    while (true) {
        const fs::path candidate = root / ("cli-" + random_name());
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            return candidate;
        }
        if (errno != EEXIST) {
            fail(ExitStatus::InputOutput, candidate, std::strerror(errno));
        }
    }
}

void copy_to_stdout(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(ExitStatus::InputOutput, path, std::strerror(errno));
    }
    char block[65536];
    bool failed = false;
    int error = 0;
    while (!failed) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed = n < 0;
            error = errno;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = ::write(STDOUT_FILENO, block + done, static_cast<std::size_t>(n - done));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0) {
                failed = true;
                error = errno;
                break;
            }
            done += written;
        }
    }
    ::close(fd);
    if (failed) {
        throw StatusError(ExitStatus::InputOutput,
                          std::string("cannot write standard output: ") + std::strerror(error));
    }
}

std::vector<FileTimes> record_container_times(const fs::path& path)
{
    std::vector<fs::path> candidates;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        for (auto it = fs::recursive_directory_iterator(path, ec);
             !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec)) {
                candidates.push_back(it->path());
            }
        }
    } else {
        candidates.push_back(path);
    }
    std::vector<FileTimes> out;
    for (const fs::path& file : candidates) {
        struct stat info = {};
        if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && core::is_encrypted_file(file)) {
            out.push_back({fs::absolute(file), static_cast<mode_t>(info.st_mode & 07777), info.st_mtim});
        }
    }
    return out;
}

void restore_file_times(const std::vector<FileTimes>& files)
{
    for (const FileTimes& file : files) {
        struct stat info = {};
        if (::stat(file.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            core::is_encrypted_file(file.path)) {
            continue;
        }
        static_cast<void>(::chmod(file.path.c_str(), file.mode));
        const struct timespec times[2] = {{0, UTIME_OMIT}, file.modified};
        static_cast<void>(::utimensat(AT_FDCWD, file.path.c_str(), times, 0));
    }
}

} // namespace cli
