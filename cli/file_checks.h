#pragma once

// Checks of the file commands' inputs and outputs, with errors that name the
// path and the reason.

#include <filesystem>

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
 * Throws cli::StatusError unless the plaintext of `container` may be written
 * to `target`: a new name, or, only with `force`, an existing regular file
 * that is not the container itself. The name itself is looked at, never what
 * a link at it names: a symbolic link, a device, a pipe or a folder is
 * refused with or without `force`, whoever runs the command.
 */
void check_output(const std::filesystem::path& container, const std::filesystem::path& target, bool force);

} // namespace cli
