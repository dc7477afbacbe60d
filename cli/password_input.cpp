#include "cli/password_input.h"

#include "engine/operator_prompts.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

// Restores the terminal's echo on every way out, including an exception.
class EchoOff
{
public:
    explicit EchoOff(int fd)
        : m_fd(fd)
    {
        if (::tcgetattr(fd, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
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

} // namespace

core::SecureBytes read_password(ArgList& args,
                                std::string_view file_option,
                                std::string_view stdin_flag,
                                std::string_view prompt)
{
    const std::optional<std::string> file = args.option(file_option);
    const bool from_stdin = !stdin_flag.empty() && args.flag(stdin_flag);
    if (file && from_stdin) {
        throw UsageError("give either " + std::string(file_option) + " or " + std::string(stdin_flag) +
                         ", not both");
    }
    if (file) {
        FileDescriptor fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            throw UsageError("cannot read the password file " + *file);
        }
        return engine::read_secret_line(fd.get());
    }
    if (from_stdin) {
        return engine::read_secret_line(STDIN_FILENO);
    }
    if (::isatty(STDIN_FILENO) == 0) {
        throw UsageError("no password given: use " + std::string(file_option) + " FILE or " +
                         std::string(stdin_flag) + " (passwords are never taken as arguments)");
    }
    return read_hidden_line(prompt);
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
        line = engine::read_secret_line(STDIN_FILENO);
    }
    std::cerr << "\n";
    return line;
}

core::SecureBytes read_all_stdin()
{
    core::SecureBytes data;
    std::uint8_t chunk[4096];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        data.insert(data.end(), chunk, chunk + n);
    }
    core::detail::cleanse(chunk, sizeof chunk);
    return data;
}

} // namespace cli
