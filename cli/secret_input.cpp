/*
 * Reads secrets from a descriptor or a file with a cap on their size, keeping them in
 * core::SecureBytes. FileDescriptor and BufferWipe are scope guards: one closes the descriptor and
 * the other cleanses a stack buffer on every exit, exceptions included. read_retrying repeats any
 * read that a signal interrupts. Each failure becomes a StatusError with the input/output status
 * and the errno text or the limit.
 */
#include "cli/secret_input.h"

#include "cli/exit_status.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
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

// Wipes a stack buffer on every way out, the exceptions included.
class BufferWipe
{
public:
    BufferWipe(void* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {}
    BufferWipe(const BufferWipe&) = delete;
    BufferWipe& operator=(const BufferWipe&) = delete;
    ~BufferWipe() { core::detail::cleanse(m_data, m_size); }

private:
    void* m_data;
    std::size_t m_size;
};

[[noreturn]] void fail(const std::string& what, int error)
{
    throw StatusError(ExitStatus::InputOutput, what + ": " + std::strerror(error));
}

[[noreturn]] void too_long(const std::string& what, std::size_t limit)
{
    throw StatusError(ExitStatus::InputOutput,
                      what + ": no line end within the first " + std::to_string(limit / 1024) + " KiB");
}

ssize_t read_retrying(int fd, void* buffer, std::size_t size)
{
    ssize_t n = 0;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

void strip_carriage_return(core::SecureBytes& line)
{
    // At most one carriage return is dropped, so a line ended by CRLF gives the same password as
    // one ended by LF.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
}

} // namespace

core::SecureBytes read_secret_line_from(int fd, std::size_t limit)
{
    core::SecureBytes line;
    std::uint8_t byte = 0;
    // This single byte has held each character of the password in turn, so it is wiped as well.
    BufferWipe wipe(&byte, sizeof byte);
    while (true) {
        const ssize_t n = read_retrying(fd, &byte, 1);
        if (n < 0) {
            fail("cannot read the password", errno);
        }
        if (n == 0 || byte == '\n') {
            break;
        }
        // The check comes before the push, so a line may hold exactly limit bytes, and only a
        // further byte before the newline throws.
        if (line.size() == limit) {
            too_long("the password input", limit);
        }
        line.push_back(byte);
    }
    strip_carriage_return(line);
    return line;
}

core::SecureBytes read_secret_file(const std::filesystem::path& path, std::size_t limit)
{
    const std::string what = "cannot read the password file " + path.string();
    // O_NONBLOCK keeps a FIFO without a writer from hanging the open; the
    // reads below are made blocking again.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        fail(what, errno);
    }
    // If F_GETFL fails, the flags are left as they are.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    core::SecureBytes line;
    std::uint8_t block[4096];
    BufferWipe wipe(block, sizeof block);
    while (true) {
        const ssize_t n = read_retrying(fd.get(), block, sizeof block);
        if (n < 0) {
            fail(what, errno);
        }
        if (n == 0) {
            break;
        }
        // Only the bytes before the first newline are kept. The rest of the block is dropped and
        // wiped with it.
        const auto* end =
            static_cast<const std::uint8_t*>(std::memchr(block, '\n', static_cast<std::size_t>(n)));
        const std::size_t take =
            end != nullptr ? static_cast<std::size_t>(end - block) : static_cast<std::size_t>(n);
        // The sum is checked before inserting. With the 1 MiB default, a line of exactly 1 MiB
        // passes, and one more byte in the same read throws.
        if (line.size() + take > limit) {
            too_long(what, limit);
        }
        line.insert(line.end(), block, block + take);
        if (end != nullptr) {
            break;
        }
    }
    strip_carriage_return(line);
    return line;
}

core::SecureBytes read_secret_stream(int fd, std::size_t limit)
{
    core::SecureBytes data;
    std::uint8_t block[4096];
    BufferWipe wipe(block, sizeof block);
    while (true) {
        const ssize_t n = read_retrying(fd, block, sizeof block);
        if (n < 0) {
            fail("cannot read standard input", errno);
        }
        if (n == 0) {
            break;
        }
        // Unlike the line readers, this keeps the whole stream, newlines and carriage returns
        // included.
        if (data.size() + static_cast<std::size_t>(n) > limit) {
            throw StatusError(ExitStatus::InputOutput,
                              "standard input holds more than " + std::to_string(limit / 1024) + " KiB");
        }
        data.insert(data.end(), block, block + n);
    }
    return data;
}

} // namespace cli
