#include "platform/container_disk.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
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

constexpr auto TOOL_TIMEOUT = std::chrono::seconds(60);

bool is_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

/// "/dev/loop3" or "/dev/loop3p<digits>" for the device "loop3".
bool names_device_or_partition(std::string_view source, std::string_view device)
{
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
    fs::directory_iterator it(root / "sys/block", ec);
    if (ec) {
        return {};
    }
    const std::string wanted = image.string();
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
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

struct MountEntry
{
    std::string root;
    fs::path mount_point;
    std::string fs_type;
    std::string source;
};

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
    const auto result = run_tool(argv, TOOL_TIMEOUT);
    return result && result->exit_code == 0;
}

} // namespace

std::string unescape_mountinfo_field(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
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

std::optional<ToolResult> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    if (argv.empty()) {
        return std::nullopt;
    }
    const auto program = argv[0].find('/') == std::string::npos ? find_program(argv[0]) : fs::path(argv[0]);
    if (!program) {
        return std::nullopt;
    }
    int pipe_fds[2];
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
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), environ);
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

LinuxContainerDisk::LinuxContainerDisk(fs::path system_root, fs::path fuse_mount_dir)
    : m_root(std::move(system_root))
    , m_fuse_mount_dir(std::move(fuse_mount_dir))
{}

ContainerDiskState LinuxContainerDisk::probe(const fs::path& image) const
{
    return probe_container_disk(image, m_root);
}

bool LinuxContainerDisk::prepare(const fs::path& image, int size_gb)
{
    std::error_code ec;
    if (size_gb < 1 || fs::exists(image, ec) || ec) {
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

std::optional<fs::path> LinuxContainerDisk::attach(const fs::path& image)
{
    ContainerDiskState state = probe(image);
    if (state.mount_point) {
        return state.mount_point;
    }
    if (!find_program("udisksctl")) {
        if (state.attached || m_fuse_mount_dir.empty()) {
            return std::nullopt;
        }
        std::error_code ec;
        fs::create_directories(m_fuse_mount_dir, ec);
        if (!run_ok({"fuse2fs", image.string(), m_fuse_mount_dir.string()})) {
            return std::nullopt;
        }
        return probe(image).mount_point;
    }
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

bool LinuxContainerDisk::detach(const fs::path& image)
{
    const ContainerDiskState state = probe(image);
    if (state.mount_point && state.device.empty()) {
        const std::string fusermount = find_program("fusermount3") ? "fusermount3" : "fusermount";
        (void)run_ok({fusermount, "-u", state.mount_point->string()});
    } else {
        if (state.mount_point) {
            (void)run_ok({"udisksctl", "unmount", "--no-user-interaction", "-b", state.mount_source});
        }
        if (!state.device.empty()) {
            (void)run_ok({"udisksctl", "loop-delete", "--no-user-interaction", "-b", "/dev/" + state.device});
        }
    }
    const ContainerDiskState after = probe(image);
    return !after.attached && !after.mount_point;
}

} // namespace platform
