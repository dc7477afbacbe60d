/*
 * Runs the built command-line program as a child process through the shell and checks its exit
 * status, its output and what it sends to a local server playing the mail relay. SetUp requires
 * the binary to exist and points API_BASE_URL at that server, so the program runs in relay mode.
 * Each run passes stdin through a file and captures stdout and stderr in files under the test's
 * data root. The checks then read back the settings and secrets the program left behind.
 */
#include "secrets/secret_store.h"
#include "store/accounts.h"
#include "tests/mail/mail_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

namespace tests {
namespace {

struct CliRun
{
    // Stays -1 when the program did not exit normally, for example when a signal ended it.
    int status = -1;
    std::string out;
    std::string err;
};

/// The mail and authenticator commands of the command-line program, run as the
/// owner would run them, against a relay played by a local server.
class MailCliTest : public MailTest
{
protected:
    void SetUp() override
    {
        MailTest::SetUp();
        // An ASSERT in SetUp stops the test before any run, so a missing binary fails loudly
        // instead of every run failing.
        ASSERT_TRUE(std::filesystem::exists(cli_path())) << "build tarnwick-cli before the mail tests";
        // Set through the fixture, so the child inherits it and TearDown restores the previous
        // value.
        set_env("API_BASE_URL", m_relay.base_url());
    }

    static std::filesystem::path cli_path()
    {
        return std::filesystem::path(TARNWICK_BIN_DIR) / "tarnwick-cli";
    }

    /// Runs the program with `arguments` (already shell-quoted) and `input` on stdin.
    CliRun run(const std::string& arguments, const std::string& input = {})
    {
        // Rewritten on every run, as an empty file when no input is given, so no run reads an
        // earlier run's input.
        write_file(root() / "stdin.txt", input);
        // Every path is wrapped in single quotes, but the arguments are inserted unchanged, which
        // is why callers must quote them.
        const std::string command = "'" + cli_path().string() + "' " + arguments + " <'" +
                                    (root() / "stdin.txt").string() + "' >'" + (root() / "out.txt").string() +
                                    "' 2>'" + (root() / "err.txt").string() + "'";
        const int raw = std::system(command.c_str());
        CliRun result;
        // Only a normal exit gives a real status; anything else is reported as -1.
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = read_file(root() / "out.txt");
        result.err = read_file(root() / "err.txt");
        return result;
    }

    HttpTestServer m_relay;
};

TEST_F(MailCliTest, DiagnosticsPrintsTheModeAndTheRelayAnswer)
{
    m_relay.set_response("/mail/diagnostics", {200, {}, R"({"ok": true, "message": "Relay ready."})"});
    const auto ready = run("mail diagnostics");
    EXPECT_EQ(ready.status, 0) << ready.err;
    EXPECT_EQ(ready.out, "mode: relay " + m_relay.base_url() + "\nok: Relay ready.\n");

    m_relay.set_response("/mail/diagnostics", {200, {}, R"({"ok": false, "message": "No sender."})"});
    const auto broken = run("mail diagnostics");
    // A relay answer with ok false still prints the mode line, but the outcome line says failed
    // and the exit status is 1.
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "mode: relay " + m_relay.base_url() + "\nfailed: No sender.\n");
}

TEST_F(MailCliTest, TestMailGoesToTheGivenAddress)
{
    m_relay.set_response("/mail/send-security", {200, {}, R"({"ok": true, "message": "Sent."})"});
    const auto sent = run("mail test --to owner@example.org");
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "ok: Sent.\n");
    const auto requests = m_relay.requests();
    ASSERT_EQ(requests.size(), 1U);
    // The relay receives to_email, subject and body, with a fixed test subject and text.
    EXPECT_EQ(requests[0].body,
              R"({"to_email": "owner@example.org", "subject": "Tarnwick test", )"
              R"("body": "This is a test security alert from Tarnwick."})");

    // Without --to the program exits with 2 and sends nothing, so the request count stays at one.
    EXPECT_EQ(run("mail test").status, 2);
    EXPECT_EQ(m_relay.requests().size(), 1U);
}

TEST_F(MailCliTest, TotpUriNeedsTheLoginPassword)
{
    // Creates the account the program checks the password against; the returned value is not
    // needed.
    static_cast<void>(store::create_user("ann", "correct horse 1!"));

    const auto refused = run("totp uri --password-stdin", "wrong password\n");
    EXPECT_EQ(refused.status, 3) << "a wrong login password has its own exit status";
    EXPECT_EQ(refused.out, "");
    // A refused password writes no authenticator secret to the settings.
    EXPECT_EQ(store::get_config("offline_totp_secret"), "");

    const auto shown = run("totp uri --password-stdin", "correct horse 1!\n");
    EXPECT_EQ(shown.status, 0) << shown.err;
    const std::string secret = store::get_config("offline_totp_secret");
    // The secret is 32 characters long, and the URI must embed exactly the stored value.
    ASSERT_EQ(secret.size(), 32U);
    EXPECT_EQ(shown.out,
              "otpauth://totp/Tarnwick%3Aann?secret=" + secret +
                  "&issuer=Tarnwick&algorithm=SHA1&digits=6&period=30\n");
    // Looking the URI up is no sign-in: the account key is not left behind.
    EXPECT_FALSE(secrets::load_secret("ann").has_value());
}

TEST_F(MailCliTest, TotpUriLeavesTheKeyOfASignedInWindowWhateverTheNameSpelling)
{
    static_cast<void>(store::create_user("ann", "correct horse 1!"));
    // The window signed in: the account key sits in the owner's slot.
    const auto window = store::authenticate_user("ann", "correct horse 1!");
    // The name is given with blanks around it and still matches the account; the single quotes are
    // shell quoting.
    const auto shown = run("totp uri --user ' ann ' --password-stdin", "correct horse 1!\n");
    EXPECT_EQ(shown.status, 0) << shown.err;
    const auto kept = secrets::load_secret("ann");
    ASSERT_TRUE(kept.has_value()) << "the signed-in window's key was wiped";
    // The slot still holds the same key the window's sign-in produced, compared in constant time.
    EXPECT_TRUE(core::constant_time_equal(core::view(*kept), core::view(window.account_key)));
}

} // namespace
} // namespace tests
