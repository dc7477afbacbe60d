/*
 * Finds, attaches and detaches a file-system image used as a container disk. On Linux it reads
 * state from sysfs loop entries and from the process's mountinfo under a configurable root, and it
 * makes changes by running external tools through run_tool, which starts a program with its
 * standard output captured, a deadline and an optional environment overlay. After running a tool,
 * every attach path probes again, so the mount point it returns is the one the system reports. On
 * Windows, fixed PowerShell commands receive paths only through environment variables, and attach
 * only starts a script. container_disk() creates a single shared instance on first use, under a
 * mutex, and tests can replace it.
 */
#include "platform/container_disk.h"

#include "core/environment.h"
#include "store/db.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {
namespace fs = std::filesystem;

// The limit for each Linux tool run through run_ok and for losetup; at the limit the child is
// killed and the call counts as a failure.
constexpr auto TOOL_TIMEOUT = std::chrono::seconds(60);

bool is_digits(std::string_view text)
{
    // Empty text is rejected, so "loop" alone, or a trailing "p" with nothing after it, does not
    // match.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

/// "/dev/loop3" or "/dev/loop3p<digits>" for the device "loop3".
bool names_device_or_partition(std::string_view source, std::string_view device)
{
    // Example for device "loop3": "/dev/loop3" and "/dev/loop3p1" match; "/dev/loop31" fails
    // because the rest, "1", does not start with 'p'; "/dev/loop3p" fails because the empty text
    // after 'p' is not digits.
    constexpr std::string_view DEV = "/dev/";
    if (!source.starts_with(DEV)) {
        return false;
    }
    source.remove_prefix(DEV.size());
    if (!source.starts_with(device)) {
        return false;
    }
    source.remove_prefix(device.size());
    return source.empty() || (source.front() == 'p' && is_digits(source.substr(1)));
}

std::string read_first_line(const fs::path& path)
{
    // A missing or unreadable file gives an empty line, which never equals the non-empty absolute
    // path being searched for.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

/// The loop device backed by `image` ("loop3"), or empty. A backing file the
/// kernel marks deleted is another file than the one now at that path.
std::string find_loop_device(const fs::path& image, const fs::path& root)
{
    std::error_code ec;
    // The error_code form means a missing sys/block just yields "no loop device" instead of
    // throwing.
    fs::directory_iterator it(root / "sys/block", ec);
    if (ec) {
        return {};
    }
    const std::string wanted = image.string();
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // Only names of "loop" followed by digits are considered; other block devices are skipped.
        if (!name.starts_with("loop") || !is_digits(std::string_view(name).substr(4))) {
            continue;
        }
        const std::string backing = read_first_line(entry.path() / "loop" / "backing_file");
        // An image whose own name ends in " (deleted)" is reported with the suffix
        // twice once deleted, so the exact comparison stays unambiguous.
        if (backing == wanted) {
            return name;
        }
    }
    return {};
}

// `root` is the mounted subtree inside its file system; probe_container_disk accepts only "/", so
// a bind mount of a subfolder is not taken for the image's own mount.
struct MountEntry
{
    std::string root;
    fs::path mount_point;
    std::string fs_type;
    std::string source;
};

// mountinfo escapes blanks inside fields (as \040), so splitting on whitespace is enough, and the
// fields are unescaped afterwards. Optional fields begin at index 6, so the search for "-" starts
// there. Example: "36 35 98:0 /a /mnt rw shared:1 - ext4 /dev/loop3 rw" puts the dash at 7, the
// type at 8 and the source at 9. A line with fewer than six fields, or without two fields after
// the dash, gives nullopt.
std::optional<MountEntry> parse_mountinfo_line(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string field;
    while (in >> field) {
        fields.push_back(field);
    }
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") {
        ++dash;
    }
    if (fields.size() < 6 || dash + 2 >= fields.size()) {
        return std::nullopt;
    }
    return MountEntry{unescape_mountinfo_field(fields[3]),
                      unescape_mountinfo_field(fields[4]),
                      fields[dash + 1],
                      unescape_mountinfo_field(fields[dash + 2])};
}

