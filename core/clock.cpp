/*
 * Supplies the process wall clock with a source that tests can replace, and converts time points
 * to and from two UTC text forms. now() reads the optional replacement under a mutex, so
 * set_clock_for_testing may swap it while other threads read the time. format_utc and utc_stamp14
 * share to_utc_tm, which splits a time into calendar fields after dropping the fraction of a
 * second. parse_utc reads what format_utc writes and leaves calendar checks to std::chrono.
 */
#include "core/clock.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace core {
namespace {

std::mutex g_clock_mutex;
// An empty function means the real system clock is used.
std::function<Clock::time_point()> g_clock_source;

std::tm to_utc_tm(Clock::time_point when)
{
    // floor rather than truncation toward zero, so a time before the epoch still splits into a
    // whole second and a non-negative fraction: -0.5 s floors to -1 s, leaving 500000 µs for
    // format_utc.
    const std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return tm;
}

// Reads exactly `count` ASCII digits at `pos` ("2025" at 0 with count 4 gives 2025); on a short
// text or a non-digit it returns false and leaves `out` unchanged.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out)
{
    if (pos + count > text.size()) {
        return false;
    }
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

} // namespace

Clock::time_point now()
{
    // The source runs while the lock is held, so a source that itself calls now() would deadlock
    // on this non-recursive mutex.
    std::lock_guard lock(g_clock_mutex);
    return g_clock_source ? g_clock_source() : Clock::now();
}

void set_clock_for_testing(std::function<Clock::time_point()> source)
{
    std::lock_guard lock(g_clock_mutex);
    g_clock_source = std::move(source);
}

std::string format_utc(Clock::time_point when)
{
    const std::tm tm = to_utc_tm(when);
    // Time minus its floored second always lies in 0 to 999999, so %06lld always prints exactly
    // six digits.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            when - std::chrono::floor<std::chrono::seconds>(when))
                            .count();
    char buf[96];
    std::snprintf(buf,
                  sizeof buf,
                  "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00",
                  tm.tm_year + 1900,
                  tm.tm_mon + 1,
                  tm.tm_mday,
                  tm.tm_hour,
                  tm.tm_min,
                  tm.tm_sec,
                  static_cast<long long>(micros));
    return buf;
}

std::string utc_now()
{
    return format_utc(now());
}

std::string utc_stamp14(Clock::time_point when)
{
    const std::tm tm = to_utc_tm(when);
    char buf[80];
    std::snprintf(buf,
                  sizeof buf,
                  "%04d%02d%02d%02d%02d%02d",
                  tm.tm_year + 1900,
                  tm.tm_mon + 1,
                  tm.tm_mday,
                  tm.tm_hour,
                  tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::optional<Clock::time_point> parse_utc(std::string_view text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // read_digits at position 0 guarantees four characters and the size test guarantees nineteen
    // before any text[i] index, so short input returns nullopt without reading past the end.
    if (!read_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !read_digits(text, 5, 2, month) || text[7] != '-' || !read_digits(text, 8, 2, day) ||
        text[10] != 'T' || !read_digits(text, 11, 2, hour) || text[13] != ':' ||
        !read_digits(text, 14, 2, minute) || text[16] != ':' || !read_digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    long long micros = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the sixth are consumed but dropped, which truncates: ".1234567" reads
            // as 123456 µs.
            if (digits < 6) {
                micros = micros * 10 + (text[pos] - '0');
            }
            ++digits;
            ++pos;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        // Short fractions are scaled up to microseconds: ".5" gives 5, then five multiplications
        // by ten give 500000.
        for (int d = digits; d < 6; ++d) {
            micros *= 10;
        }
    }
    const std::string_view offset = text.substr(pos);
    // "+00:00", "Z" and no offset all mean UTC; any other offset is rejected rather than
    // converted.
    if (offset != "+00:00" && offset != "Z" && !offset.empty()) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year{year},
                             std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    // ymd.ok() rejects dates such as February 30; a second of 60 is let through for a leap second
    // and lands on the next minute's :00.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    return sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
}

} // namespace core
