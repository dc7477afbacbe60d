/*
 * Turns byte counts into progress reports with percent, speed and remaining time, and hands each
 * one to a single process-wide callback or, without one, to a line on standard error. One mutex
 * guards the callback, the time of the last delivered update and the replaceable clock. The rate
 * limit is shared by every caller in the process, so concurrent operations throttle one another.
 */
#include "engine/progress.h"

#include "core/environment.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace engine {

namespace {

std::mutex g_progress_mutex;
ProgressCallback g_callback;
std::optional<ProgressClock::time_point> g_last_delivered;
// When set, progress_now uses it instead of the steady clock.
std::function<ProgressClock::time_point()> g_test_clock;

ProgressClock::time_point progress_now()
{
    std::lock_guard lock(g_progress_mutex);
    return g_test_clock ? g_test_clock() : ProgressClock::now();
}

double read_interval()
{
    const auto text = core::env_text("TARNWICK_PROGRESS_EMIT_INTERVAL");
    if (!text) {
        return 0.08;
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // A value is taken only when the whole text parses as a double; text with trailing characters
    // such as "0.5s" falls back to 0.08.
    return ec == std::errc() && end == text->data() + text->size() ? value : 0.08;
}

} // namespace

void set_progress_callback(ProgressCallback callback)
{
    std::lock_guard lock(g_progress_mutex);
    g_callback = std::move(callback);
}

double progress_emit_interval_seconds()
{
    // A function-local static, so the environment is read on the first call only and later changes
    // to the variable have no effect.
    static const double interval = read_interval();
    return interval;
}

std::string format_progress(const ProgressUpdate& update)
{
    char line[160];
    std::snprintf(line,
                  sizeof line,
                  "%s %3llu%% %8.1f MiB/s ETA %llus",
                  update.action.c_str(),
                  static_cast<unsigned long long>(update.percent),
                  update.speed / 1048576.0,
                  static_cast<unsigned long long>(update.eta_seconds));
    return line;
}

void render_progress(std::uint64_t processed,
                     std::uint64_t total,
                     ProgressClock::time_point start,
                     std::string_view action)
{
    if (total == 0) {
        return;
    }
    const auto now = progress_now();
    // The one-millisecond floor keeps an update at the very start from dividing by zero.
    const double elapsed = std::max(std::chrono::duration<double>(now - start).count(), 0.001);
    ProgressUpdate update;
    update.action = std::string(action);
    update.processed = processed;
    update.total = total;
    // long double keeps processed * 100 from overflowing 64 bits for large totals; for example, 1
    // of 3 gives 33.
    update.percent = static_cast<std::uint64_t>(static_cast<long double>(processed) * 100 / total);
    update.speed = static_cast<double>(processed) / elapsed;
    // The ETA stays 0 when nothing is done yet or the work is complete.
    if (update.speed > 0.0 && processed < total) {
        update.eta_seconds =
            static_cast<std::uint64_t>(static_cast<double>(total - processed) / update.speed);
    }

    ProgressCallback callback;
    {
        std::lock_guard lock(g_progress_mutex);
        if (g_callback) {
            const bool last = processed >= total;
            const auto interval = std::chrono::duration<double>(progress_emit_interval_seconds());
            // The final update always passes, so a listener sees completion; the first one passes
            // because no delivery time is recorded yet.
            if (!last && g_last_delivered && now - *g_last_delivered < interval) {
                return;
            }
            g_last_delivered = now;
            // The callback is copied under the lock and called after releasing it, so a callback
            // that itself calls set_progress_callback or render_progress does not deadlock.
            callback = g_callback;
        }
    }
    if (callback) {
        try {
            callback(update);
        } catch (...) {
            // A broken display must not stop the work it reports on.
        }
        return;
    }
    // Without a callback there is no rate limit: each call redraws the line after a carriage
    // return, and the final one ends with a newline.
    if (::isatty(STDERR_FILENO) != 0) {
        const std::string line = "\r" + format_progress(update) + (processed >= total ? "\n" : "");
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

namespace detail {

void reset_progress_rate_limit()
{
    std::lock_guard lock(g_progress_mutex);
    g_last_delivered.reset();
}

void set_progress_clock_for_testing(std::function<ProgressClock::time_point()> clock)
{
    std::lock_guard lock(g_progress_mutex);
    g_test_clock = std::move(clock);
}

} // namespace detail

} // namespace engine
