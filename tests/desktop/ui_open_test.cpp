/*
 * Tests the rules used when a stored file is opened: the file name for a temporary copy, and the
 * external-open and preview timeouts taken from a setting, the environment and clamps. It also
 * covers the seconds left on a lock, which suffixes can be previewed, the removal of undecodable
 * UTF-8, the texts for wrong-password audits and mail, and the "id | time | name" text used to
 * pick a version. Each table row is labelled with SCOPED_TRACE so a failure names its row.
 */
#include "desktop/rules/ui_open.h"
#include "desktop/text/catalogue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(UiOpen, CopyNameNeverLeavesTheSessionFolder)
{
    struct Case
    {
        const char* stored;
        const char* expected;
    };
    // Only the last component is kept, with either slash or backslash as separator, after
    // trimming. A last component that is empty, "." or ".." falls back. For example, "a/.." and
    // "dir/" both fall back, while "a/../../b" keeps b.
    const std::vector<Case> cases = {
        {"report.txt", "report.txt"},
        {"  report.txt ", "report.txt"},
        {"../x", "x"},
        {"a/../../b", "b"},
        {"..", "fallback.bin"},
        {".", "fallback.bin"},
        {"", "fallback.bin"},
        {"   ", "fallback.bin"},
        {"/abs/x", "x"},
        {"dir/", "fallback.bin"},
        {"..\\..\\win.txt", "win.txt"},
        {"a/..", "fallback.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(desktop::safe_copy_name(c.stored, "fallback.bin"), c.expected);
    }
    // Built with an explicit length of 3 so the embedded NUL is really passed in. A name holding
    // NUL falls back.
    EXPECT_EQ(desktop::safe_copy_name(std::string("a\0b", 3), "fallback.bin"), "fallback.bin");
}

TEST(UiOpen, TimeoutsFollowSettingThenEnvironmentAndAreClamped)
{
    struct Case
    {
        const char* setting;
        std::optional<std::string> environment;
        int external;
        int preview;
    };
    // A whole-number setting wins over the environment, as in 90 against 200. With neither usable,
    // external is 60. External is clamped to 15 through 300. Preview is half of external, clamped
    // to 30 through 90: 120 gives 60, 181 gives 90, 15 gives 30.
    const std::vector<Case> cases = {
        {"", std::nullopt, 60, 30},
        {"600", std::nullopt, 300, 90},
        {"abc", std::nullopt, 60, 30},
        {" 120 ", std::nullopt, 120, 60},
        {"5", std::nullopt, 15, 30},
        {"-40", std::nullopt, 15, 30},
        {"", std::string("200"), 200, 90},
        {"", std::string("x"), 60, 30},
        {"90", std::string("200"), 90, 45},
        {"181", std::nullopt, 181, 90},
        {"1.5", std::nullopt, 60, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " / " + c.environment.value_or("<unset>"));
        // Turns the owned optional string into an optional view, keeping nullopt for an unset
        // environment variable.
        const int external = desktop::external_open_timeout_seconds(
            c.setting, c.environment ? std::optional<std::string_view>(*c.environment) : std::nullopt);
        EXPECT_EQ(external, c.external);
        EXPECT_EQ(desktop::preview_session_timeout_seconds(external), c.preview);
    }
}

TEST(UiOpen, LockRemainingCountsWholeSecondsAndNeverGoesBelowZero)
{
    // parse_utc returns an optional. Dereferencing it relies on this literal parsing.
    const auto now = *core::parse_utc("2026-03-01T10:00:00.000000+00:00");
    EXPECT_EQ(desktop::lock_remaining_seconds("2026-03-01T10:05:00.000000+00:00", now), 300);
    // 1.9 seconds ahead counts as 1, so partial seconds are dropped. Times in the past, empty text
    // and unparsable text all give 0.
    EXPECT_EQ(desktop::lock_remaining_seconds("2026-03-01T10:00:01.900000+00:00", now), 1);
    EXPECT_EQ(desktop::lock_remaining_seconds("2026-03-01T09:59:59.000000+00:00", now), 0);
    EXPECT_EQ(desktop::lock_remaining_seconds("", now), 0);
    EXPECT_EQ(desktop::lock_remaining_seconds("not a time", now), 0);
}

TEST(UiOpen, PreviewKindsLimitsAndPolicy)
{
    const std::vector<std::string> defaults = {".txt", ".md", ".pdf", ".png", ".jpg", ".jpeg", ".json"};
    struct Case
    {
        const char* suffix;
        desktop::PreviewKind kind;
        bool limited;
        bool allowed_by_default;
    };
    using K = desktop::PreviewKind;
    // Text and image kinds are size-limited, while pdf and other are not. Default permission comes
    // only from the defaults list: .jpeg is in it, .bmp is not.
    const std::vector<Case> cases = {
        {".txt", K::text, true, true},
        {".md", K::text, true, true},
        {".json", K::text, true, true},
        {".csv", K::text, true, false},
        {".log", K::text, true, false},
        {".py", K::text, true, false},
        {".png", K::image, true, true},
        {".jpeg", K::image, true, true},
        {".bmp", K::image, true, false},
        {".gif", K::image, true, false},
        {".pdf", K::pdf, false, true},
        {".docx", K::other, false, false},
        {"", K::other, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(desktop::preview_kind(c.suffix), c.kind);
        EXPECT_EQ(desktop::preview_size_limited(c.suffix), c.limited);
        EXPECT_EQ(desktop::preview_allowed_by_policy(c.suffix, defaults), c.allowed_by_default);
    }
    // Policy entries are trimmed and matched without regard to case. The entry " CSV " with no dot
    // still admits ".csv".
    EXPECT_TRUE(desktop::preview_allowed_by_policy(".csv", {".txt", " CSV "}));
    // An empty policy list, or one holding only blank entries, allows every suffix.
    EXPECT_TRUE(desktop::preview_allowed_by_policy(".docx", {}));
    EXPECT_TRUE(desktop::preview_allowed_by_policy(".docx", {" ", ""}));
}

TEST(UiOpen, UndecodableBytesAreDroppedAndValidTextKept)
{
    struct Case
    {
        std::string bytes;
        std::string text;
    };
    // Each invalid sequence is dropped while following ASCII survives, even when that ASCII byte
    // broke the sequence. NUL is valid UTF-8 and is kept, so that row is built with an explicit
    // length.
    const std::vector<Case> cases = {
        {"plain text\n", "plain text\n"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92"},
        {"a\xFF"
         "b",
         "ab"},
        {"a\xC3", "a"}, // cut short at the end
        {"\xC0\xAF"
         "x",
         "x"}, // overlong "/"
        {"\xED\xA0\x80"
         "y",
         "y"}, // surrogate half
        {"\xF4\x90\x80\x80"
         "z",
         "z"}, // above U+10FFFF
        {"\xE2\x82"
         "A",
         "A"}, // sequence broken by an ASCII byte
        {std::string("n\0l", 3), std::string("n\0l", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(desktop::drop_undecodable_utf8(c.bytes), c.text);
    }
}

TEST(UiOpen, WrongPasswordDetailsAndMailNameCountsAndLocks)
{
    // The current language is process-wide state, so it is set first to make the expected English
    // strings hold.
    desktop::set_current_language("en");
    // An empty reason becomes "wrong_password". Lock sentences appear only for nonzero minutes,
    // the global lock before the device lock.
    EXPECT_EQ(desktop::wrong_password_audit_details("", 3, 0, 0),
              "wrong_password | Wrong password attempt recorded. Total: 3");
    EXPECT_EQ(
        desktop::wrong_password_audit_details("startup", 5, 5, 5),
        "startup | Wrong password attempt recorded. Total: 5 | This file has been locked for 5 minutes. | "
        "This file has been locked on this device for 5 minutes.");
    EXPECT_EQ(desktop::wrong_password_mail_body("a.txt", 10, 10, 4, 0),
              "Wrong password attempt detected for a.txt on this device.\nGlobal attempts: 10\n"
              "Global lock minutes: 10\nDevice attempts: 4\nDevice lock minutes: 0");
    // The phrase is matched without regard to case and may appear anywhere in the message.
    EXPECT_TRUE(desktop::is_wrong_password_message("Invalid file password"));
    EXPECT_TRUE(desktop::is_wrong_password_message("x: INVALID FILE PASSWORD"));
    EXPECT_FALSE(desktop::is_wrong_password_message("Corrupted encrypted chunk"));
}

TEST(UiOpen, VersionChoiceRoundTrips)
{
    const std::string text =
        desktop::version_choice_text(42, "2026-01-02T03:04:05.000000+00:00", "a.txt.1.version");
    EXPECT_EQ(text, "42 | 2026-01-02T03:04:05.000000+00:00 | a.txt.1.version");
    EXPECT_EQ(desktop::version_id_from_choice(text), 42);
    // The id is the trimmed number before the first bar. A non-numeric first field, zero, or empty
    // text gives nullopt.
    EXPECT_EQ(desktop::version_id_from_choice(" 7|x"), 7);
    EXPECT_EQ(desktop::version_id_from_choice("x | 7"), std::nullopt);
    EXPECT_EQ(desktop::version_id_from_choice("0 | a"), std::nullopt);
    EXPECT_EQ(desktop::version_id_from_choice(""), std::nullopt);
}

} // namespace
