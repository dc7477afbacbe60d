/*
 * Wraps a POSIX descriptor so that each read, write, seek, truncate, sync and stat either
 * completes or throws core::Error through fail. read_up_to and pread_up_to share read_until_full,
 * which loops over short reads and EINTR, and the write methods loop the same way. FileStamp
 * values come from fstat, stat or lstat through from_stat. The constructor picks its open flags by
 * mode and refuses anything that is not a regular file.
 */
#include "engine/stream_file.h"

#include "core/errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace engine::detail {
namespace fs = std::filesystem;

namespace {

// The message holds the action, the file name only (not the full path) and strerror's text for the
// saved error number.
[[noreturn]] void fail(std::string_view what, const fs::path& path, int error)
{
    throw core::Error(std::string(what) + " " + path.filename().string() + ": " + std::strerror(error));
}

// Reads until `out` is full or the file ends; `read_some(buffer, length, done)`
// is one read(2)-like call for the bytes after the first `done`. Interrupted
// calls are retried; any other failure throws.
template <typename ReadSome>
std::size_t read_until_full(std::span<std::uint8_t> out, const fs::path& path, ReadSome&& read_some)
{
    std::size_t done = 0;
    while (done < out.size()) {
        // The lambda gets `done` so a positional read can add it to its offset; a plain read
        // ignores it, since the position has already moved.
        const ssize_t n = read_some(out.data() + done, out.size() - done, done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Cannot read", path, errno);
        }
        // Zero means end of file: the short count is returned, not an error.
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

FileStamp from_stat(const struct stat& st)
{
    FileStamp s;
    s.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds are folded into one count; for example, 2 s and 500 ns give
    // 2000000500.
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    s.links = static_cast<std::uint64_t>(st.st_nlink);
    // 07777 keeps the permission, set-ID and sticky bits and drops the file type.
    s.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    return s;
}

} // namespace

StreamFile::StreamFile(const fs::path& path, Mode mode)
    : m_path(path)
{
    int flags = O_CLOEXEC;
    switch (mode) {
    case Mode::Read:
        flags |= O_RDONLY | O_NONBLOCK;
        break;
    case Mode::Create:
        flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
    case Mode::Update:
        flags |= O_RDWR | O_NOFOLLOW | O_NONBLOCK;
        break;
    }
    do {
        // The 0600 mode is used only when O_CREAT creates the file; the loop retries an open
        // interrupted by a signal.
        m_fd = ::open(path.c_str(), flags, 0600);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) {
        const int error = errno;
        if (mode == Mode::Create && error == EEXIST) {
            throw core::Error(path.filename().string() +
                              " already exists; it was not made by this run and is left alone");
        }
        // With O_NOFOLLOW, a final symbolic link makes open fail with ELOOP, which is reported as
        // a refusal rather than as a system error.
        if (mode == Mode::Update && error == ELOOP) {
            throw core::Error(path.filename().string() + " is a symbolic link; it is left alone");
        }
        fail("Cannot open", path, error);
    }
    struct stat st
    {
    };
    if (::fstat(m_fd, &st) != 0) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        fail("Cannot inspect", path, error);
    }
    // A constructor that throws runs no destructor, so each refusal after the open closes the
    // descriptor itself.
    if (!S_ISREG(st.st_mode)) {
        ::close(m_fd);
        m_fd = -1;
        throw core::Error(path.filename().string() + " is not a regular file");
    }
    // Regular files never block; the flag only kept a FIFO from hanging the open.
    if ((flags & O_NONBLOCK) != 0) {
        (void)::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    }
}

StreamFile::StreamFile(StreamFile&& other) noexcept
    : m_fd(other.m_fd)
    , m_path(std::move(other.m_path))
{
    // The moved-from object keeps -1, so only one destructor closes the descriptor.
    other.m_fd = -1;
}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

StreamFile::~StreamFile()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::size_t StreamFile::read_up_to(std::span<std::uint8_t> out)
{
    return read_until_full(out, m_path, [this](std::uint8_t* buffer, std::size_t length, std::size_t) {
        return ::read(m_fd, buffer, length);
    });
}

std::size_t StreamFile::pread_up_to(std::span<std::uint8_t> out, std::uint64_t offset) const
{
    return read_until_full(
        out, m_path, [this, offset](std::uint8_t* buffer, std::size_t length, std::size_t done) {
            // The offset advances by `done`, since pread leaves the file position alone.
            return ::pread(m_fd, buffer, length, static_cast<off_t>(offset + done));
        });
}

void StreamFile::write_all(std::span<const std::uint8_t> data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(m_fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Cannot write", m_path, errno);
        }
        // A short write is continued from where it stopped.
        done += static_cast<std::size_t>(n);
    }
}

void StreamFile::pwrite_all(std::span<const std::uint8_t> data, std::uint64_t offset) const
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(m_fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Cannot write", m_path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

void StreamFile::seek(std::uint64_t offset)
{
    if (::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        fail("Cannot seek in", m_path, errno);
    }
}

void StreamFile::truncate(std::uint64_t size)
{
    if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0) {
        fail("Cannot shorten", m_path, errno);
    }
}

void StreamFile::sync()
{
    // EINVAL and EROFS, which a descriptor that does not support syncing gives, are taken as
    // nothing to flush rather than as failures.
    if (::fsync(m_fd) != 0 && errno != EINVAL && errno != EROFS) {
        fail("Cannot flush", m_path, errno);
    }
}

void StreamFile::sync_data()
{
    if (::fdatasync(m_fd) != 0 && errno != EINVAL && errno != EROFS) {
        fail("Cannot flush", m_path, errno);
    }
}

FileStamp StreamFile::stamp() const
{
    struct stat st
    {
    };
    if (::fstat(m_fd, &st) != 0) {
        fail("Cannot inspect", m_path, errno);
    }
    return from_stat(st);
}

void StreamFile::close()
{
    if (m_fd < 0) {
        return;
    }
    const int fd = m_fd;
    // Cleared before the call, so neither a second close nor the destructor touches the number
    // again, even when the close fails.
    m_fd = -1;
    // EINTR is not reported; the descriptor is treated as closed.
    if (::close(fd) != 0 && errno != EINTR) {
        fail("Cannot close", m_path, errno);
    }
}

FileStamp stamp_of(const fs::path& path)
{
    struct stat st
    {
    };
    // stat follows symbolic links, so the stamp is of the target.
    if (::stat(path.c_str(), &st) != 0) {
        fail("Cannot inspect", path, errno);
    }
    return from_stat(st);
}

std::optional<FileStamp> regular_file_stamp(const fs::path& path) noexcept
{
    struct stat st
    {
    };
    // lstat reports a link itself, so a symbolic link yields nothing, even one that points to a
    // regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return from_stat(st);
}

void sync_directory(const fs::path& folder) noexcept
{
    // An empty path means the current folder; a failed open or fsync is ignored.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

void copy_rest_and_close(StreamFile& in, StreamFile& out)
{
    // 1 << 20 gives a 1048576-byte buffer; copying starts at `in`'s current position.
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        const std::size_t got = in.read_up_to(buffer);
        // A return of 0 means `in` is exhausted.
        if (got == 0) {
            break;
        }
        out.write_all({buffer.data(), got});
    }
    out.sync();
    out.close();
}

} // namespace engine::detail
