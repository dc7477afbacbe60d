// Whether a file may be overwritten where it lies, whether a file system has
// room for a write, and the wiping of a source that the copy mode replaced.

#include "core/errors.h"
#include "engine/file_protection.h"
#include "engine/overwrite.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace engine {
namespace fs = std::filesystem;

namespace {

// statfs f_type values (linux/magic.h and the file systems' own sources).
constexpr unsigned long EXT_MAGIC = 0xEF53;
constexpr unsigned long XFS_MAGIC = 0x58465342;
constexpr unsigned long TMPFS_MAGIC_VALUE = 0x01021994;

// Pairs a statfs f_type value with the name that refusal messages show for it; name_in looks
// values up in arrays of these.
struct NamedFileSystem
{
    unsigned long magic;
    const char* name;
};

// Each writes changed blocks to new places, so the old ones keep the plaintext.
constexpr NamedFileSystem COPY_ON_WRITE[] = {
    {0x9123683E, "btrfs"},
    {0x2FC12FC1, "ZFS"},
    {0xCA451A4E, "bcachefs"},
    {0xF2F52010, "F2FS"},
    {0x3434, "NILFS"},
};
// refusal_for refuses these by name, but open_source_for_wipe checks only the copy-on-write list,
// so a replaced source on one of these may still be wiped.
constexpr NamedFileSystem NETWORK[] = {
    {0x6969, "NFS"},
    {0xFF534D42, "CIFS"},
    {0xFE534D42, "SMB"},
    {0x517B, "SMB"},
    {0x65735546, "FUSE"},
};

// Linear search returning the first matching entry's name, or nullptr, so the result also serves
// as the found or not-found test in callers' conditions.
template <std::size_t N> const char* name_in(const NamedFileSystem (&list)[N], unsigned long magic)
{
    for (const NamedFileSystem& fs_entry : list) {
        if (fs_entry.magic == magic) {
            return fs_entry.name;
        }
    }
    return nullptr;
}

/// Whether any extent of the open file is shared with another file; nullopt
/// when the file system cannot say.
std::optional<bool> has_shared_extents(int fd)
{
    // FIEMAP is asked for at most 64 extents per call; a file with more extents is walked in
    // batches until one comes back empty or flagged last.
    constexpr std::size_t EXTENTS = 64;
    std::vector<std::uint8_t> buffer(sizeof(fiemap) + EXTENTS * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    std::uint64_t start = 0;
    while (true) {
        // The kernel writes the mapped count and extents back into this same buffer, so the whole
        // request is zeroed and rebuilt before every call.
        std::memset(buffer.data(), 0, buffer.size());
        map->fm_start = start;
        // The length reaches from start to the largest offset, so each call maps the rest of the
        // file.
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = EXTENTS;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            return std::nullopt;
        }
        // Nothing is mapped from start onward, so no further block can be shared.
        if (map->fm_mapped_extents == 0) {
            return false;
        }
        for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {
                return true;
            }
            // The extent flagged last ends the file's mapping; checking it here stops the walk
            // without another ioctl.
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
                return false;
            }
            // After a full batch, the next call resumes where the batch's final extent ends: an
            // extent at 8192 of length 4096 makes the next start 12288.
            start = extent.fe_logical + extent.fe_length;
        }
    }
}

/// Why nobody may be writing the file, or a reason to assume someone may.
/// A read lease is granted only while no process has the file open for
/// writing (this one included), so it is taken and dropped at once.
std::optional<std::string> writer_refusal(const fs::path& path, const struct stat& opened)
{
    // A descriptor of its own, opened read-only; O_NOFOLLOW makes a symlink now standing at the
    // path fail to open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::string("it cannot be opened to check for writers: ") + std::strerror(errno);
    }
    struct stat st
    {
    };
    std::optional<std::string> refusal;
    // Device and inode must match the caller's fstat, so a different file renamed onto the path
    // since then is never the one judged free of writers.
    if (::fstat(fd, &st) != 0 || st.st_dev != opened.st_dev || st.st_ino != opened.st_ino) {
        refusal = "it was replaced while it was checked";
    } else if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    } else if (errno == EAGAIN) {
        // EAGAIN from F_SETLEASE means some process holds the file open for writing.
        refusal = "another program has it open for writing";
    } else {
        // Any other failure, such as a file system without leases or a file the process may not
        // lease, counts as a reason to refuse.
        refusal =
            std::string("whether another program writes it cannot be told (") + std::strerror(errno) + ")";
    }
    ::close(fd);
    return refusal;
}

