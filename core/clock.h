#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using Clock = std::chrono::system_clock;

/// Wall-clock now; tests may replace the source with set_clock_for_testing.
Clock::time_point now();
/// Replaces the wall-clock source; an empty function restores the real clock.
void set_clock_for_testing(std::function<Clock::time_point()> source);

/// UTC time as ISO 8601 with microseconds and an explicit offset,
/// e.g. "2025-03-01T09:15:02.123456+00:00"; text order is time order.
std::string utc_now();
std::string format_utc(Clock::time_point when);
/// Reads the form above, with or without the fraction; nullopt when malformed.
std::optional<Clock::time_point> parse_utc(std::string_view text);
/// Fourteen digits, year to second ("20250301091502"), for file-name stamps.
std::string utc_stamp14(Clock::time_point when);

} // namespace core
