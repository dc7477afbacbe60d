/*
 * Implements the watcher's widget-free rules: spotting the engine's working files, a mutex-guarded
 * list of paths the program writes, the bookkeeping calls of SettleTracker, and timing choices for
 * busy notices and auto-lock. WatchIgnoreList takes begin_write before end_write for a path and is
 * polled through should_drop; SettleTracker is fed by note_written, note_closed and forget, and
 * drained by take_settled.
 */
#include "desktop/rules/ui_watch.h"

#include <algorithm>

namespace desktop {

bool is_engine_working_file(std::string_view path)
{
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // A dot at position 0 marks a hidden name such as ".tmp", which has no extension here; only
    // "/" separates folders.
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    const std::string_view extension = name.substr(dot);
    return extension == ".tmp" || extension == ".partial" || extension == ".version";
}

void WatchIgnoreList::begin_write(const std::string& path)
{
    const std::lock_guard lock(m_mutex);
    Entry& entry = m_entries[path];
    ++entry.running;
}

void WatchIgnoreList::end_write(const std::string& path, double now, double hold_seconds)
{
    const std::lock_guard lock(m_mutex);
    Entry& entry = m_entries[path];
    // operator[] creates a missing entry, so an unmatched end_write still leaves an expiring
    // entry; the count stops at 0, and taking the later expiry keeps a longer earlier hold from
    // being shortened.
    entry.running = std::max(0, entry.running - 1);
    entry.expiry = std::max(entry.expiry, now + hold_seconds);
}

bool WatchIgnoreList::should_drop(const std::string& path, double now)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(path);
    if (it == m_entries.end()) {
        return false;
    }
    if (it->second.running > 0 || now < it->second.expiry) {
        return true;
    }
    // Expired entries are removed only here, when the watcher meets the path again.
    m_entries.erase(it);
    return false;
}

std::size_t WatchIgnoreList::size() const
{
    const std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void SettleTracker::note_written(const std::string& path)
{
    Pending& pending = m_pending[path];
    // A new write reopens a closed entry so it waits for the next close; order is renumbered on
    // every event, so take_settled sorts by the latest one.
    pending.closed = false;
    pending.order = m_next_order++;
}

void SettleTracker::note_closed(const std::string& path, double now, std::optional<FileStamp> stamp)
{
    Pending& pending = m_pending[path];
    pending.closed = true;
    pending.since = now;
    pending.stamp = stamp;
    pending.order = m_next_order++;
}

void SettleTracker::forget(const std::string& path)
{
    m_pending.erase(path);
}

bool busy_notice_due(double now, double last_notice_at, double interval)
{
    // With interval 1.2 and the last notice at 10.0, 11.3 allows a new notice but 11.0 does not.
    return now < last_notice_at || now - last_notice_at > interval;
}

const std::vector<int>& auto_lock_choices()
{
    static const std::vector<int> minutes{5, 15, 30, 60};
    return minutes;
}

std::size_t auto_lock_preselected_index(double seconds)
{
    const auto& choices = auto_lock_choices();
    for (std::size_t i = 0; i < choices.size(); ++i) {
        // Exact match: 900 s selects index 1, while 901 s falls back to index 0.
        if (seconds == choices[i] * 60.0) {
            return i;
        }
    }
    return 0;
}

int inactivity_check_interval_ms(double timeout_seconds)
{
    constexpr int REGULAR_MS = 30'000;
    constexpr int SHORTEST_MS = 500;
    if (timeout_seconds >= 120.0) {
        return REGULAR_MS;
    }
    // A quarter of the timeout, clamped: 60 s gives 15000 ms, and 1 s gives 250, raised to 500.
    const double quarter_ms = timeout_seconds * 1000.0 / 4.0;
    return std::clamp(static_cast<int>(quarter_ms), SHORTEST_MS, REGULAR_MS);
}

} // namespace desktop
