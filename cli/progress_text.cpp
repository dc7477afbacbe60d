/*
 * Turns the numbers of an engine::ProgressUpdate into one line of text, with durations as h:mm:ss
 * and byte counts in binary units.
 */
#include "cli/progress_text.h"

#include <array>
#include <cstdio>

namespace cli {

std::string format_duration(std::uint64_t seconds)
{
    char text[32];
    std::snprintf(text,
                  sizeof text,
                  "%llu:%02u:%02u",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60),
                  static_cast<unsigned>(seconds % 60));
    return text;
}

std::string format_bytes(std::uint64_t bytes)
{
    constexpr std::array<const char*, 5> UNITS = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // The loop stops at PiB, so 2^60 bytes prints as "1024.0 PiB".
    while (value >= 1024.0 && unit + 1 < UNITS.size()) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
    return text;
}

std::string format_progress_line(const engine::ProgressUpdate& update)
{
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3llu%%", static_cast<unsigned long long>(update.percent));
    std::string line = update.action + "  " + percent + "  " + format_bytes(update.processed) + " / " +
                       format_bytes(update.total) + "  " +
                       format_bytes(static_cast<std::uint64_t>(update.speed)) + "/s";
    if (update.processed >= update.total) {
        return line;
    }
    // With no measured speed, eta_seconds is not shown and the placeholder stands in its place.
    return line + "  ETA " + (update.speed > 0.0 ? format_duration(update.eta_seconds) : "--:--:--");
}

} // namespace cli
