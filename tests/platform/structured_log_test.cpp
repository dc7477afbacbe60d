/*
 * Tests the JSON-lines event log: each log_event call appends one line to data_dir()/logs, and
 * tail_logs reads the lines back. A record starts with a microsecond UTC timestamp and the event
 * name, then the given fields in call order, with non-ASCII escaped. Other cases cover a file
 * renamed over the log, the tail count's lower bound, invalid bytes, concurrent writers, and crash
 * records from a caught exception and from std::terminate.
 */
#include "platform/app_runtime.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {
namespace fs = std::filesystem;

class StructuredLogTest : public tests::DataDirTest
{
};

TEST_F(StructuredLogTest, RecordsStartWithTimeAndEventThenFieldsInOrder)
{
    // Fields are name-value pairs; values may be strings or numbers, and the number 3 is written
    // unquoted.
    platform::log_event("status", {{"message", "Encrypted 2 file(s) in place"}});
    platform::log_event("device_trusted", {{"username", "owner"}, {"device", "Laptop \xc3\xa9"}});
    platform::log_event("background_mode_enabled");
    platform::log_event("warn", {{"path", fs::path("/v/a b.txt").string()}, {"count", 3}});

    EXPECT_EQ(platform::get_log_path(), data_dir() / "logs" / "tarnwick.jsonl");
    const auto lines = platform::tail_logs();
    ASSERT_EQ(lines.size(), 4u);
    // Requires six fractional digits and an explicit +00:00 offset; the full-line regexes then fix
    // field order and the ', ' and ': ' separators.
    const std::string ts = R"("ts": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00")";
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex("\\{" + ts +
                   R"re(, "event": "status", "message": "Encrypted 2 file\(s\) in place"\})re")));
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex("\\{" + ts +
                   R"re(, "event": "device_trusted", "username": "owner", "device": "Laptop \\u00e9"\})re")));
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex("\\{" + ts + R"re(, "event": "background_mode_enabled"\})re")));
    EXPECT_TRUE(std::regex_match(
        lines[3], std::regex("\\{" + ts + R"re(, "event": "warn", "path": "/v/a b.txt", "count": 3\})re")));
    // The last record also ends in a newline, so a later append never joins onto it.
    EXPECT_EQ(tests::read_file(platform::get_log_path()).back(), '\n');
}

TEST_F(StructuredLogTest, AFilePutInTheLogsPlaceTakesTheNextLines)
{
    platform::log_event("status", {{"message", "before"}});
    // As a restore of the data folder does: another file is renamed over the log.
    const fs::path restored = data_dir() / "logs" / "restored.jsonl";
    tests::write_file(restored, "{\"event\": \"restored\"}\n");
    // The next record must land after the restored line, not in the replaced file through a handle
    // kept open; the earlier before record disappears with that file.
    fs::rename(restored, platform::get_log_path());
    platform::log_event("status", {{"message", "after"}});
    const auto lines = platform::tail_logs();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"event\": \"restored\"}");
    EXPECT_NE(lines[1].find("\"after\""), std::string::npos) << lines[1];
}

TEST_F(StructuredLogTest, TailKeepsAtLeastOneLineAndDropsBrokenBytes)
{
    // A log that does not exist yet gives an empty list rather than an error.
    EXPECT_TRUE(platform::tail_logs().empty());
    tests::write_file(platform::get_log_path(), "one\ntw\xffo\nthree\n");
    // Counts of zero or below are raised to one; the 0xff byte is dropped, turning the middle line
    // into two; a count larger than the file returns all three lines.
    EXPECT_EQ(platform::tail_logs(0), std::vector<std::string>{"three"});
    EXPECT_EQ(platform::tail_logs(-5), std::vector<std::string>{"three"});
    EXPECT_EQ(platform::tail_logs(2), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(platform::tail_logs(50).size(), 3u);
}

TEST_F(StructuredLogTest, ThreadsNeverInterleaveWithinALine)
{
    // Four threads each write 300 records of 200 identical letters; a line that mixes letters or
    // is cut short fails the regex, and the total of 1200 shows none were lost.
    constexpr int PER_THREAD = 300;
    auto writer = [](int id) {
        for (int i = 0; i < PER_THREAD; ++i) {
            platform::log_event("status", {{"message", std::string(200, static_cast<char>('a' + id))}});
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(writer, t);
    }
    for (auto& t : threads) {
        t.join();
    }
    const auto lines = platform::tail_logs(100000);
    ASSERT_EQ(lines.size(), 4u * PER_THREAD);
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(
            line,
            std::regex(
                R"re(\{"ts": "[^"]+", "event": "status", "message": "(a{200}|b{200}|c{200}|d{200})"\})re")))
            << line;
    }
}

TEST_F(StructuredLogTest, UnhandledExceptionIsRecordedAsCrash)
{
    try {
        throw std::runtime_error("disk vanished");
    } catch (...) {
        // The crash record carries the exception's type name, its what() text and a traceback
        // containing the word Traceback.
        platform::report_unhandled_exception(std::current_exception());
    }
    const auto lines = platform::tail_logs(1);
    ASSERT_EQ(lines.size(), 1u);
    const core::Json record = core::parse_json(lines[0]);
    EXPECT_EQ(record["event"], "crash");
    EXPECT_EQ(record["error_type"], "std::runtime_error");
    EXPECT_EQ(record["error"], "disk vanished");
    EXPECT_NE(record["traceback"].get<std::string>().find("Traceback"), std::string::npos);
}

TEST_F(StructuredLogTest, TerminateWritesCrashRecordBeforeTheProcessEnds)
{
    // EXPECT_DEATH runs the block in a child process, so the crash record must already be in the
    // shared log file when that process ends; the empty pattern accepts any death message.
    EXPECT_DEATH(
        {
            platform::install_crash_reporting();
            // An exception leaving a thread's function reaches std::terminate directly.
            std::thread([] { throw std::logic_error("escaped every handler"); }).join();
        },
        "");
    const auto lines = platform::tail_logs(5);
    ASSERT_FALSE(lines.empty());
    const core::Json record = core::parse_json(lines.back());
    EXPECT_EQ(record["event"], "crash");
    EXPECT_EQ(record["error_type"], "std::logic_error");
    EXPECT_EQ(record["error"], "escaped every handler");
}

} // namespace
