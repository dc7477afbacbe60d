/*
 * Tests how mail settings are gathered: the parsing of .env text, and which source wins for the
 * relay address, sender, Resend key and test recipient. It also checks when resolved values are
 * written back into the settings. The fixture gives each test its own data, working and resource
 * folders and clears the mail variables, so the only .env files seen are those a test writes. The
 * free tests at the end cover spotting a relay service by its command line, and lossy UTF-8
 * decoding.
 */
#include "core/errors.h"
#include "tests/mail/mail_fixture.h"

#include <gtest/gtest.h>

namespace tests {
namespace {

using mail::DotenvValues;

TEST(DotenvParse, ReadsKeysAndValuesLineByLine)
{
    struct Case
    {
        const char* name;
        std::string text;
        DotenvValues expected;
    };
    // Worked cases: a line splits at its first '=', so "RESEND_API_KEY =  re_abc=def==" keeps the
    // later '=' in the value. Key and value are trimmed, lines starting with '#' after blanks are
    // skipped, as are lines without '=', and quotes and $ stay literal. CR before LF is dropped, a
    // later line replaces an earlier key and a leading byte-order mark is removed.
    const std::vector<Case> cases = {
        {"value holding '='", "  RESEND_API_KEY =  re_abc=def==  \n", {{"RESEND_API_KEY", "re_abc=def=="}}},
        {"comments, blanks and lines without '='",
         "# MAIL_FROM=commented@example.org\n\n   \nJUST TEXT\n  # API_BASE_URL=x\nMAIL_FROM=a@example.org\n",
         {{"MAIL_FROM", "a@example.org"}}},
        {"quotes kept, nothing expanded",
         "MAIL_FROM=\"Ops <ops@example.org>\"\nAPI_BASE_URL=$HOME/x\n",
         {{"MAIL_FROM", "\"Ops <ops@example.org>\""}, {"API_BASE_URL", "$HOME/x"}}},
        {"CRLF line ends and a last line without one", "A=1\r\nB = 2", {{"A", "1"}, {"B", "2"}}},
        {"later line wins, empty value kept", "A=1\nA=\n", {{"A", ""}}},
        {"byte-order mark before the first key", "\xEF\xBB\xBFRESEND_API_KEY=k\n", {{"RESEND_API_KEY", "k"}}},
        {"UTF-8 value", "MAIL_FROM=g\xC3\xBCl@example.org\n", {{"MAIL_FROM", "g\xC3\xBCl@example.org"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DotenvValues values;
        mail::parse_dotenv(c.text, values);
        EXPECT_EQ(values, c.expected);
    }
}

TEST(DotenvParse, RejectsTextThatIsNotUtf8)
{
    // The last case breaks only its second line, yet the whole text is rejected, not just that
    // line.
    for (const std::string& text : {std::string("MAIL_FROM=caf\xE9\n"),       // Latin-1
                                    std::string("A=\xED\xA0\x80\n"),          // encoded surrogate
                                    std::string("A=\xC0\xAF\n"),              // overlong "/"
                                    std::string("A=ok\nB=\xF0\x9F\x98\n")}) { // truncated
        SCOPED_TRACE(text);
        DotenvValues values;
        EXPECT_THROW(mail::parse_dotenv(text, values), core::Error);
    }
}

class MailSettingsTest : public MailTest
{
};

TEST_F(MailSettingsTest, LaterDotenvFilesOverrideEarlierOnesAndAreReadAfresh)
{
    // The working, data and resource folders are read in that order, with later files winning key
    // by key: the sender comes from the data file, while the recipient, set only in the
    // working-folder file, still comes from there.
    write_file(work_dir() / ".env", "MAIL_FROM=cwd@example.org\nRESEND_TEST_RECIPIENT=cwd-r@example.org\n");
    write_file(data_dir() / ".env", "MAIL_FROM=data@example.org\n");
    write_file(resource_dir() / ".env", "# nothing here\n");
    EXPECT_EQ(mail::resolve_sender(), "data@example.org");
    EXPECT_EQ(mail::resolve_test_recipient(), "cwd-r@example.org");

    // Changing a file changes the next answer with no reset, so files are read on every call.
    write_file(resource_dir() / ".env", "MAIL_FROM=resource@example.org\n");
    EXPECT_EQ(mail::resolve_sender(), "resource@example.org");

    std::filesystem::remove(resource_dir() / ".env");
    std::filesystem::remove(data_dir() / ".env");
    EXPECT_EQ(mail::resolve_sender(), "cwd@example.org");
}

TEST_F(MailSettingsTest, AFileReachedTwiceIsListedOnce)
{
    // With the resource folder set to the working folder, the same .env is reached twice but
    // listed once.
    core::set_resource_dir_for_testing(work_dir());
    write_file(work_dir() / ".env", "A=1\n");
    EXPECT_EQ(mail::dotenv_files().size(), 1U);
}

TEST_F(MailSettingsTest, DotenvThatIsNotUtf8FailsTheOperationThatReadsIt)
{
    // An invalid .env fails diagnostics, sending and syncing alike with core::Error, instead of
    // being skipped.
    write_file(data_dir() / ".env", "MAIL_FROM=caf\xE9@example.org\n");
    use_direct_mode();
    EXPECT_THROW(static_cast<void>(mail::get_mail_diagnostics()), core::Error);
    EXPECT_THROW(static_cast<void>(mail::send_security_email_detailed("o@example.org", "s", "b")),
                 core::Error);
    EXPECT_THROW(mail::sync_resend_configuration(), core::Error);
}

TEST_F(MailSettingsTest, RelayBaseUrlFollowsItsSourcesInOrder)
{
    // Nothing configured anywhere: the built-in relay.
    EXPECT_EQ(mail::resolve_relay_base_url(), mail::default_relay_base_url());
    // The built-in relay counts as a relay, so mail goes through it unless something else is set.
    EXPECT_TRUE(mail::uses_relay());

    store::set_config("api_base_url", "  https://setting.example/api// ");
    // The stored value is trimmed and its trailing slashes are removed.
    EXPECT_EQ(mail::resolve_relay_base_url(), "https://setting.example/api");

    write_file(work_dir() / ".env", "API_BASE_URL=https://dotenv.example/\n");
    // A .env value beats the stored setting, and an environment variable beats both.
    EXPECT_EQ(mail::resolve_relay_base_url(), "https://dotenv.example");

    set_env("API_BASE_URL", "https://env.example");
    EXPECT_EQ(mail::resolve_relay_base_url(), "https://env.example");

    // A value of blanks or slashes still wins, and leaves no relay: direct mode.
    for (const char* blank : {"   ", "/", " // "}) {
        SCOPED_TRACE(blank);
        set_env("API_BASE_URL", blank);
        EXPECT_EQ(mail::resolve_relay_base_url(), "");
        EXPECT_FALSE(mail::uses_relay());
    }
}

TEST_F(MailSettingsTest, DefaultRelayPlaceholderIsNeverContacted)
{
    const std::string_view default_url = mail::default_relay_base_url();
    // The check below is only meaningful when the built-in address is under a domain that cannot
    // resolve.
    if (!default_url.ends_with(".invalid")) {
        GTEST_SKIP() << "built with a real relay, which tests must not contact";
    }
    // Were a request made, it would reach this server as the proxy.
    HttpTestServer proxy;
    // Every proxy variable points at the local server, and NO_PROXY is blanked so no host is
    // exempt; a request that was sent anyway would show up there.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        set_env(name, proxy.base_url());
    }
    set_env("NO_PROXY", "");
    set_env("no_proxy", "");

    const auto result = mail::get_mail_diagnostics();

    EXPECT_FALSE(result.ok);
    // Name resolution fails for the host part, taken as everything after "://", and diagnostics
    // report that as an unreachable relay.
    EXPECT_EQ(result.message,
              "Mail relay is configured but unreachable: Could not resolve host: " +
                  std::string(default_url.substr(default_url.find("://") + 3)));
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(MailSettingsTest, BlankStoredRelayUrlMeansDirectMode)
{
    // A stored address of blanks alone also means direct mode.
    store::set_config("api_base_url", "   ");
    EXPECT_FALSE(mail::uses_relay());
}

TEST_F(MailSettingsTest, SenderFollowsItsSourcesInOrder)
{
    // The stored sender is used, trimmed, when nothing else names one.
    store::save_mail_settings("", "587", "", "", " stored@example.org ", true);
    EXPECT_EQ(mail::resolve_sender(), "stored@example.org");

    // Worked order, lowest first: stored sender, SECURE_SMTP_FROM from .env, then from the
    // environment, MAIL_FROM from .env, then from the environment. MAIL_FROM in a .env file beats
    // SECURE_SMTP_FROM in the environment.
    write_file(work_dir() / ".env", "SECURE_SMTP_FROM=dotenv-smtp@example.org\n");
    EXPECT_EQ(mail::resolve_sender(), "dotenv-smtp@example.org");

    // A blank SECURE_SMTP_FROM in the environment counts as absent.
    set_env("SECURE_SMTP_FROM", "  ");
    EXPECT_EQ(mail::resolve_sender(), "dotenv-smtp@example.org");

    set_env("SECURE_SMTP_FROM", " env-smtp@example.org ");
    EXPECT_EQ(mail::resolve_sender(), "env-smtp@example.org");

    write_file(work_dir() / ".env",
               "SECURE_SMTP_FROM=dotenv-smtp@example.org\nMAIL_FROM=dotenv@example.org\n");
    EXPECT_EQ(mail::resolve_sender(), "dotenv@example.org");

    set_env("MAIL_FROM", "env@example.org");
    EXPECT_EQ(mail::resolve_sender(), "env@example.org");

    // Whereas a blank MAIL_FROM wins and yields no sender.
    set_env("MAIL_FROM", "  ");
    EXPECT_EQ(mail::resolve_sender(), "");
}

TEST_F(MailSettingsTest, ResolvedKeyAndRecipientAreWrittenBackToTheSettings)
{
    // Values typed into the settings are used when no environment variable or .env file gives one.
    store::set_config("resend_api_key", "re_typed_in_dialog");
    store::set_config("resend_test_recipient", "typed@example.org");
    EXPECT_EQ(core::as_text(mail::resolve_resend_api_key()), "re_typed_in_dialog");

    set_env("RESEND_API_KEY", "  re_from_env  ");
    write_file(data_dir() / ".env", "RESEND_TEST_RECIPIENT=dotenv@example.org\n");
    EXPECT_EQ(core::as_text(mail::resolve_resend_api_key()), "re_from_env");
    EXPECT_EQ(mail::resolve_test_recipient(), "dotenv@example.org");
    // Resolving writes the winning environment key and .env recipient back into the settings.
    EXPECT_EQ(store::get_config("resend_api_key"), "re_from_env");
    EXPECT_EQ(store::get_config("resend_test_recipient"), "dotenv@example.org");

    // A blank environment value wins but writes nothing.
    set_env("RESEND_API_KEY", "   ");
    // The blank environment value hides the stored key, yet the stored value stays as it was.
    EXPECT_EQ(core::as_text(mail::resolve_resend_api_key()), "");
    EXPECT_EQ(store::get_config("resend_api_key"), "re_from_env");
}

TEST_F(MailSettingsTest, SyncCopiesOnlyFromEnvironmentOrDotenv)
{
    store::set_config("resend_api_key", "re_stored");
    // A key that is only stored gives sync nothing to copy, so it returns false.
    EXPECT_FALSE(mail::sync_resend_configuration());

    set_env("RESEND_API_KEY", "re_env");
    // Sync returns true only when it changed a stored value; run again with nothing new, it
    // returns false.
    EXPECT_TRUE(mail::sync_resend_configuration());
    EXPECT_EQ(store::get_config("resend_api_key"), "re_env");
    EXPECT_FALSE(mail::sync_resend_configuration());

    write_file(work_dir() / ".env", "RESEND_TEST_RECIPIENT=r@example.org\n");
    EXPECT_TRUE(mail::sync_resend_configuration());
    EXPECT_EQ(store::get_config("resend_test_recipient"), "r@example.org");
    EXPECT_FALSE(mail::sync_resend_configuration());

    // An environment value of blanks hides the ".env" value and copies nothing.
    write_file(work_dir() / ".env", "RESEND_API_KEY=re_dotenv\n");
    set_env("RESEND_API_KEY", "  ");
    EXPECT_FALSE(mail::sync_resend_configuration());
    EXPECT_EQ(store::get_config("resend_api_key"), "re_env");
}

TEST(RelayServiceProcess, IsRecognisedByItsCommandLine)
{
    struct Case
    {
        std::vector<std::string> arguments;
        bool relay;
    };
    // Worked cases: uvicorn or gunicorn running the api main module, given with a colon, a slash
    // or a backslash path and in any letter case, is a relay. Another module, or python3 running
    // the file directly, is not.
    const std::vector<Case> cases = {
        {{"/usr/bin/python3", "-m", "uvicorn", "API.Main:app"}, true},
        {{"gunicorn", "api.main:app"}, true},
        {{"uvicorn", "api/main.py"}, true},
        {{"UVICORN.EXE", "C:\\srv\\api\\main"}, true},
        {{"uvicorn", "other:app"}, false},
        {{"python3", "api/main.py"}, false},
        {{"/opt/tarnwick/tarnwick", "--open", "report.pdf"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        EXPECT_EQ(mail::detail::is_relay_service_command_line(c.arguments), c.relay);
    }
    // The test process itself is not taken for the relay service.
    EXPECT_FALSE(mail::is_relay_service_process());
}

TEST(Utf8Text, LossyDecodingReplacesOnlyBrokenBytes)
{
    // Only the lone invalid byte is replaced; the valid two-byte character around it is kept.
    EXPECT_EQ(mail::detail::decode_utf8_lossy("ok \xC3\xA9 \xFF end"), "ok \xC3\xA9 \xEF\xBF\xBD end");
    // An incomplete sequence is replaced byte by byte: two bytes give two replacement characters.
    EXPECT_EQ(mail::detail::decode_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

} // namespace
} // namespace tests