// Checks run from cheapest to costliest and the first failing one gives the single reason; an
// empty result means every check passed, including the writer check.
std::optional<std::string> refusal_for(int fd, const fs::path& path)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        return std::string("it cannot be inspected: ") + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "it is not a regular file";
    }
    // An empty file is refused outright: there are no bytes to overwrite.
    if (st.st_size == 0) {
        return "it is empty";
    }
    // With more than one link, the other names would see the file change under them.
    if (st.st_nlink > 1) {
        return "it has other names (hard links), which would see the change";
    }
    struct statfs sfs
    {
    };
    if (::fstatfs(fd, &sfs) != 0) {
        return std::string("its file system cannot be inspected: ") + std::strerror(errno);
    }
    const auto magic = static_cast<unsigned long>(sfs.f_type);
    if (const char* name = name_in(COPY_ON_WRITE, magic)) {
        return std::string("its file system (") + name + ") writes changes to new blocks";
    }
    if (const char* name = name_in(NETWORK, magic)) {
        return std::string("it is on a network or user-space file system (") + name + ")";
    }
    // Only the ext, XFS and tmpfs values pass; any other type has no name here, so it is printed
    // in hex.
    if (magic != EXT_MAGIC && magic != XFS_MAGIC && magic != TMPFS_MAGIC_VALUE) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lx", magic);
        return std::string("its file system (") + hex + ") is not known to overwrite in place";
    }
    // Only XFS files are walked for shared extents; an XFS file whose extents cannot be listed is
    // refused rather than assumed unshared.
    if (magic == XFS_MAGIC) {
        const std::optional<bool> shared = has_shared_extents(fd);
        if (!shared) {
            return "whether it shares blocks with another file cannot be told";
        }
        if (*shared) {
            return "it shares blocks with another file (a reflinked copy)";
        }
    }
    // Reached only when every file-system check has passed; the fstat result lets writer_refusal
    // confirm the path still names this file.
    return writer_refusal(path, st);
}

} // namespace

// The catch turns a thrown exception, such as a failed string allocation, into the returned
// reason, keeping the function noexcept.
std::optional<std::string> overwrite_refusal(const fs::path& path) noexcept
{
    try {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            return std::string("it cannot be opened: ") + std::strerror(errno);
        }
        std::optional<std::string> refusal = refusal_for(fd, path);
        ::close(fd);
        return refusal;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

namespace detail {

std::optional<std::string> overwrite_refusal_of_open(int fd, const fs::path& path)
{
    return refusal_for(fd, path);
}

// LOCK_NB means the lock never waits; only EINTR is retried, so a lock held elsewhere fails at
// once.
void lock_for_run(int fd, const fs::path& path)
{
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return;
    }
    // EWOULDBLOCK means another descriptor holds the lock; the distinct FileBusyError type lets
    // callers tell this apart from other lock failures.
    if (errno == EWOULDBLOCK) {
        throw FileBusyError(path.filename().string() +
                            " is being encrypted by another run; try again when that run has ended");
    }
    throw core::Error("Cannot lock " + path.filename().string() + ": " + std::strerror(errno));
}

// Looser than refusal_for: empty files and network or unknown file systems pass, while XFS sharing
// that cannot be told counts as shared.
int open_source_for_wipe(const fs::path& source) noexcept
{
    const int probe = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (probe < 0) {
        return -1;
    }
    struct stat st
    {
    };
    struct statfs sfs
    {
    };
    const bool wipeable =
        ::fstat(probe, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && ::fstatfs(probe, &sfs) == 0 &&
        !name_in(COPY_ON_WRITE, static_cast<unsigned long>(sfs.f_type)) &&
        !(static_cast<unsigned long>(sfs.f_type) == XFS_MAGIC && has_shared_extents(probe).value_or(true)) &&
        !writer_refusal(source, st);
    ::close(probe);
    if (!wipeable) {
        return -1;
    }
    // Opened for writing only after the probe passed; the caller owns the descriptor, and a failed
    // open returns -1 here too.
    return ::open(source.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

void wipe_replaced_source(int fd, std::uint64_t size) noexcept
{
    struct stat st
    {
    };
    // Still named somewhere (the rename did not replace it, or a link
    // appeared): it is someone's file, not leftover plaintext.
    if (::fstat(fd, &st) != 0 || st.st_nlink != 0 || static_cast<std::uint64_t>(st.st_size) != size) {
        // A size that differs from the replaced source's means the file is no longer the one
        // replaced, so it is left alone.
        return;
    }
    (void)overwrite_with_noise(fd, size);
}

void require_free_space(const fs::path& folder, std::uint64_t needed, std::string_view what)
{
    struct statvfs st
    {
    };
    // A failed statvfs does not refuse: the write itself will report the failure.
    if (::statvfs(folder.c_str(), &st) != 0) {
        return; // the write itself reports what is wrong
    }
    // f_bavail counts the blocks free to unprivileged users; multiplied by f_frsize it gives
    // bytes, so 1000 blocks of 4096 bytes make 4096000.
    if (static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize >= needed) {
        return;
    }
    throw_no_space(folder, needed, what);
}

void throw_no_space(const fs::path& folder, std::uint64_t needed, std::string_view what)
{
    struct statvfs st
    {
    };
    // Free space shows as 0 when statvfs fails, so the message still has a number.
    const std::uint64_t free_bytes =
        ::statvfs(folder.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize : 0;
    // Rounds up to whole MiB: 1 byte shows as 1 MiB, and 1048577 bytes as 2.
    const auto mib = [](std::uint64_t bytes) { return std::to_string((bytes + 1048575) / 1048576); };
    throw core::Error("Not enough free space " + std::string(what) + ": it needs " + mib(needed) +
                      " MiB and " + mib(free_bytes) + " MiB are free on " + folder.string());
}

} // namespace detail

} // namespace engine
