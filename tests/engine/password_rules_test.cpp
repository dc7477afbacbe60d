/*
 * Covers the password rules: which passwords count as strong, the minimum length counted in
 * characters, and how recipient identifiers are normalised before hashing. It also tests the
 * operator prompts: a handler installed with set_operator_prompts receives every info, error and
 * secret prompt until it is reset with nullptr. Without a terminal, the console prompt reads one
 * line of standard input per call.
 */
#include "core/errors.h"
#include "engine/operator_prompts.h"
#include "engine/password_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tests {
namespace {

TEST(PasswordRulesTest, StrengthNeedsEveryClassInAscii)
{
    struct Case
    {
        const char* password;
        bool strong;
    };
    // Each case holds all the classes but one, or uses a borderline character, so a failure points
    // to a single rule.
    const Case cases[] = {
        {"Abc12!", true},
        {"abc12!", false}, // no capital
        {"Abcde!", false}, // no digit
        {"Abc12~", false}, // the tilde is not special
        {"Abc12`", false}, // nor the grave accent
        {"Abc12|", true},  // the vertical bar is
        {"\xC3\x89"
         "bc12!",
         false},           // an accented capital is no capital
        {"Ab1!", false},   // too short whatever it holds
        {"ABC12!", false}, // no small letter
        {"Abc1 !", true},
    };
    for (const Case& c : cases) {
        // Tracing with the password names the failing case in the output.
        SCOPED_TRACE(c.password);
        EXPECT_EQ(engine::is_strong_password(c.password), c.strong);
    }
}

TEST(PasswordRulesTest, MinimumCountsCodePoints)
{
    EXPECT_NO_THROW(engine::validate_password_minimum("abcdef"));
    // Five two-byte characters are ten bytes but only five characters.
    try {
        // Ten bytes would pass a byte count; failing here shows the minimum counts characters.
        engine::validate_password_minimum("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
        ADD_FAILURE() << "five characters passed";
    } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), "Password must be at least 6 characters long");
    }
    // Four characters fail, however strong they are.
    EXPECT_THROW(engine::validate_password_minimum("Ab1!"), core::Error);
    // Six two-byte characters pass.
    EXPECT_NO_THROW(engine::validate_password_minimum("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
}

TEST(PasswordRulesTest, RecipientPasswordAndFingerprintIgnoreCaseAndBlanks)
{
    const core::SecureBytes plain = engine::derive_recipient_package_password("pkg-pass", "bob@example.org");
    const core::SecureBytes messy =
        engine::derive_recipient_package_password("pkg-pass", "  Bob@Example.ORG ");
    // Surrounding blanks and letter case in the identifier do not change the derived password.
    EXPECT_EQ(core::as_text(plain), core::as_text(messy));
    // sha256("pkg-pass|bob@example.org"), from Python's hashlib.
    EXPECT_EQ(core::as_text(plain), "b199e367c2c70637105a068a27ec7f6ea6a36477230510eb70fc116051232e4e");
    // An identifier of blanks only, or none at all, leaves the package password as it is.
    EXPECT_EQ(core::as_text(engine::derive_recipient_package_password("pkg-pass", "   ")), "pkg-pass");
    EXPECT_EQ(core::as_text(engine::derive_recipient_package_password("pkg-pass")), "pkg-pass");

    // The identifier hash follows the same normalisation, so differently spaced and cased forms
    // give one value.
    EXPECT_EQ(engine::hash_recipient_identifier(" BOB@example.org"),
              engine::hash_recipient_identifier("bob@EXAMPLE.org  "));
    // sha256("bob@example.org").
    EXPECT_EQ(engine::hash_recipient_identifier("bob@example.org"),
              "686b5e4cf4f963adf8f51468a48028ef8d15bd02fa335f821279a3d1678c9615");
}

// Records each call as kind, title and text joined by colons, in call order; every secret prompt
// is answered with "answer".
class RecordingPrompts final : public engine::OperatorPrompts
{
public:
    void show_info(std::string_view title, std::string_view text) override
    {
        seen.push_back("info:" + std::string(title) + ":" + std::string(text));
    }
    void show_error(std::string_view title, std::string_view text) override
    {
        seen.push_back("error:" + std::string(title) + ":" + std::string(text));
    }
    core::SecureBytes prompt_secret(std::string_view title, std::string_view prompt) override
    {
        seen.push_back("secret:" + std::string(title) + ":" + std::string(prompt));
        return core::secure_from("answer");
    }
    std::vector<std::string> seen;
};

TEST(OperatorPromptsTest, InstalledHandlerReplacesTheConsoleUntilReset)
{
    auto recorder = std::make_shared<RecordingPrompts>();
    engine::set_operator_prompts(recorder);
    engine::show_info("Resume", "Found");
    engine::show_error("Resume", "Broken");
    EXPECT_EQ(core::as_text(engine::prompt_secret("Resume", "File password for a.txt:")), "answer");
    // Resetting with nullptr takes the recorder out, so later prompts are not recorded.
    engine::set_operator_prompts(nullptr);
    EXPECT_EQ(recorder->seen,
              (std::vector<std::string>{
                  "info:Resume:Found", "error:Resume:Broken", "secret:Resume:File password for a.txt:"}));
}

TEST(OperatorPromptsTest, ConsolePromptWithoutTerminalReadsOneLineFromInput)
{
    // With a controlling terminal the console would (rightly) ask there.
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    // When /dev/tty opens, the console would ask there rather than read standard input, so the
    // test cannot run.
    if (tty >= 0) {
        ::close(tty);
        GTEST_SKIP() << "this process has a terminal";
    }
    // Standard input replaced by a pipe holding two lines; only the first is taken.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The first line ends in CR LF, and the expected "secret one" shows both are stripped.
    const std::string input = "secret one\r\nsecond line\n";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    // Standard input is saved with dup so it can be put back after the pipe has been read.
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    const auto console = engine::console_operator_prompts();
    const core::SecureBytes first = console->prompt_secret("Resume", "File password for a.txt:");
    const core::SecureBytes second = console->prompt_secret("Resume", "again:");
    // A third call at the end of input returns an empty secret rather than blocking.
    const core::SecureBytes none = console->prompt_secret("Resume", "again:");
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(core::as_text(first), "secret one");
    EXPECT_EQ(core::as_text(second), "second line");
    EXPECT_TRUE(none.empty());
}

} // namespace
} // namespace tests
