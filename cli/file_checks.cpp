/*
 * Checks paths for the file commands and throws a StatusError whose message is "path: reason",
 * with the status chosen per case. check_input follows symbolic links through stat, while
 * check_output uses lstat so that it judges the name itself.
 */
#include "cli/file_checks.h"

#include "cli/exit_status.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace fs = std::filesystem;

namespace {

// For example a missing input gives "notes.txt: No such file or directory" with the InputOutput
// status.
[[noreturn]] void fail(ExitStatus status, const fs::path& path, const std::string& reason)
{
    throw StatusError(status, path.string() + ": " + reason);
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
        // A folder input needs both read and search permission.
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

void check_output(const fs::path& container, const fs::path& target, bool force)
{
    struct stat info = {};
    // A target that does not exist is accepted at once; any other lstat error is an input/output
    // failure.
    if (::lstat(target.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return;
        }
        fail(ExitStatus::InputOutput, target, std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        fail(ExitStatus::Failure, target, "is a symbolic link; an output is never written through a link");
    }
    if (S_ISDIR(info.st_mode)) {
        fail(ExitStatus::Usage, target, "is a folder; choose a file name as the output");
    }
    if (!S_ISREG(info.st_mode)) {
        fail(ExitStatus::Failure,
             target,
             "is not a regular file (a device, pipe or socket); it is not replaced");
    }
    struct stat source = {};
    // The same device and inode mean the same file even under another name, such as a hard link;
    // if the container cannot be stat'ed, this test is skipped.
    if (::stat(container.c_str(), &source) == 0 && source.st_dev == info.st_dev &&
        source.st_ino == info.st_ino) {
        fail(ExitStatus::Usage, target, "is the container itself; use --in-place to decrypt it where it is");
    }
    // Reached only for an existing regular file that is not the container, so force can replace
    // nothing else.
    if (!force) {
        fail(ExitStatus::Failure, target, "already exists; choose another -o, or replace it with --force");
    }
}

} // namespace cli
