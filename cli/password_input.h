#pragma once

#include "core/secure_memory.h"

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>

namespace cli {

/// Where a command takes a password from; never a command-line argument.
struct PasswordSource
{
    std::string file;
    bool from_stdin = false;
};

/// Declares -f/--password-file FILE and --password-stdin (one or the other)
/// on `command`; `what` names the password in their help ("file password").
void add_password_options(CLI::App& command, PasswordSource& source, const std::string& what);

/// Whether a new password is asked a second time when it is typed.
enum class Confirm {
    No,
    OnTerminal,
};

/**
 * Reads a password: the first line of the file (at most 1 MiB), the first
 * line of standard input, or else, when standard input is a terminal,
 * `prompt` on standard error and a line read without echo, asked twice with
 * Confirm::OnTerminal. Throws UsageError without a terminal to prompt on, and
 * core::Error when the two typed entries differ.
 */
core::SecureBytes read_password(const PasswordSource& source, std::string_view prompt, Confirm confirm);

/// Shows `prompt` on standard error and reads one line from the terminal on
/// standard input without echo. Throws UsageError when standard input is not a terminal.
core::SecureBytes read_hidden_line(std::string_view prompt);

} // namespace cli
