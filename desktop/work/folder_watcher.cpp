/*
 * Watches a folder tree with Linux inotify on a detached thread and reports files that have
 * settled. `start` opens an inotify descriptor and an eventfd, builds a `Loop` that owns both,
 * adds watches for the whole tree, then hands the `Loop` and a `Shared` block to the thread. The
 * thread polls both descriptors and feeds each event into a `SettleTracker`. Files the tracker
 * reports as settled go to the callback under `Shared::mutex`. `stop` writes to the eventfd,
 * clears the callback under that same mutex and waits a bounded time for the thread's `done` flag.
 */
#include "desktop/work/folder_watcher.h"

#include "desktop/rules/ui_watch.h"
#include "desktop/vault/unlock_scope.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                     IN_DELETE | IN_DELETE_SELF | IN_ONLYDIR;
// Poll timeout used only while some closed file is still waiting to settle; otherwise `poll`
// blocks until an event or a stop arrives.
constexpr int SETTLE_POLL_MS = 200;

double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Empty for anything that is not a regular file, including symlinks, since `lstat` does not follow
// them. The modification time is folded into nanoseconds: 12 s and 5 ns gives 12'000'000'005.
std::optional<FileStamp> stamp_of(const std::string& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return FileStamp{static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Containers already in the tree need no second look after a rescan.
bool looks_like_container(const std::string& path)
{
    // A file shorter than four bytes, or one that cannot be opened, fails the read and counts as
    // not a container.
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    if (!in.read(magic, sizeof magic)) {
        return false;
    }
    const std::string_view head(magic, sizeof magic);
    return head == "SCV1" || head == "SEC5" || head == "SEC4";
}

// What the watcher thread and its owner share; it outlives the owner when a stop times out.
struct Shared
{
    // Guards `done` and `callback`; the loop holds it while calling the callback, so `stop`
    // clearing the callback waits for any callback already running.
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    FolderWatcher::Callback callback;
};

class InotifyWatcher final : public FolderWatcher
{
public:
    explicit InotifyWatcher(double settle_seconds)
        : m_settle_seconds(settle_seconds)
    {}
    ~InotifyWatcher() override { stop(); }

    bool start(const fs::path& root, std::vector<fs::path> unlock_folders, Callback on_settled) override
    {
        // Starting again replaces any running watch.
        stop();
        const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_fd < 0) {
            return false;
        }
        const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (stop_fd < 0) {
            ::close(inotify_fd);
            return false;
        }
        // From here on the `Loop` owns both descriptors, so any early return closes them through
        // its destructor.
        auto loop =
            std::make_unique<Loop>(inotify_fd, stop_fd, root, std::move(unlock_folders), m_settle_seconds);
        if (!loop->watch_root()) {
            return false; // the loop's destructor closes both descriptors
        }
        // Our own copy of the stop descriptor: the thread closes its copy when it ends.
        const int own_stop_fd = ::dup(stop_fd);
        if (own_stop_fd < 0) {
            return false;
        }
        m_shared = std::make_shared<Shared>();
        m_shared->callback = std::move(on_settled);
        m_stop_fd = own_stop_fd;
        // The thread keeps its own reference to `Shared`, so the block outlives the watcher when
        // `stop` times out. `loop.reset()` closes the thread's descriptors before `done` is set.
        std::thread([loop = std::move(loop), shared = m_shared]() mutable {
            loop->run(*shared);
            loop.reset();
            const std::lock_guard lock(shared->mutex);
            shared->done = true;
            shared->done_changed.notify_all();
        }).detach();
        return true;
    }

    // Returns at once when nothing was started. Writing 1 to the eventfd wakes the thread's
    // `poll`. After the wait, whether or not `done` became true, the watcher drops its reference
    // and closes its duplicate descriptor.
    void stop(int wait_ms = 1000) override
    {
        if (!m_shared) {
            return;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_stop_fd, &one, sizeof one);
        std::unique_lock lock(m_shared->mutex);
        // The callback is dropped under the lock it runs under: once this returns, the owner
        // may go away even when the thread has not ended yet.
        m_shared->callback = nullptr;
        m_shared->done_changed.wait_for(
            lock, std::chrono::milliseconds(wait_ms), [shared = m_shared.get()] { return shared->done; });
        lock.unlock();
        m_shared.reset();
        ::close(m_stop_fd);
        m_stop_fd = -1;
    }

    bool running() const override { return m_shared != nullptr; }

private:
    class Loop
    {
    public:
        Loop(int inotify_fd, int stop_fd, fs::path root, std::vector<fs::path> unlock_folders, double settle)
            : m_inotify_fd(inotify_fd)
            , m_stop_fd(stop_fd)
            , m_root(std::move(root))
            , m_unlock_folders(std::move(unlock_folders))
            , m_settler(settle)
        {}
        ~Loop()
        {
            ::close(m_inotify_fd);
            ::close(m_stop_fd);
        }
        Loop(const Loop&) = delete;
        Loop& operator=(const Loop&) = delete;

        // The root must be watchable or `start` fails. Failures on subfolders are ignored, and
        // those folders simply go unwatched.
        bool watch_root()
        {
            const UnlockScope scope(m_unlock_folders);
            if (!add_watch(m_root)) {
                return false;
            }
            add_tree(m_root, /*report_files=*/false);
            return true;
        }

        void run(Shared& shared)
        {
            // Aligned for `inotify_event`, although each event is still copied out with `memcpy`
            // before it is read.
            alignas(inotify_event) char buffer[64 * 1024];
            for (;;) {
                pollfd fds[2] = {{m_inotify_fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
                // For example, after one `IN_CLOSE_WRITE` the loop wakes every 200 ms to check for
                // settled files, even when no new events arrive.
                const int timeout = m_settler.any_closed() ? SETTLE_POLL_MS : -1;
                const int ready = ::poll(fds, 2, timeout);
                if (ready < 0 && errno != EINTR) {
                    return;
                }
                // A stop request wins over pending inotify events, which are then never read.
                if (fds[1].revents != 0) {
                    return;
                }
                if (fds[0].revents & POLLIN) {
                    for (;;) {
                        // The descriptor is non-blocking, so once the queue is drained `read`
                        // returns -1 and the loop goes back to `poll`.
                        const ssize_t length = ::read(m_inotify_fd, buffer, sizeof buffer);
                        if (length <= 0) {
                            break;
                        }
                        handle_events(buffer, static_cast<std::size_t>(length));
                    }
                }
                if (!m_settler.any_closed()) {
                    continue;
                }
                std::vector<std::string> settled;
                {
                    // Locked folders cannot even be looked into; open them only for the check.
                    const UnlockScope scope(m_unlock_folders);
                    // `stamp_of` is passed in so the tracker can compare each file's current size
                    // and time with the ones it recorded.
                    settled = m_settler.take_settled(monotonic_seconds(), stamp_of);
                }
                const std::lock_guard lock(shared.mutex);
                for (const std::string& path : settled) {
                    if (shared.callback) {
                        shared.callback(path);
                    }
                }
            }
        }

    private:
        // Maps the watch descriptor to its folder, so that an event's name can be joined onto the
        // right folder path.
        bool add_watch(const fs::path& folder)
        {
            const int wd = ::inotify_add_watch(m_inotify_fd, folder.c_str(), WATCH_MASK);
            if (wd < 0) {
                return false;
            }
            m_folders[wd] = folder;
            return true;
        }

        // Watches every folder below `folder`; with `report_files`, files found there are
        // treated as just closed (they arrived before the watch existed).
        void add_tree(const fs::path& folder, bool report_files)
        {
            std::error_code ec;
            for (fs::recursive_directory_iterator
                     it(folder, fs::directory_options::skip_permission_denied, ec),
                 end;
                 !ec && it != end;
                 it.increment(ec)) {
                const fs::directory_entry& entry = *it;
                std::error_code type_ec;
                // Symlinks are neither watched nor reported, and a symlinked folder is not
                // descended into. Any iterator error ends the walk quietly.
                if (entry.is_symlink(type_ec)) {
                    if (entry.is_directory(type_ec)) {
                        it.disable_recursion_pending();
                    }
                    continue;
                }
                if (entry.is_directory(type_ec)) {
                    add_watch(entry.path());
                } else if (report_files && entry.is_regular_file(type_ec)) {
                    note_arrived(entry.path().string(), /*skip_containers=*/true);
                }
            }
        }

        void note_arrived(const std::string& path, bool skip_containers)
        {
            if (skip_containers && looks_like_container(path)) {
                return;
            }
            m_settler.note_closed(path, monotonic_seconds(), stamp_of(path));
        }

        // Removes every watch and rebuilds the tree from the root. Every regular file found is
        // noted as just closed, unless it starts with one of the container headers.
        void rescan()
        {
            for (const auto& [wd, folder] : m_folders) {
                ::inotify_rm_watch(m_inotify_fd, wd);
            }
            m_folders.clear();
            const UnlockScope scope(m_unlock_folders);
            if (add_watch(m_root)) {
                add_tree(m_root, /*report_files=*/true);
            }
        }

        void handle_events(const char* buffer, std::size_t length)
        {
            // Each record is a fixed header followed by `len` name bytes. A header of 16 bytes
            // with `len` 16 moves the offset on by 32.
            for (std::size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
                inotify_event event{};
                std::memcpy(&event, buffer + offset, sizeof event);
                const char* name = buffer + offset + sizeof(inotify_event);
                offset += sizeof(inotify_event) + event.len;
                if (event.mask & IN_Q_OVERFLOW) {
                    // Events were lost: look at the whole tree again.
                    rescan();
                    continue;
                }
                // The kernel has dropped this watch, for example after its folder was deleted, so
                // the descriptor's mapping goes too.
                if (event.mask & IN_IGNORED) {
                    m_folders.erase(event.wd);
                    continue;
                }
                const auto folder = m_folders.find(event.wd);
                // Events without a name concern the watched folder itself, and these are not
                // tracked as files.
                if (folder == m_folders.end() || event.len == 0) {
                    continue;
                }
                const std::string path = (folder->second / std::string(name)).string();
                if (event.mask & IN_ISDIR) {
                    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
                        const UnlockScope scope(m_unlock_folders);
                        add_watch(path);
                        // Whatever the new folder already holds is new to us as well.
                        add_tree(path, /*report_files=*/true);
                    }
                    continue;
                }
                // The checks run in this order, so a deletion or move-out clears the path even
                // when other bits are set in the same event.
                if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
                    m_settler.forget(path);
                } else if (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
                    const UnlockScope scope(m_unlock_folders);
                    m_settler.note_closed(path, monotonic_seconds(), stamp_of(path));
                } else if (event.mask & (IN_CREATE | IN_MODIFY)) {
                    m_settler.note_written(path);
                }
            }
        }

        int m_inotify_fd;
        int m_stop_fd;
        fs::path m_root;
        std::vector<fs::path> m_unlock_folders;
        SettleTracker m_settler;
        std::map<int, fs::path> m_folders;
    };

    double m_settle_seconds;
    std::shared_ptr<Shared> m_shared;
    int m_stop_fd = -1;
};

} // namespace

// Always the inotify implementation. The quiet time passes straight to each `Loop`'s
// `SettleTracker`.
std::unique_ptr<FolderWatcher> make_folder_watcher(double settle_seconds)
{
    return std::make_unique<InotifyWatcher>(settle_seconds);
}

} // namespace desktop
