#pragma once

// Reading a secret from a file or a stream without letting the source decide
// how much memory the program spends or how long it waits.

#include "core/secure_memory.h"

#include <cstddef>
#include <filesystem>

namespace cli {

/// The longest secret line read: a password file that holds no line end
/// within this many bytes is a mistake (or /dev/zero), not a password.
inline constexpr std::size_t SECRET_LINE_LIMIT = 1024 * 1024;

/**
 * Reads the first line of `fd` into wiped storage, one byte at a time so that
 * nothing past the line is taken from an input shared with others. The line
 * end (and a carriage return before it) is dropped; end of input ends the
 * line. Throws cli::StatusError (input/output) when a read fails, and when
 * `limit` bytes pass without a line end.
 */
core::SecureBytes read_secret_line_from(int fd, std::size_t limit = SECRET_LINE_LIMIT);

/**
 * The first line of the file at `path`, read in blocks and never more than
 * `limit` bytes of it. Throws cli::StatusError (input/output) naming the
 * path and the reason when it cannot be opened or read, is a folder, or holds
 * no line end within `limit` bytes.
 */
core::SecureBytes read_secret_file(const std::filesystem::path& path, std::size_t limit = SECRET_LINE_LIMIT);

/// Every byte of `fd` up to `limit` into wiped storage; throws as above beyond it.
core::SecureBytes read_secret_stream(int fd, std::size_t limit = SECRET_LINE_LIMIT);

} // namespace cli
