#pragma once

// Progress of long engine operations, handed to one process-wide callback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace engine {

inline constexpr std::string_view ACTION_ENCRYPTING = "Encrypting";
inline constexpr std::string_view ACTION_DECRYPTING = "Decrypting";

/// One progress report.
struct ProgressUpdate
{
    /// "Encrypting" or "Decrypting".
    std::string action;
    /// Bytes done so far and bytes to do.
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
    /// processed * 100 / total, rounded down.
    std::uint64_t percent = 0;
    /// Bytes per second since the operation started.
    double speed = 0.0;
    /// Remaining bytes / speed, rounded down; 0 while the speed is 0.
    std::uint64_t eta_seconds = 0;
};

using ProgressCallback = std::function<void(const ProgressUpdate&)>;
using ProgressClock = std::chrono::steady_clock;

/**
 * Installs the process-wide callback (an empty function removes it). It is
 * called on the thread doing the work; handing the update to another thread
 * is the callback's task. Errors it throws are ignored.
 */
void set_progress_callback(ProgressCallback callback);

/// Seconds between two delivered updates: TARNWICK_PROGRESS_EMIT_INTERVAL,
/// read once, 0.08 when unset or not a number.
double progress_emit_interval_seconds();

/**
 * Reports progress. Nothing for a total of 0. With a callback, an update that
 * is not the last (processed below total) is dropped when the last delivered
 * update of any operation in the process is less than the interval old.
 * Without a callback the update is drawn on standard error when that is a
 * terminal.
 */
void render_progress(std::uint64_t processed,
                     std::uint64_t total,
                     ProgressClock::time_point start,
                     std::string_view action);

/// "Encrypting 42% 120.5 MiB/s ETA 3s", the line the console shows.
std::string format_progress(const ProgressUpdate& update);

namespace detail {
/// Forgets when the last update was delivered, so the next one always passes.
void reset_progress_rate_limit();
/// Replaces the clock that times updates; an empty function restores the real one.
void set_progress_clock_for_testing(std::function<ProgressClock::time_point()> clock);
} // namespace detail

} // namespace engine
