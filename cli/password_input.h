#pragma once

#include "cli/command.h"
#include "core/secure_memory.h"

#include <string_view>

namespace cli {

/// Reads a password for a command, never from a command-line argument:
/// - `file_option FILE`: the first line of FILE;
/// - `stdin_flag`: the first line of standard input;
/// - otherwise, when standard input is a terminal: `prompt` on standard error and
///   a line read without echo.
/// A trailing newline (and a carriage return before it) is stripped. The two
/// options are taken out of `args`. Throws UsageError when both are given, when
/// the file cannot be read, or when there is no terminal to prompt on.
core::SecureBytes read_password(ArgList& args,
                                std::string_view file_option,
                                std::string_view stdin_flag,
                                std::string_view prompt);

/// Shows `prompt` on standard error and reads one line from the terminal on
/// standard input without echo. Throws UsageError when standard input is not a terminal.
core::SecureBytes read_hidden_line(std::string_view prompt);

/// Reads every byte of standard input into wiped storage (for secret values).
core::SecureBytes read_all_stdin();

} // namespace cli
