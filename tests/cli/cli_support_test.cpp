/*
 * Tests the command-line helpers: exit_status_for mapping exceptions to exit statuses, printable
 * escaping of bytes a terminal would act on, progress and duration formatting, reading secrets
 * from files, descriptors and pipes under a size limit, and validation of config keys and values.
 * Most tests are tables of cases, each run under SCOPED_TRACE so a failure names its case.
 * SecretInputTest gives each test a temporary directory for its files; ConfigValuesTest builds on
 * DataDirTest.
 */
#include "cli/config_values.h"
#include "cli/exit_status.h"
#include "cli/printable.h"
#include "cli/progress_text.h"
#include "cli/secret_input.h"
#include "core/container_format.h"
#include "engine/cipher_policy.h"
#include "engine/messages.h"
#include "engine/password_rules.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tests {
namespace {

using cli::ExitStatus;

// Both the exception type and its message decide the status: an AuthenticationError with the
// file-password message is WrongPassword, while a bare "tag" one is Integrity. "Cannot openly say"
// must stay Failure, so matching cannot be a bare prefix check on "Cannot open". A StatusError's
// own status takes precedence.
TEST(ExitStatus, MapsEngineFailuresToDocumentedStatuses)
{
    struct Case
    {
        const char* what;
        std::exception_ptr error;
        ExitStatus expected;
    };
    const auto error = [](std::string_view text) {
        return std::make_exception_ptr(core::Error(std::string(text)));
    };
    const Case cases[] = {
        {"wrong file password",
         std::make_exception_ptr(
             core::AuthenticationError(std::string(engine::INVALID_FILE_PASSWORD_MESSAGE))),
         ExitStatus::WrongPassword},
        {"wrong login password", error("Invalid login password"), ExitStatus::WrongPassword},
        {"bare tag failure",
         std::make_exception_ptr(core::AuthenticationError("tag")),
         ExitStatus::Integrity},
        {"header signature", error(engine::INTEGRITY_CHECK_FAILED_MESSAGE), ExitStatus::Integrity},
        {"cut short", error(engine::CORRUPTED_CHUNK_MESSAGE), ExitStatus::Integrity},
        {"header cut short", error(core::HEADER_TRUNCATED_MESSAGE), ExitStatus::Integrity},
        {"extension policy", error(engine::EXTENSION_NOT_ALLOWED_MESSAGE), ExitStatus::Refused},
        {"size policy", error(engine::FILE_TOO_LARGE_MESSAGE), ExitStatus::Refused},
        {"strict mode", error(engine::PERMANENT_DECRYPT_DISABLED_MESSAGE), ExitStatus::Refused},
        {"short password", error(engine::PASSWORD_TOO_SHORT_MESSAGE), ExitStatus::Refused},
        {"engine cannot open",
         error("Cannot open a.txt: No such file or directory"),
         ExitStatus::InputOutput},
        {"engine cannot write",
         error("Cannot write a.partial: No space left on device"),
         ExitStatus::InputOutput},
        {"filesystem error",
         std::make_exception_ptr(
             std::filesystem::filesystem_error("rename", std::make_error_code(std::errc::permission_denied))),
         ExitStatus::InputOutput},
        {"damaged header",
         error(std::string(core::HEADER_DAMAGED_MESSAGE) + ": \"salt\" is 4 bytes, not 16"),
         ExitStatus::Integrity},
        {"header that is not JSON",
         error("Encrypted header is not valid JSON (Invalid JSON: syntax error)"),
         ExitStatus::Integrity},
        {"header member of the wrong type",
         error("Container member \"salt\" is not text"),
         ExitStatus::Integrity},
        {"costly key derivation",
         std::make_exception_ptr(
             engine::CostlyKeyDerivationError("Argon2id memory of 4096 MiB", {1ull << 32, 60})),
         ExitStatus::Refused},
        {"not a container", error(core::UNSUPPORTED_FORMAT_MESSAGE), ExitStatus::Failure},
        {"paused", error(engine::ENCRYPTION_PAUSED_MESSAGE), ExitStatus::Failure},
        {"no account", error("User was not found"), ExitStatus::Failure},
        {"a message merely starting alike", error("Cannot openly say"), ExitStatus::Failure},
        {"usage", std::make_exception_ptr(cli::UsageError("bad")), ExitStatus::Usage},
        {"explicit",
         std::make_exception_ptr(cli::StatusError(ExitStatus::InputOutput, "x")),
         ExitStatus::InputOutput},
        {"anything else", std::make_exception_ptr(std::runtime_error("boom")), ExitStatus::Failure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // Rethrowing gives each case as a std::exception reference, the type exit_status_for
            // takes.
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(cli::exit_status_for(e), c.expected);
        }
    }
}

// Valid UTF-8 is kept; backslash is doubled; newline, tab, return and bell get C escapes; ESC,
// DEL, NUL and each byte of invalid or cut-off UTF-8 become three-digit octal. The C1 control
// U+009B and the right-to-left override U+202E are valid UTF-8 yet still escaped.
TEST(Printable, EscapesWhatATerminalWouldActOnAndKeepsPrintableText)
{
    struct Case
    {
        std::string_view text;
        std::string_view shown;
    };
    const Case cases[] = {
        {"quarterly report.pdf", "quarterly report.pdf"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt"},
        {"back\\slash", "back\\\\slash"},
        {"line\nbreak\ttab\rreturn\abell", "line\\nbreak\\ttab\\rreturn\\abell"},
        {"\x1b]0;title\x07\x1b[2J", "\\033]0;title\\a\\033[2J"},
        {"del\x7f", "del\\177"},
        {"not utf-8 \xff\xfe", "not utf-8 \\377\\376"},
        {"cut \xe2\x80", "cut \\342\\200"},
        {"c1 control \xc2\x9b", "c1 control \\302\\233"},
        {"gpj.\xe2\x80\xae"
         "exe",
         "gpj.\\u202Eexe"},
        {std::string_view("nul\0byte", 8), "nul\\000byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(cli::printable(c.text), c.shown);
    }
    // printable_lines keeps real line breaks between lines but escapes control bytes inside each
    // line.
    EXPECT_EQ(cli::printable_lines("Could not decrypt 1 item(s):\n  a\x1b.txt: failed"),
              "Could not decrypt 1 item(s):\n  a\\033.txt: failed");
}

// 3723 s = 1 h 2 min 3 s; hours do not wrap, so 100 h 1 min 1 s shows as 100:01:01.
TEST(ProgressText, ShowsBytesAndEtaAsHoursMinutesSeconds)
{
    EXPECT_EQ(cli::format_duration(0), "0:00:00");
    EXPECT_EQ(cli::format_duration(59), "0:00:59");
    EXPECT_EQ(cli::format_duration(3723), "1:02:03");
    EXPECT_EQ(cli::format_duration(100 * 3600 + 61), "100:01:01");
    EXPECT_EQ(cli::format_bytes(1023), "1023 B");
    // Units step by 1024: 1536 / 1024 = 1.5 KiB, 30000000 / 1048576 = 28.61 MiB, shown as 28.6;
    // 1023 stays in bytes.
    EXPECT_EQ(cli::format_bytes(1536), "1.5 KiB");
    EXPECT_EQ(cli::format_bytes(30000000), "28.6 MiB");

    // 12582912 = 12 x 1048576 gives 12.0 MiB, 2097152 gives 2.0 MiB/s, and 8305 s = 2 h 18 min 25
    // s. The percent is padded to three places after two spaces.
    engine::ProgressUpdate update;
    update.action = "Encrypting";
    update.processed = 12582912;
    update.total = 30000000;
    update.percent = 41;
    update.speed = 2097152.0;
    update.eta_seconds = 8305;
    EXPECT_EQ(cli::format_progress_line(update),
              "Encrypting   41%  12.0 MiB / 28.6 MiB  2.0 MiB/s  ETA 2:18:25");
    // With no speed the ETA shows dashes instead of a number.
    update.speed = 0.0;
    EXPECT_EQ(cli::format_progress_line(update),
              "Encrypting   41%  12.0 MiB / 28.6 MiB  0 B/s  ETA --:--:--");
    // At 100 percent the ETA is left off entirely.
    update.processed = update.total;
    update.percent = 100;
    EXPECT_EQ(cli::format_progress_line(update), "Encrypting  100%  28.6 MiB / 28.6 MiB  0 B/s");
}

class SecretInputTest : public ::testing::Test
{
protected:
    TempDir m_dir{"secret-input"};
};

// Only the first line is kept, with its LF or CRLF removed; spaces stay, and an empty file gives
// an empty secret.
TEST_F(SecretInputTest, ReadsTheFirstLineOfAFile)
{
    struct Case
    {
        const char* content;
        const char* expected;
    };
    const Case cases[] = {
        {"hunter22\n", "hunter22"},
        {"hunter22\r\nsecond line\n", "hunter22"},
        {"no line end", "no line end"},
        {"", ""},
        {"  spaces kept  \n", "  spaces kept  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(m_dir / "pw", c.content);
        EXPECT_EQ(std::string(core::as_text(cli::read_secret_file(m_dir / "pw"))), c.expected);
    }
}

TEST_F(SecretInputTest, StopsAtTheLimitAndNamesWhatFailed)
{
    // The limit is inclusive: 5000 bytes pass a limit of 5000 and fail one of 4999.
    write_file(m_dir / "long", std::string(5000, 'x'));
    EXPECT_EQ(cli::read_secret_file(m_dir / "long", 5000).size(), 5000U);
    // Returns the status and message of a thrown StatusError, or Ok with an empty message when the
    // read succeeds.
    const auto status_of = [](const auto& read) {
        try {
            read();
        } catch (const cli::StatusError& e) {
            return std::make_pair(e.status(), std::string(e.what()));
        }
        return std::make_pair(ExitStatus::Ok, std::string());
    };
    const auto too_long = status_of([&] { (void)cli::read_secret_file(m_dir / "long", 4999); });
    EXPECT_EQ(too_long.first, ExitStatus::InputOutput);
    // The failure message must name the file it was reading.
    EXPECT_NE(too_long.second.find((m_dir / "long").string()), std::string::npos);

    // An endless source ends at the limit, not at the end of memory.
    const auto endless = status_of([] { (void)cli::read_secret_file("/dev/zero"); });
    EXPECT_EQ(endless.first, ExitStatus::InputOutput);
    EXPECT_NE(endless.second.find("/dev/zero"), std::string::npos);

    // Missing files and directories fail with InputOutput, and the message carries the system's
    // error text.
    const auto missing = status_of([&] { (void)cli::read_secret_file(m_dir / "missing"); });
    EXPECT_EQ(missing.first, ExitStatus::InputOutput);
    EXPECT_NE(missing.second.find("No such file or directory"), std::string::npos);
    const auto folder = status_of([&] { (void)cli::read_secret_file(m_dir.path()); });
    EXPECT_EQ(folder.first, ExitStatus::InputOutput);
    EXPECT_NE(folder.second.find("Is a directory"), std::string::npos);

    // /dev/zero never yields a line end, so both descriptor readers must stop at their limit of
    // 4096.
    const int zero = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(zero, 0);
    EXPECT_EQ(status_of([&] { (void)cli::read_secret_line_from(zero, 4096); }).first,
              ExitStatus::InputOutput);
    EXPECT_EQ(status_of([&] { (void)cli::read_secret_stream(zero, 4096); }).first, ExitStatus::InputOutput);
    ::close(zero);
}

// The line reader must not read past the line end, so the pipe still holds "second\n" for
// read_secret_stream, which returns it unchanged. Closing the write end lets that read see the end
// of input.
TEST_F(SecretInputTest, LineFromAStreamLeavesTheRestUnread)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = "first\r\nsecond\n";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    EXPECT_EQ(std::string(core::as_text(cli::read_secret_line_from(fds[0]))), "first");
    EXPECT_EQ(std::string(core::as_text(cli::read_secret_stream(fds[0]))), "second\n");
    ::close(fds[0]);
}

class ConfigValuesTest : public DataDirTest
{
};

// Each key has its own rule: a session timeout of 0 or 121 fails while 30 with a trailing blank
// passes; a chunk size of 64 passes and 65 fails; extensions need a leading dot, though an empty
// list passes. A misspelled key, "__critical_config_sig" and an empty key all fail with
// UsageError.
TEST_F(ConfigValuesTest, AcceptsOnlyKnownKeysWithValuesOfTheirKind)
{
    struct Case
    {
        const char* key;
        const char* value;
        bool accepted;
    };
    const Case cases[] = {
        {"session_timeout_minutes", "30", true},
        {"session_timeout_minutes", "abc", false},
        {"session_timeout_minutes", "0", false},
        {"session_timeout_minutes", "121", false},
        {"session_timeout_minutes", "30 ", true},
        {"session_timeout_minutes", "3.5", false},
        {"policy_max_file_size_mb", "0", true},
        {"policy_max_file_size_mb", "-1", false},
        {"performance_chunk_size_mb", "64", true},
        {"performance_chunk_size_mb", "65", false},
        {"strict_zero_knowledge_mode", "1", true},
        {"strict_zero_knowledge_mode", "yes", false},
        {"owner_email", "owner@example.org", true},
        {"owner_email", "owner", false},
        {"owner_email", "a@b@c", false},
        {"policy_allowed_extensions", ".txt,.pdf", true},
        {"policy_allowed_extensions", "", true},
        {"policy_allowed_extensions", "txt,pdf", false},
        {"policy_forced_algorithm", "chacha20", true},
        {"policy_forced_algorithm", "DES", false},
        {"app_mode", "production", true},
        {"app_mode", "prod", false},
        {"api_base_url", "https://relay.example.org", true},
        {"api_base_url", "ftp://relay.example.org", false},
        {"app_language", "tr", true},
        {"app_language", "t", false},
        {"container_vhd_path", "C:\\vault.vhdx", true},
        {"polciy_versions_to_keep", "3", false},
        {"__critical_config_sig", "00", false},
        {"", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        if (c.accepted) {
            EXPECT_NO_THROW(cli::check_config_value(c.key, c.value));
        } else {
            EXPECT_THROW(cli::check_config_value(c.key, c.value), cli::UsageError);
        }
    }
    // check_config_key checks only the name; a misspelling still fails.
    EXPECT_NO_THROW(cli::check_config_key("resend_api_key"));
    EXPECT_THROW(cli::check_config_key("resend_api_kye"), cli::UsageError);
}

// A rejected value for a secret key must not appear in the error text, which would print it.
TEST_F(ConfigValuesTest, NeverRepeatsARejectedSecret)
{
    try {
        cli::check_config_value("audit_signing_key", "not-hex-secret-value");
        FAIL() << "accepted";
    } catch (const cli::UsageError& e) {
        EXPECT_EQ(std::string(e.what()).find("not-hex-secret-value"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace tests
