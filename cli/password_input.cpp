/*
 * Collects a password from a file, from standard input, or from a terminal prompt with echo off,
 * tried in that order. add_password_options fills a PasswordSource through the command-line
 * parser, and read_password then reads from the source it names. On a terminal, read_hidden_line
 * keeps echo off through EchoOff only while the line is read. When asked to confirm, the prompt is
 * shown twice and the two entries must match before the first is returned.
 */
#include "cli/password_input.h"

#include "cli/exit_status.h"
#include "cli/secret_input.h"

#include <openssl/crypto.h>

#include <cctype>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {

// Restores the terminal's echo on every way out, including an exception.
class EchoOff
{
public:
    explicit EchoOff(int fd)
        : m_fd(fd)
    {
        // When the descriptor is not a terminal or its settings cannot be read, m_active stays
        // false and the destructor restores nothing.
        if (::tcgetattr(fd, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH discards input typed before the change, so keystrokes made before the
            // prompt do not become part of the password.
            m_active = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff()
    {
        if (m_active) {
            ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
        }
    }

private:
    int m_fd;
    termios m_saved{};
    bool m_active = false;
};

bool same(const core::SecureBytes& a, const core::SecureBytes& b)
{
    // The lengths are compared first because CRYPTO_memcmp needs equal sizes, and its run time
    // does not depend on where the bytes differ.
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

} // namespace

void add_password_options(CLI::App& command, PasswordSource& source, const std::string& what)
{
    CLI::Option* file =
        command.add_option("-f,--password-file", source.file, "Read the " + what + " from FILE's first line");
    file->type_name("FILE");
    CLI::Option* in =
        command.add_flag("--password-stdin", source.from_stdin, "Read the " + what + " from stdin");
    file->excludes(in);
}

core::SecureBytes read_password(const PasswordSource& source, std::string_view prompt, Confirm confirm)
{
    if (!source.file.empty()) {
        return read_secret_file(source.file);
    }
    if (source.from_stdin) {
        return read_secret_line_from(STDIN_FILENO);
    }
    if (::isatty(STDIN_FILENO) == 0) {
        throw UsageError("no password given: use -f/--password-file FILE or --password-stdin "
                         "(passwords are never taken as arguments)");
    }
    core::SecureBytes first = read_hidden_line(prompt);
    if (confirm == Confirm::OnTerminal) {
        std::string repeat(prompt);
        // Only the first character is lowered, so a prompt "Password: " becomes "Repeat the
        // password: ".
        repeat[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(repeat[0])));
        const core::SecureBytes again = read_hidden_line("Repeat the " + repeat);
        if (!same(first, again)) {
            throw core::Error("the two passwords differ; nothing was changed");
        }
    }
    return first;
}

core::SecureBytes read_hidden_line(std::string_view prompt)
{
    if (::isatty(STDIN_FILENO) == 0) {
        throw UsageError("standard input is not a terminal to prompt on");
    }
    std::cerr << prompt << std::flush;
    core::SecureBytes line;
    {
        EchoOff quiet(STDIN_FILENO);
        line = read_secret_line_from(STDIN_FILENO);
    }
    // The typed Enter was not echoed, so this line break moves later output off the prompt line.
    std::cerr << "\n";
    return line;
}

} // namespace cli