std::optional<fs::path> find_program(const std::string& name)
{
    // PATH entries come first, so a user's own tool wins over the system folders. An empty PATH
    // entry, as in "a::b", gives an empty path, which the dir.empty() check skips instead of
    // treating as the current folder.
    std::vector<fs::path> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            dirs.emplace_back(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    // mkfs.ext4 lives in the system folders, which a user's PATH may leave out.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        dirs.emplace_back(dir);
    }
    for (const auto& dir : dirs) {
        const fs::path candidate = dir / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool run_ok(const std::vector<std::string>& argv)
{
    // Failure to start, a timeout and a non-zero exit all give false; the output is discarded.
    const auto result = run_tool(argv, TOOL_TIMEOUT);
    return result && result->exit_code == 0;
}

} // namespace

std::string unescape_mountinfo_field(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three octal digits, the first no higher than 3, is decoded,
        // which keeps the value at or below 255. Example: "\040" gives 0*64 + 4*8 + 0 = 32, a
        // blank. Any other backslash is kept as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos && digits[0] <= '3') {
                out.push_back(
                    static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

ContainerDiskState probe_container_disk(const fs::path& image, const fs::path& root)
{
    ContainerDiskState state;
    // The kernel and fuse2fs report absolute paths, so the image is normalized the same way before
    // comparing. The first mount line that matches wins; a FUSE match sets `attached` even though
    // no loop device exists.
    const fs::path wanted = fs::absolute(image).lexically_normal();
    state.device = find_loop_device(wanted, root);
    state.attached = !state.device.empty();

    std::ifstream mountinfo(root / "proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        const auto entry = parse_mountinfo_line(line);
        if (!entry || entry->root != "/") {
            continue;
        }
        const bool loop_mount = state.attached && names_device_or_partition(entry->source, state.device);
        // fuse2fs opens the image itself: no loop device, the image is the source.
        const bool fuse_mount = entry->fs_type.starts_with("fuse") && fs::path(entry->source) == wanted;
        if (loop_mount || fuse_mount) {
            state.attached = true;
            state.mount_point = entry->mount_point;
            state.mount_source = entry->source;
            break;
        }
    }
    return state;
}

std::optional<ToolResult> run_tool(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout,
                                   const std::vector<std::string>& environment)
{
    if (argv.empty()) {
        return std::nullopt;
    }
    // A bare name is looked up with find_program; any name containing '/' is used as given.
    const auto program = argv[0].find('/') == std::string::npos ? find_program(argv[0]) : fs::path(argv[0]);
    if (!program) {
        return std::nullopt;
    }
    int pipe_fds[2];
    // O_CLOEXEC closes both pipe ends when the child runs its program, while the dup2 copy on
    // standard output survives, so the child holds no stray write end; standard input is /dev/null
    // so no tool can wait for input, and standard error is inherited.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    // An inherited variable is dropped when an overlay entry starts with the same "NAME="; the
    // overlay is then appended. Example: inherited "PATH=/bin" with overlay "PATH=/x" passes only
    // "PATH=/x".
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('=') + 1);
        const bool replaced = std::any_of(environment.begin(),
                                          environment.end(),
                                          [&](const std::string& extra) { return extra.starts_with(name); });
        if (!replaced) {
            env.push_back(*entry);
        }
    }
    for (const auto& extra : environment) {
        env.push_back(const_cast<char*>(extra.c_str()));
    }
    env.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }

    ToolResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    char buffer[4096];
    for (;;) {
        // The poll timeout is worked out again on every pass from the time left, so retrying after
        // EINTR never extends the deadline. A poll error other than EINTR ends reading and returns
        // whatever output was collected so far.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // A timed-out child is killed and then reaped with waitpid so no zombie remains; the call
    // still returns nullopt. A child ended by a signal reports exit code -1.
    if (timed_out) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        return std::nullopt;
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The system root is put in front of every /sys and /proc path read; make_default_disk takes it
// from TARNWICK_CONTAINER_SYSTEM_ROOT. The mount folder is used only by the fuse2fs and root_loop
// methods.
LinuxContainerDisk::LinuxContainerDisk(fs::path system_root, fs::path mount_dir, LinuxAttachMethod method)
    : m_root(std::move(system_root))
    , m_mount_dir(std::move(mount_dir))
    , m_method(method)
{}

ContainerDiskState LinuxContainerDisk::probe(const fs::path& image) const
{
    return probe_container_disk(image, m_root);
}

bool LinuxContainerDisk::prepare(const fs::path& image, int size_gb)
{
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling symlink counts as existing and is
    // never overwritten. The "G" suffix to truncate sizes a sparse file in GiB; -F is needed
    // because the target is a regular file rather than a block device, and root_owner gives the
    // calling user the file system's root folder. If either step fails, the partial image is
    // removed.
    if (size_gb < 1 || fs::exists(fs::symlink_status(image, ec)) || !is_container_image_path(image)) {
        return false;
    }
    fs::create_directories(image.parent_path(), ec);
    const std::string owner = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
    if (!run_ok({"truncate", "-s", std::to_string(size_gb) + "G", image.string()}) ||
        !run_ok({"mkfs.ext4", "-q", "-F", "-E", "root_owner=" + owner, image.string()})) {
        fs::remove(image, ec);
        return false;
    }
    return true;
}

LinuxAttachMethod LinuxContainerDisk::effective_method() const
{
    // automatic picks udisks when udisksctl is found and fuse2fs otherwise; root_loop is used only
    // when it was configured explicitly.
    if (m_method != LinuxAttachMethod::automatic) {
        return m_method;
    }
    return find_program("udisksctl") ? LinuxAttachMethod::udisks : LinuxAttachMethod::fuse2fs;
}

std::optional<fs::path> LinuxContainerDisk::attach(const fs::path& image)
{
    // The kernel and fuse2fs report the path they were given; only the normal absolute form
    // matches what probe looks for.
    const fs::path wanted = fs::absolute(image).lexically_normal();
    std::error_code ec;
    if (!fs::is_regular_file(wanted, ec)) {
        return std::nullopt;
    }
    ContainerDiskState state = probe(wanted);
    // An image that is already mounted returns its mount point without running any tool, so
    // calling attach again changes nothing.
    if (state.mount_point) {
        return state.mount_point;
    }
    switch (effective_method()) {
    case LinuxAttachMethod::fuse2fs:
        return attach_fuse(wanted, state);
    case LinuxAttachMethod::root_loop:
        return attach_root_loop(wanted, state);
    default:
        return attach_udisks(wanted, state);
    }
}

std::optional<fs::path> LinuxContainerDisk::attach_udisks(const fs::path& image, ContainerDiskState state)
{
    // The image is set up as a loop device only when no loop device holds it yet; the state is
    // then probed again to learn the device name.
    if (!state.attached) {
        if (!run_ok({"udisksctl", "loop-setup", "--no-user-interaction", "-f", image.string()})) {
            return std::nullopt;
        }
        state = probe(image);
        if (state.mount_point) {
            return state.mount_point; // mounted automatically by the desktop's udisks
        }
    }
    if (state.device.empty() ||
        !run_ok({"udisksctl", "mount", "--no-user-interaction", "-b", "/dev/" + state.device})) {
        return std::nullopt;
    }
    return probe(image).mount_point;
}

std::optional<fs::path> LinuxContainerDisk::attach_fuse(const fs::path& image,
                                                        const ContainerDiskState& state)
{
    // A mount folder must be configured, because fuse2fs mounts only at m_mount_dir.
    if (state.attached || m_mount_dir.empty()) {
        return std::nullopt; // a loop device holds the image already; two writers would corrupt it
    }
    std::error_code ec;
    fs::create_directories(m_mount_dir, ec);
    if (!run_ok({"fuse2fs", image.string(), m_mount_dir.string()})) {
        return std::nullopt;
    }
    return probe(image).mount_point;
}

std::optional<fs::path> LinuxContainerDisk::attach_root_loop(const fs::path& image, ContainerDiskState state)
{
    if (m_mount_dir.empty()) {
        return std::nullopt;
    }
    if (!state.attached) {
        // The device name printed by losetup is not used; the probe that follows reads it from
        // sysfs instead.
        const auto made = run_tool({"losetup", "--find", "--show", image.string()}, TOOL_TIMEOUT);
        if (!made || made->exit_code != 0) {
            return std::nullopt;
        }
        state = probe(image);
    }
    std::error_code ec;
    fs::create_directories(m_mount_dir, ec);
    if (state.device.empty() || !run_ok({"mount", "/dev/" + state.device, m_mount_dir.string()})) {
        return std::nullopt;
    }
    return probe(image).mount_point;
}

bool LinuxContainerDisk::detach(const fs::path& image)
{
    const fs::path wanted = fs::absolute(image).lexically_normal();
    const ContainerDiskState state = probe(wanted);
    const LinuxAttachMethod method = effective_method();
    // The choice depends on the observed state: a mount with no loop device is treated as FUSE,
    // whatever method is configured. fusermount3 is tried before fusermount, only if found, and
    // umount is the fallback. Tool results are ignored; the final probe alone decides the result.
    if (state.mount_point && state.device.empty()) {
        // A FUSE mount: fusermount lets its owner unmount without root.
        bool done = false;
        for (const char* tool : {"fusermount3", "fusermount"}) {
            if (!done && find_program(tool)) {
                done = run_ok({tool, "-u", state.mount_point->string()});
            }
        }
        if (!done) {
            (void)run_ok({"umount", state.mount_point->string()});
        }
    } else if (method == LinuxAttachMethod::root_loop) {
        if (state.mount_point) {
            (void)run_ok({"umount", state.mount_point->string()});
        }
        if (!state.device.empty()) {
            (void)run_ok({"losetup", "-d", "/dev/" + state.device});
        }
    } else {
        if (state.mount_point) {
            (void)run_ok({"udisksctl", "unmount", "--no-user-interaction", "-b", state.mount_source});
        }
        if (!state.device.empty()) {
            (void)run_ok({"udisksctl", "loop-delete", "--no-user-interaction", "-b", "/dev/" + state.device});
        }
    }
    const ContainerDiskState after = probe(wanted);
    return !after.attached && !after.mount_point;
}

// --- Windows ----------------------------------------------------------------------------------

namespace {

// Used both for disk queries and for launching scripts. Start-Process without -Wait returns once
// the elevated process has started, so a script launch is bounded by this limit while the script
// itself is not.
constexpr auto QUERY_TIMEOUT = std::chrono::seconds(8);
constexpr std::string_view PREPARE_SCRIPT = "prepare-tarnwick-vhd.ps1";
constexpr std::string_view MOUNT_SCRIPT = "mount-tarnwick-vhd.ps1";
constexpr std::string_view UNMOUNT_SCRIPT = "unmount-tarnwick-vhd.ps1";

// The command texts are fixed; the image and script paths reach PowerShell only through the
// environment, so no path can change what runs.
constexpr std::string_view DISK_QUERY =
    "$ErrorActionPreference='Stop';"
    "$i=Get-DiskImage -ImagePath $env:TARNWICK_VHD_PATH;"
    "if(-not $i.Attached){'0';exit 0};"
    "$l=$i|Get-Disk|Get-Partition|Get-Volume|Where-Object DriveLetter|Select-Object -First 1;"
    "if($l){'1 '+$l.DriveLetter+':'}else{'1'}";
// Start-Process joins its argument list with blanks, so each path is put in double quotes;
// Windows paths cannot contain a double quote, which is refused before this runs.
constexpr std::string_view ELEVATED_START =
    "$a=@('-NoProfile','-ExecutionPolicy','Bypass','-File','\"'+$env:TARNWICK_SCRIPT+'\"');"
    "if($env:TARNWICK_VHD_PATH){$a+=@('-VhdPath','\"'+$env:TARNWICK_VHD_PATH+'\"','-SizeGb',"
    "[string][int]$env:TARNWICK_VHD_SIZE_GB)};"
    "Start-Process -FilePath powershell.exe -Verb RunAs -ArgumentList $a";

std::vector<std::string> powershell_prefix()
{
    // -Command comes last so that the script text callers append becomes its argument.
    return {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"};
}

} // namespace

ToolCommand windows_disk_query_command(const fs::path& image)
{
    // The printed result is "0" when not attached, "1" when attached without a drive letter, or "1
    // E:"; parse_windows_disk_query reads it.
    ToolCommand command{powershell_prefix(), {"TARNWICK_VHD_PATH=" + image.string()}};
    command.argv.emplace_back(DISK_QUERY);
    return command;
}

ToolCommand windows_script_command(const fs::path& script, const fs::path& image, int size_gb)
{
    ToolCommand command{powershell_prefix(), {"TARNWICK_SCRIPT=" + script.string()}};
    // Inserted right after "powershell.exe", before the other options. The size is clamped to
    // 1..512. With an empty image, no VHD variables are added, and ELEVATED_START then passes only
    // the script.
    command.argv.insert(command.argv.begin() + 1, {"-WindowStyle", "Hidden"});
    command.argv.emplace_back(ELEVATED_START);
    if (!image.empty()) {
        command.environment.push_back("TARNWICK_VHD_PATH=" + image.string());
        command.environment.push_back("TARNWICK_VHD_SIZE_GB=" + std::to_string(std::clamp(size_gb, 1, 512)));
    }
    return command;
}

ContainerDiskState parse_windows_disk_query(int exit_code, std::string_view output)
{
    ContainerDiskState state;
    const std::string_view text = core::trim(output);
    // Only exactly "1" or text starting with "1 " counts, so "10" is rejected, as is any non-zero
    // exit. Example: "1 E:" gives drive "E:" and the mount point "E:/"; "1" alone gives attached
    // with no mount point.
    if (exit_code != 0 || !(text == "1" || text.starts_with("1 "))) {
        return state;
    }
    state.attached = true;
    const std::string_view drive = core::trim(text.substr(1));
    if (drive.size() == 2 && drive[1] == ':' && std::isalpha(static_cast<unsigned char>(drive[0]))) {
        state.mount_point = fs::path(std::string(drive) + "/");
    }
    return state;
}

WindowsContainerDisk::WindowsContainerDisk(fs::path installer_dir)
    : m_installer_dir(std::move(installer_dir))
{}

ContainerDiskState WindowsContainerDisk::probe(const fs::path& image) const
{
    std::error_code ec;
    // A missing image gives the default, detached state without starting PowerShell.
    if (!fs::is_regular_file(image, ec)) {
        return {};
    }
    const ToolCommand command = windows_disk_query_command(image);
    const auto result = run_tool(command.argv, QUERY_TIMEOUT, command.environment);
    return result ? parse_windows_disk_query(result->exit_code, result->output) : ContainerDiskState{};
}

bool WindowsContainerDisk::start_script(std::string_view script, const fs::path& image, int size_gb) const
{
    const fs::path path = m_installer_dir / script;
    std::error_code ec;
    // A double quote in the image path is refused because ELEVATED_START wraps the path in double
    // quotes. Success means the launching PowerShell exited with 0, not that the script ran or
    // succeeded.
    if (image.string().find('"') != std::string::npos || !fs::is_regular_file(path, ec)) {
        return false;
    }
    const ToolCommand command = windows_script_command(path, image, size_gb);
    const auto result = run_tool(command.argv, QUERY_TIMEOUT, command.environment);
    return result && result->exit_code == 0;
}

bool WindowsContainerDisk::prepare(const fs::path& image, int size_gb)
{
    return size_gb >= 1 && is_container_image_path(image) && start_script(PREPARE_SCRIPT, image, size_gb);
}

std::optional<fs::path> WindowsContainerDisk::attach(const fs::path& image)
{
    (void)start_script(MOUNT_SCRIPT, image, m_size_gb);
    return std::nullopt;
}

bool WindowsContainerDisk::detach(const fs::path& image)
{
    return start_script(UNMOUNT_SCRIPT, image, m_size_gb);
}

// --- Selection --------------------------------------------------------------------------------

bool is_container_image_path(const fs::path& image)
{
    // The extension is compared after lowering its case, so "disk.VHDX" passes; "disk.img" passes
    // only on builds other than Windows.
    const std::string extension = core::to_lower_ascii(image.extension().string());
#ifdef _WIN32
    constexpr bool IMG_ALLOWED = false;
#else
    constexpr bool IMG_ALLOWED = true;
#endif
    return !image.stem().empty() &&
           (extension == ".vhd" || extension == ".vhdx" || (IMG_ALLOWED && extension == ".img"));
}

namespace {

// Guards creation and replacement of g_disk only, not the use of the returned object; a reference
// from container_disk stays valid until set_container_disk_for_testing replaces the instance.
std::mutex g_disk_mutex;
std::unique_ptr<ContainerDisk> g_disk;

std::unique_ptr<ContainerDisk> make_default_disk()
{
#ifdef _WIN32
    return std::make_unique<WindowsContainerDisk>(core::resource_dir() / "installer");
#else
    // An unset or empty variable means the real root "/"; fuse2fs and root_loop mount under the
    // app folder's "container_mount".
    const std::optional<std::string> root = core::env_text("TARNWICK_CONTAINER_SYSTEM_ROOT");
    return std::make_unique<LinuxContainerDisk>(root && !root->empty() ? fs::path(*root) : fs::path("/"),
                                                store::get_app_dir() / "container_mount");
#endif
}

} // namespace

ContainerDisk& container_disk()
{
    const std::lock_guard lock(g_disk_mutex);
    if (!g_disk) {
        g_disk = make_default_disk();
    }
    return *g_disk;
}

void set_container_disk_for_testing(std::unique_ptr<ContainerDisk> disk)
{
    const std::lock_guard lock(g_disk_mutex);
    g_disk = std::move(disk);
}

} // namespace platform
