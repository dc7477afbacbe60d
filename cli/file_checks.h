#pragma once

// Checks and small file operations of the file commands, with errors that
// name the path and the reason.

#include <filesystem>
#include <sys/types.h>
#include <vector>

namespace cli {

enum class InputKind {
    File,
    FileOrFolder,
};

/**
 * Throws cli::StatusError naming `path` and the reason when it cannot be used
 * as input: missing or unreadable (input/output), a folder where a file is
 * wanted (usage), or a device, pipe or socket (failure). Symbolic links are
 * followed.
 */
void check_input(const std::filesystem::path& path, InputKind kind);

/**
 * Throws cli::StatusError unless the existing `target` may be replaced by
 * the plaintext of `container`: only with `force`, only a regular file (or a
 * link to one), and never the container itself.
 */
void check_replaceable(const std::filesystem::path& container,
                       const std::filesystem::path& target,
                       bool force);

/// A name beside `target` that nothing uses yet, ending in ".plain.tmp".
std::filesystem::path working_path_beside(const std::filesystem::path& target);

/// Creates a new private (0700) folder with a random name inside `root`.
std::filesystem::path make_private_folder(const std::filesystem::path& root);

/// Writes the file's bytes to standard output; throws cli::StatusError on a write failure.
void copy_to_stdout(const std::filesystem::path& path);

/// A file's permission bits and modification time.
struct FileTimes
{
    std::filesystem::path path;
    mode_t mode = 0;
    struct timespec modified = {};
};

/// The containers at `path` (the file itself, or every one below a folder)
/// with their mode and modification time.
std::vector<FileTimes> record_container_times(const std::filesystem::path& path);

/// Gives each file that is no longer a container the mode and time recorded;
/// best effort, a file that is gone or still a container is left alone.
void restore_file_times(const std::vector<FileTimes>& files);

} // namespace cli
