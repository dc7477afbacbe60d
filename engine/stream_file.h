#pragma once

// Unbuffered file access for the chunk streams: large reads and writes go
// straight to the kernel, and durability points (fsync of a file and of its
// folder) are explicit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace engine::detail {

/// Size, times and identity of a file, as recorded in a job to notice a
/// source that changed under an encryption.
struct FileStamp
{
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    /// Change time: set by the kernel on every write, and no user can set it
    /// back, unlike the modification time.
    std::int64_t ctime_ns = 0;
    /// Device and inode: a file replaced by a rename is another file.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    /// Permission bits and the set-ID and sticky bits (the low twelve bits of the mode).
    std::uint32_t mode = 0;

    bool same_content_as(const FileStamp& other) const noexcept
    {
        return size == other.size && mtime_ns == other.mtime_ns;
    }
    /// Same file, not written since: size, both times, device and inode agree.
    bool same_file_unchanged(const FileStamp& other) const noexcept
    {
        return same_content_as(other) && ctime_ns == other.ctime_ns && device == other.device &&
               inode == other.inode;
    }
    bool same_identity(const FileStamp& other) const noexcept
    {
        return device == other.device && inode == other.inode;
    }
};

/// An open file descriptor that closes itself. Every failure throws
/// core::Error naming the operation and the system's reason.
class StreamFile
{
public:
    enum class Mode {
        /// Existing regular file, read only. Opened without blocking, so a
        /// FIFO or a device in its place is refused instead of hanging.
        Read,
        /// A new file, write only, mode 600: fails when anything (a file, a
        /// symbolic link) already has the name, so nothing is followed or truncated.
        Create,
        /// Existing regular file that is not a symbolic link, read and write,
        /// no truncation.
        Update,
    };

    StreamFile() = default;
    StreamFile(const std::filesystem::path& path, Mode mode);
    StreamFile(StreamFile&& other) noexcept;
    StreamFile& operator=(StreamFile&& other) noexcept;
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;
    ~StreamFile();

    bool is_open() const noexcept { return m_fd >= 0; }
    int fd() const noexcept { return m_fd; }

    /// Reads until `out` is full or the file ends; returns the bytes read.
    std::size_t read_up_to(std::span<std::uint8_t> out);
    /// As read_up_to at an absolute offset, without moving the position; safe
    /// to call from several threads at once.
    std::size_t pread_up_to(std::span<std::uint8_t> out, std::uint64_t offset) const;
    /// Writes everything at the current position.
    void write_all(std::span<const std::uint8_t> data);
    /// Writes everything at an absolute offset, without moving the position;
    /// safe to call from several threads at once.
    void pwrite_all(std::span<const std::uint8_t> data, std::uint64_t offset) const;
    void seek(std::uint64_t offset);
    void truncate(std::uint64_t size);
    /// Forces the file's data to the storage device.
    void sync();
    /// As sync, for the data and the size only (fdatasync): enough to make
    /// written bytes durable, without flushing times.
    void sync_data();
    FileStamp stamp() const;
    /// Closes, reporting a failure of the close itself (delayed write errors).
    void close();

private:
    int m_fd = -1;
    std::filesystem::path m_path;
};

/// The stamp of the file a path names now (links followed).
FileStamp stamp_of(const std::filesystem::path& path);
/// The stamp of the path itself when it is a regular file (a symbolic link is
/// not followed); nothing for anything else or a missing path.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) noexcept;

/// Copies the rest of the open file `in` into the open file `out` at its
/// position, forces `out` to the storage device and closes it.
void copy_rest_and_close(StreamFile& in, StreamFile& out);

/// Forces a folder's entries (a rename or a new file in it) to the storage
/// device. Best effort: file systems that refuse it are ignored.
void sync_directory(const std::filesystem::path& folder) noexcept;

} // namespace engine::detail
