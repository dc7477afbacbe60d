#pragma once

// Rules of the vault folder watcher that need no widget and no thread: which paths it ignores
// and when a written file has settled enough to be encrypted.

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop {

/// True when the last extension of the file name is exactly ".tmp", ".partial" or ".version"
/// (the engine's working files). Letter case counts: "A.TMP" is not a working file.
bool is_engine_working_file(std::string_view path);

/**
 * Paths the watcher must leave alone because the program itself writes them. A write enters
 * the list before it starts and stays there, without expiry, until it ends; from then on it
 * expires `hold_seconds` later, so a long import is never picked up half-way. Entries are
 * dropped only when the watcher meets them after expiry. Thread-safe: imports run on the worker.
 */
class WatchIgnoreList
{
public:
    /// A write to `path` starts now.
    void begin_write(const std::string& path);
    /// The write to `path` ended at `now`; the entry expires `hold_seconds` later.
    void end_write(const std::string& path, double now, double hold_seconds = 8.0);
    /// True when the watcher must drop `path` at `now`; an expired entry is removed and false
    /// is returned.
    bool should_drop(const std::string& path, double now);
    /// Number of entries held.
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    // Expiry per path; nullopt while the write still runs. A path written by two overlapping
    // writes keeps a count so that the first to end does not start the expiry.
    struct Entry
    {
        int running = 0;
        double expiry = 0;
    };
    std::map<std::string, Entry> m_entries;
};

/// The size and modification time of a file as the settle rule compares them.
struct FileStamp
{
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

/**
 * Decides when a file reported by the watcher may be acted on: only after its writer closed it
 * (or it was moved into place) and its size and modification time stayed the same for
 * `settle_seconds`. A file still being written (a write after the close) waits for its next
 * close. Not thread-safe: the watcher's thread owns it.
 */
class SettleTracker
{
public:
    explicit SettleTracker(double settle_seconds = 2.0)
        : m_settle_seconds(settle_seconds)
    {}

    /// The file was opened for writing or written to at `now`.
    void note_written(const std::string& path);
    /// The file was closed after writing, or moved into place, at `now`.
    void note_closed(const std::string& path, double now, std::optional<FileStamp> stamp);
    /// The file is gone (deleted or moved away).
    void forget(const std::string& path);
    /// The files that have settled by `now`, in the order they were closed; they are no longer
    /// tracked. `stat` gives a file's current stamp, nullopt when it is gone (then it is dropped).
    template <typename Stat> std::vector<std::string> take_settled(double now, Stat&& stat);
    /// Whether any file is waiting to settle.
    bool empty() const { return m_pending.empty(); }
    /// Whether any waiting file was closed already (only those need a look at the disk).
    bool any_closed() const
    {
        return std::any_of(
            m_pending.begin(), m_pending.end(), [](const auto& entry) { return entry.second.closed; });
    }

private:
    struct Pending
    {
        bool closed = false;
        double since = 0;
        std::optional<FileStamp> stamp;
        std::uint64_t order = 0;
    };
    double m_settle_seconds;
    std::uint64_t m_next_order = 0;
    std::map<std::string, Pending> m_pending;
};

template <typename Stat> std::vector<std::string> SettleTracker::take_settled(double now, Stat&& stat)
{
    std::vector<std::pair<std::uint64_t, std::string>> ready;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        Pending& pending = it->second;
        if (!pending.closed) {
            ++it;
            continue;
        }
        const std::optional<FileStamp> current = stat(it->first);
        if (!current) {
            it = m_pending.erase(it);
            continue;
        }
        if (current != pending.stamp) {
            // Something still changes it behind our back: the quiet period starts again.
            pending.stamp = current;
            pending.since = now;
            ++it;
            continue;
        }
        if (now - pending.since >= m_settle_seconds) {
            ready.emplace_back(pending.order, it->first);
            it = m_pending.erase(it);
            continue;
        }
        ++it;
    }
    std::sort(ready.begin(), ready.end());
    std::vector<std::string> paths;
    paths.reserve(ready.size());
    for (auto& [order, path] : ready) {
        paths.push_back(std::move(path));
    }
    return paths;
}

/// Whether a refused background request may write to the status line again: more than
/// `interval` seconds passed since the last time it did (a clock set back also allows it).
bool busy_notice_due(double now, double last_notice_at, double interval = 1.2);

/// Minutes the auto-lock dialog offers, in order.
const std::vector<int>& auto_lock_choices();

/// Index of the dialog entry preselected for a timeout of `seconds`: its entry when the timeout
/// is one of the choices, else the first.
std::size_t auto_lock_preselected_index(double seconds);

/// Milliseconds between two inactivity checks: every 30 s, more often for timeouts under two
/// minutes so that a short timeout still locks close to its time.
int inactivity_check_interval_ms(double timeout_seconds);

} // namespace desktop
