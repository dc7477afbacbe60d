#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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

/// How the Linux disk is attached and mounted.
enum class LinuxAttachMethod {
    /// udisks2 where `udisksctl` is installed, else `fuse2fs`.
    automatic,
    udisks,
    fuse2fs,
    /// `losetup` and `mount`, which need root: for machines that run as root without udisks.
    root_loop,
};

/// Linux: an ext4 file system in a plain file, attached without root through
/// udisks2 (`udisksctl`), or through `fuse2fs` where udisks is absent. Child
/// processes get argument lists; no shell is involved.
class LinuxContainerDisk : public ContainerDisk
{
public:
    /// `system_root` prefixes "/sys" and "/proc" (tests feed fixture trees);
    /// `mount_dir` is where `fuse2fs` and `root_loop` mount the image.
    explicit LinuxContainerDisk(std::filesystem::path system_root = "/",
                                std::filesystem::path mount_dir = {},
                                LinuxAttachMethod method = LinuxAttachMethod::automatic);

    ContainerDiskState probe(const std::filesystem::path& image) const override;
    bool prepare(const std::filesystem::path& image, int size_gb) override;
    std::optional<std::filesystem::path> attach(const std::filesystem::path& image) override;
    bool detach(const std::filesystem::path& image) override;

private:
    std::optional<std::filesystem::path> attach_udisks(const std::filesystem::path& image,
                                                       ContainerDiskState state);
    std::optional<std::filesystem::path> attach_fuse(const std::filesystem::path& image,
                                                     const ContainerDiskState& state);
    std::optional<std::filesystem::path> attach_root_loop(const std::filesystem::path& image,
                                                          ContainerDiskState state);
    LinuxAttachMethod effective_method() const;

    std::filesystem::path m_root;
    std::filesystem::path m_mount_dir;
    LinuxAttachMethod m_method;
};

/**
 * Windows: a VHD or VHDX image handled by three elevated PowerShell scripts in
 * `installer_dir` ("prepare-tarnwick-vhd.ps1", "mount-tarnwick-vhd.ps1",
 * "unmount-tarnwick-vhd.ps1"). `probe` asks the storage cmdlets; `prepare`,
 * `attach` and `detach` only start their script and return before it ends, so
 * callers learn the outcome from a later `probe` (`attach` gives nullopt,
 * `prepare` and `detach` true when the script was started).
 */
class WindowsContainerDisk : public ContainerDisk
{
public:
    explicit WindowsContainerDisk(std::filesystem::path installer_dir);

    ContainerDiskState probe(const std::filesystem::path& image) const override;
    bool prepare(const std::filesystem::path& image, int size_gb) override;
    std::optional<std::filesystem::path> attach(const std::filesystem::path& image) override;
    bool detach(const std::filesystem::path& image) override;

    /// The size handed to the scripts (they read it even when detaching).
    void set_size_gb(int size_gb) { m_size_gb = size_gb; }

private:
    bool start_script(std::string_view script, const std::filesystem::path& image, int size_gb) const;

    std::filesystem::path m_installer_dir;
    int m_size_gb = 8;
};

/// A child process: its arguments and the variables added to its environment.
/// Outside text travels in the variables, never in the command text.
struct ToolCommand
{
    std::vector<std::string> argv;
    std::vector<std::string> environment;
};

/// The attachment query: prints "1" and the drive ("1 E:"), "1" alone when the
/// image is attached without a lettered volume, "0" otherwise.
ToolCommand windows_disk_query_command(const std::filesystem::path& image);

/// The hidden start of an elevated PowerShell running `script` with `VhdPath`
/// and `SizeGb`; `image` empty runs the script without parameters.
ToolCommand
windows_script_command(const std::filesystem::path& script, const std::filesystem::path& image, int size_gb);

/// Reads the query's output; nothing attached unless the exit code is 0.
ContainerDiskState parse_windows_disk_query(int exit_code, std::string_view output);

/// Whether `image` names a disk image this system can use: ".vhd" or ".vhdx" in
/// any letter case, and on Linux also ".img".
bool is_container_image_path(const std::filesystem::path& image);

/// The process-wide disk layer: Windows or Linux as built. On Linux
/// TARNWICK_CONTAINER_SYSTEM_ROOT, when set, replaces "/" as the root under
/// which "/sys" and "/proc" are read; `fuse2fs` mounts in the data folder's
/// "container_mount".
ContainerDisk& container_disk();
/// Replaces the process-wide layer (nullptr restores the default).
void set_container_disk_for_testing(std::unique_ptr<ContainerDisk> disk);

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
/// nullopt when it cannot start or runs out of time. `environment` entries
/// ("NAME=value") are added to the child's environment.
[[nodiscard]] std::optional<ToolResult> run_tool(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds timeout,
                                                 const std::vector<std::string>& environment = {});

} // namespace platform
