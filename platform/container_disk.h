#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// What the system says about one disk image.
struct ContainerDiskState
{
    bool attached = false;
    /// The loop device backed by the image ("/dev/loop3"), empty when not attached.
    std::string device;
    /// Where the image's file system is mounted: the whole disk, its first mounted
    /// partition, or a FUSE mount whose source names the image.
    std::optional<std::filesystem::path> mount_point;
    /// The mounted file system's source ("/dev/loop3p1", or the image for FUSE).
    std::string mount_source;
};

/// The disk image that can hold the vault. Every operation is best effort and
/// reports failure by its result; none of them throws for an expected failure.
class ContainerDisk
{
public:
    virtual ~ContainerDisk() = default;
    /// Whether the image is attached and where it is mounted; cheap, no child process.
    [[nodiscard]] virtual ContainerDiskState probe(const std::filesystem::path& image) const = 0;
    /// Creates the image file of `size_gb` gigabytes with an empty file system
    /// owned by the current user. Refuses to overwrite an existing file.
    [[nodiscard]] virtual bool prepare(const std::filesystem::path& image, int size_gb) = 0;
    /// Attaches and mounts the image; the mount point, or nullopt.
    [[nodiscard]] virtual std::optional<std::filesystem::path> attach(const std::filesystem::path& image) = 0;
    /// Unmounts and detaches the image; true when it is no longer attached.
    [[nodiscard]] virtual bool detach(const std::filesystem::path& image) = 0;
};

/// Linux: an ext4 file system in a plain file, attached without root through
/// udisks2 (`udisksctl`), or through `fuse2fs` where udisks is absent. Child
/// processes get argument lists; no shell is involved.
class LinuxContainerDisk : public ContainerDisk
{
public:
    /// `system_root` prefixes "/sys" and "/proc" (tests feed fixture trees);
    /// `fuse_mount_dir` is where the `fuse2fs` fallback mounts the image.
    explicit LinuxContainerDisk(std::filesystem::path system_root = "/",
                                std::filesystem::path fuse_mount_dir = {});

    ContainerDiskState probe(const std::filesystem::path& image) const override;
    bool prepare(const std::filesystem::path& image, int size_gb) override;
    std::optional<std::filesystem::path> attach(const std::filesystem::path& image) override;
    bool detach(const std::filesystem::path& image) override;

private:
    std::filesystem::path m_root;
    std::filesystem::path m_fuse_mount_dir;
};

/// Reads the loop devices under `<root>/sys/block` and `<root>/proc/self/mountinfo`.
ContainerDiskState probe_container_disk(const std::filesystem::path& image,
                                        const std::filesystem::path& root = "/");

/// Undoes the octal escapes ("\040" for a space) of a mountinfo field.
std::string unescape_mountinfo_field(std::string_view field);

/// One finished child process.
struct ToolResult
{
    int exit_code = -1;
    std::string output;
};

/// Runs `argv` (argv[0] looked up on PATH, then in the system folders) without a
/// shell, with standard output captured; the child is killed after `timeout`.
/// nullopt when it cannot start or runs out of time.
[[nodiscard]] std::optional<ToolResult> run_tool(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds timeout);

} // namespace platform
