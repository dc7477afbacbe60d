#include "core/encoding.h"
#include "core/environment.h"
#include "secrets/secret_store_backends.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace secrets::detail {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SECRET_TOOL = "secret-tool";
// A locked keyring may ask the owner to unlock it, so the limit leaves time to
// type a password; it only stops a tool that hangs for good from freezing the window.
constexpr std::chrono::milliseconds SECRET_TOOL_LIMIT{60'000};
std::atomic<std::int64_t> g_secret_tool_limit_ms{SECRET_TOOL_LIMIT.count()};

class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const noexcept { return m_fd; }
    void reset(int fd = -1) noexcept
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

struct Pipe
{
    FileDescriptor read_end;
    FileDescriptor write_end;
};

bool open_pipe(Pipe& pipe)
{
    std::array<int, 2> fds{-1, -1};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return false;
    }
    pipe.read_end.reset(fds[0]);
    pipe.write_end.reset(fds[1]);
    return true;
}

// A child that exits before reading its input must not take this process down
// with SIGPIPE; the signal is held back for this thread only and swallowed.
bool write_all_without_sigpipe(int fd, core::ByteView data)
{
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    bool ok = true;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!ok && errno == EPIPE) {
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &no_wait) == SIGPIPE) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return ok;
}

int wait_for_exit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> secret_tool_args(std::string_view verb, std::string_view slot)
{
    std::vector<std::string> args{std::string(verb)};
    if (verb == "store") {
        args.insert(args.end(), {"--label", std::string(SECRET_SERVICE_LABEL)});
    } else if (verb == "search") {
        args.emplace_back("--all");
    }
    // The slot may be any text an owner typed: after "--" a name such as "-x" or
    // "--help" is an attribute value, never an option that makes the tool do
    // something else (or print its help and report success).
    args.emplace_back("--");
    args.insert(args.end(), {"service", std::string(SECRET_SERVICE_LABEL), "account", std::string(slot)});
    return args;
}

// The secret of the first item "search --all" lists with one: a locked item
// is listed without its "secret = " line.
std::optional<core::SecureBytes> secret_in_search_output(std::string_view output)
{
    constexpr std::string_view key = "secret = ";
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        if (line.substr(0, key.size()) == key) {
            try {
                core::Bytes decoded = core::b64d(core::trim(line.substr(key.size())));
                core::SecureBytes secret(decoded.begin(), decoded.end());
                core::detail::cleanse(decoded.data(), decoded.size());
                return secret;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        if (end == std::string_view::npos) {
            break;
        }
        output.remove_prefix(end + 1);
    }
    return std::nullopt;
}

ChildResult run_secret_tool(const fs::path& tool, const std::vector<std::string>& args, core::ByteView input)
{
    return run_child(tool, args, input, secret_tool_time_limit());
}

class SecretToolBackend final : public SecretBackend
{
public:
    bool store(std::string_view slot, core::ByteView secret) override
    {
        const auto tool = find_on_path(SECRET_TOOL);
        if (!tool) {
            return false;
        }
        std::string encoded = core::b64e(secret);
        const core::SecureBytes input = core::secure_from(encoded);
        core::wipe(encoded);
        const ChildResult result = run_secret_tool(*tool, secret_tool_args("store", slot), core::view(input));
        return result.started && !result.timed_out && result.exit_status == 0;
    }

    SecretLookup lookup(std::string_view slot) override
    {
        const auto tool = find_on_path(SECRET_TOOL);
        if (!tool) {
            return {SecretLookupStatus::no_store, {}};
        }
        const ChildResult result = run_secret_tool(*tool, secret_tool_args("lookup", slot), {});
        if (!result.started || result.timed_out) {
            return {};
        }
        if (result.exit_status == 0) {
            try {
                core::Bytes decoded = core::b64d(core::trim(core::as_text(result.output)));
                core::SecureBytes secret(decoded.begin(), decoded.end());
                core::detail::cleanse(decoded.data(), decoded.size());
                return {SecretLookupStatus::found, std::move(secret)};
            } catch (const std::exception&) {
                return {};
            }
        }
        if (result.exit_status != 1 || !result.output.empty()) {
            return {};
        }
        // "lookup" exits with 1 and says nothing both when there is no such item
        // and when the item sits in a locked keyring whose unlock prompt was
        // dismissed or could not be shown. "search --all" lists locked items too,
        // without unlocking them, so an empty answer from it means no item.
        const ChildResult search = run_secret_tool(*tool, secret_tool_args("search", slot), {});
        if (!search.started || search.timed_out || search.exit_status != 0) {
            return {};
        }
        if (search.output.empty()) {
            return {SecretLookupStatus::missing, {}};
        }
        // An item listed with its secret is not locked: another process
        // stored it between the two calls (first writers racing on a fresh
        // store). That is an answer, not a store that failed to give one.
        if (auto secret = secret_in_search_output(core::as_text(search.output))) {
            return {SecretLookupStatus::found, std::move(*secret)};
        }
        return {};
    }

    bool clear(std::string_view slot) override
    {
        // The owner's account key must not outlive a sign-out, so the item is
        // really removed rather than left for the next session to find.
        const auto tool = find_on_path(SECRET_TOOL);
        if (!tool) {
            return true;
        }
        const ChildResult result = run_secret_tool(*tool, secret_tool_args("clear", slot), {});
        return result.started && !result.timed_out && result.exit_status == 0;
    }

    std::string status() override
    {
        return std::string(find_on_path(SECRET_TOOL) ? SECRET_STORE_SECRET_SERVICE
                                                     : SECRET_STORE_UNAVAILABLE);
    }
};

} // namespace

std::chrono::milliseconds secret_tool_time_limit()
{
    return std::chrono::milliseconds(g_secret_tool_limit_ms.load());
}

void set_secret_tool_time_limit(std::chrono::milliseconds limit)
{
    g_secret_tool_limit_ms.store(limit.count());
}

std::optional<fs::path> find_on_path(std::string_view name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        // An empty entry would mean the current folder, which is no place to
        // pick up a program that is handed secrets.
        if (!folder.empty()) {
            const fs::path candidate = fs::path(folder) / name;
            struct stat st
            {
            };
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

ChildResult run_child(const fs::path& program,
                      const std::vector<std::string>& args,
                      core::ByteView input,
                      std::chrono::milliseconds limit)
{
    ChildResult result;
    Pipe in;
    Pipe out;
    if (!open_pipe(in) || !open_pipe(out)) {
        return result;
    }
    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read_end.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return result;
    }
    result.started = true;
    in.read_end.reset();
    out.write_end.reset();

    // The input is small (a base64 secret), far below a pipe's buffer, so it is
    // written in full before the output is read without risk of a deadlock.
    (void)write_all_without_sigpipe(in.write_end.get(), input);
    in.write_end.reset();

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<std::uint8_t, 4096> buffer{};
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd pfd{out.read_end.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            result.timed_out = ready == 0;
            break;
        }
        const ssize_t n = ::read(out.read_end.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        result.output.insert(result.output.end(), buffer.begin(), buffer.begin() + n);
    }
    core::detail::cleanse(buffer.data(), buffer.size());
    if (result.timed_out) {
        ::kill(pid, SIGKILL);
    }
    result.exit_status = wait_for_exit(pid);
    return result;
}

std::unique_ptr<SecretBackend> make_secret_tool_backend()
{
    return std::make_unique<SecretToolBackend>();
}

} // namespace secrets::detail
