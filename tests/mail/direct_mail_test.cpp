/*
 * Tests direct delivery, where the program posts to the Resend API itself instead of going through
 * a relay. The fixture turns on direct mode through the environment and points the Resend host at
 * a local scripted HTTP server. Each test can then set the answer for /emails and inspect the
 * requests that arrived. The helper configure writes the key, test recipient and sender into the
 * settings before most tests. The cases cover the request's exact shape, which key source wins,
 * how every answer and failure becomes an ok/message pair, and the set-up checks that refuse a
 * send before any request is made.
 */
#include "secrets/secret_store.h"
#include "tests/mail/mail_fixture.h"

#include <gtest/gtest.h>

namespace tests {
namespace {

using namespace std::chrono_literals;

constexpr const char* SENDER = "alerts@example.org";
constexpr const char* OWNER = "owner@example.org";

// Every test here starts in direct mode with requests aimed at m_resend; configure is the usual
// way to give it a key and sender.
class DirectMailTest : public MailTest
{
protected:
    void SetUp() override
    {
        MailTest::SetUp();
        // A blank API_BASE_URL resolves to no relay, as the settings tests show, so sends take the
        // direct Resend path.
        use_direct_mode();
        // MailTest::SetUp aimed the Resend host at a port that refuses connections; this must come
        // after it so requests reach m_resend instead.
        use_resend_server(m_resend);
    }

    void configure(const std::string& key, const std::string& sender, const std::string& test_recipient = {})
    {
        store::set_config("resend_api_key", key);
        // The test recipient is always written, as empty when not given, so a recipient from an
        // earlier call in the same test does not linger.
        store::set_config("resend_test_recipient", test_recipient);
        // Only the sender and the final true vary here; the other arguments are the same fixed
        // values in every call.
        store::save_mail_settings("", "587", "", "", sender, true);
    }

    // Plays the Resend API: each test scripts its answers per path and reads back what was posted.
    HttpTestServer m_resend;
};

TEST_F(DirectMailTest, SendPostsTheResendRequest)
{
    configure("re_secret_123", SENDER);
    m_resend.set_response("/emails", {200, {}, R"({"id": "49a3999c"})"});

    // The recipient is padded with blanks and the text holds a non-ASCII UTF-8 character and a
    // newline, to check trimming and escaping in the body.
    const auto result = mail::send_security_email_detailed(
        "  owner@example.org  ", "Tarnwick alert", "Wrong password for caf\xC3\xA9.txt\n");

    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "Security email sent successfully through Resend.");
    const auto requests = m_resend.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/emails");
    EXPECT_EQ(request.header("Authorization"), "Bearer re_secret_123");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Tarnwick/1.0");
    EXPECT_EQ(request.body,
              R"({"from": "alerts@example.org", "to": ["owner@example.org"], )"
              R"("subject": "Tarnwick alert", "text": "Wrong password for caf\u00e9.txt\n"})");
}

// After a keyring reset the stored key cannot be opened; the key in the
// environment must still win and the mail must still go out.
TEST_F(DirectMailTest, EnvironmentKeyWinsOverAStoredKeyThatCannotBeOpened)
{
    configure("re_stored_before_reset", SENDER);
    // Clearing the sealing slot and dropping cached secrets together stand for the keyring reset:
    // the key stored just above can no longer be unsealed.
    ASSERT_TRUE(secrets::clear_secret(store::SETTINGS_SEALING_SLOT));
    store::detail::forget_cached_secrets();
    set_env("RESEND_API_KEY", "re_from_environment");
    m_resend.set_response("/emails", {200, {}, "{}"});

    const auto result = mail::send_security_email_detailed(OWNER, "Tarnwick alert", "text");
    EXPECT_TRUE(result.ok) << result.message;
    const auto requests = m_resend.requests();
    ASSERT_EQ(requests.size(), 1U);
    // The header carries the environment key, not the unreadable stored one.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer re_from_environment");
}

// Without any secret store the key cannot be copied into the settings; that is
// no reason to stop the mail, nor to throw at the caller.
TEST_F(DirectMailTest, WithoutASecretStoreMailStillGoesOutAndFailuresStayPairs)
{
    // save_mail_settings is called directly instead of configure, so no Resend key is ever put
    // into the settings here.
    store::save_mail_settings("", "587", "", "", SENDER, true);
    tests::TempDir empty("no-tools");
    // With PATH pointing at an empty folder, no secret store is expected to be reachable;
    // ScopedEnv puts PATH back when the test ends.
    ScopedEnv path("PATH", empty.path().string());
    set_env("RESEND_API_KEY", "re_from_environment");
    m_resend.set_response("/emails", {200, {}, "{}"});

    // Starting from false, the expectation below can only pass if the call really returned a
    // result.
    mail::MailResult sent{false, ""};
    ASSERT_NO_THROW(sent = mail::send_security_email_detailed(OWNER, "Tarnwick alert", "text"));
    EXPECT_TRUE(sent.ok) << sent.message;
    EXPECT_EQ(m_resend.requests().size(), 1U);
    // The default comes back, so the environment key was not written into the settings in readable
    // form.
    EXPECT_EQ(store::get_config("resend_api_key", "unset"), "unset") << "never stored in the clear";

    m_resend.set_response("/emails", {500, {}, ""});
    // Starting from true, the EXPECT_FALSE below can only pass if the failed send really returned
    // a result.
    mail::MailResult failed{true, ""};
    ASSERT_NO_THROW(failed = mail::send_security_email_detailed(OWNER, "Tarnwick alert", "text"));
    EXPECT_FALSE(failed.ok);
}

TEST_F(DirectMailTest, AnswersBecomeResultPairsWithoutTheKey)
{
    configure("re_secret_123", SENDER);
    // Shared start of every 422 message; it names the sender and the effective recipient so the
    // owner can see which addresses were refused.
    const std::string rejected_head =
        "Resend API rejected the request: HTTP 422. Current sender is alerts@example.org and the effective "
        "recipient is owner@example.org.";
    struct Case
    {
        const char* name;
        ScriptedHttpResponse answer;
        bool ok;
        std::string message;
    };
    // Any case's answer body is trimmed before being quoted after " Response: ", an invalid byte
    // becomes the replacement character, and a blank body adds nothing. A 500 gets the same
    // wording as a 422, while the 302 gets a message of its own.
    const std::vector<Case> cases = {
        {"accepted", {202, {}, ""}, true, "Security email sent successfully through Resend."},
        {"rejected with a body",
         {422, {}, "  {\"message\": \"The from address is not verified\"}\n"},
         false,
         rejected_head + " Response: {\"message\": \"The from address is not verified\"}"},
        {"rejected, body not UTF-8",
         {422, {}, "bad \xFF byte"},
         false,
         rejected_head + " Response: bad \xEF\xBF\xBD byte"},
        {"rejected without a body", {422, {}, " \n"}, false, rejected_head},
        {"server error",
         {500, {}, ""},
         false,
         "Resend API rejected the request: HTTP 500. Current sender is alerts@example.org and the effective "
         "recipient is owner@example.org."},
        {"redirect",
         {302, {{"Location", "http://127.0.0.1:1/"}}, ""},
         false,
         "Resend request returned HTTP 302."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the scripted answer, and each send adds exactly one request, which
        // the count after the loop relies on.
        m_resend.set_response("/emails", c.answer);
        const auto result = mail::send_security_email_detailed(OWNER, "s", "b");
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.message, c.message);
        // No message, failing or not, may contain the configured key.
        EXPECT_EQ(result.message.find("re_secret_123"), std::string::npos);
    }
    // A redirect is not followed: the key must not travel to another host.
    EXPECT_EQ(m_resend.requests().size(), cases.size());
}

TEST_F(DirectMailTest, NetworkFailuresBecomeResultPairs)
{
    configure("re_secret_123", SENDER);
    // A freshly unused local port: the connection is refused, which exercises the connect-failure
    // path.
    mail::detail::set_resend_api_host_for_testing("http://127.0.0.1:" + std::to_string(unused_local_port()));
    const auto refused = mail::send_security_email_detailed(OWNER, "s", "b");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.message.starts_with("Resend API connection failed: ")) << refused.message;
    // The message carries some detail after the fixed prefix, not just the prefix.
    EXPECT_GT(refused.message.size(), std::string_view("Resend API connection failed: ").size());

    // The host was changed above, so the server must be set again before the timeout half.
    use_resend_server(m_resend);
    // A 300 ms limit against a 10 s delay makes the send time out; TearDown resets the limit to 0.
    mail::detail::set_request_timeout_for_testing(300ms);
    ScriptedHttpResponse late{200, {}, "{}"};
    late.delay = 10s;
    m_resend.set_response("/emails", late);
    const auto timed_out = mail::send_security_email_detailed(OWNER, "s", "b");
    EXPECT_FALSE(timed_out.ok);
    EXPECT_TRUE(timed_out.message.starts_with("Resend delivery failed: ")) << timed_out.message;
    EXPECT_NE(timed_out.message.find("timed out"), std::string::npos) << timed_out.message;
    EXPECT_EQ(timed_out.message.find("re_secret_123"), std::string::npos);
}

TEST_F(DirectMailTest, DiagnosticsDescribeTheSetUp)
{
    // The shared onboarding sender, which can only deliver to a configured test recipient.
    const std::string test_sender(mail::SHARED_TEST_SENDER);
    struct Case
    {
        const char* name;
        std::string key;
        std::string sender;
        std::string test_recipient;
        bool fallback;
        bool ok;
        std::string message;
    };
    // Worked points: the sender in display-name form and upper case is still recognised as the
    // shared sender; fallback " 1 " with blanks counts as on, and it adds a sentence to both ready
    // and missing-key messages.
    const std::vector<Case> cases = {
        {"no sender",
         "re_k",
         "",
         "",
         false,
         false,
         "Resend API key is configured, but no verified sender address is set. Open Mail Settings and add "
         "your Resend sender identity."},
        {"test sender without recipient",
         "re_k",
         test_sender,
         "",
         false,
         false,
         "The onboarding Resend sender is selected, but no test recipient is configured. Add a verified "
         "sender address instead of using onboarding@resend.dev."},
        {"test sender with recipient",
         "re_k",
         "Tarnwick <ONBOARDING@resend.dev>",
         "me@example.org",
         false,
         false,
         "Current sender is onboarding@resend.dev and can only deliver to the configured test recipient "
         "(me@example.org). Add a verified sender address to send login codes to the owner mailbox."},
        {"ready",
         "re_k",
         SENDER,
         "",
         false,
         true,
         "Resend API is active. SMTP is not used. Sender: alerts@example.org"},
        {"ready with fallback",
         "re_k",
         SENDER,
         "",
         true,
         true,
         "Resend API is active. SMTP is not used. Sender: alerts@example.org Local fallback is enabled for "
         "testing if delivery fails."},
        {"no key, fallback",
         "",
         SENDER,
         "",
         true,
         false,
         "Resend API key is missing. Add it in Mail Settings or provide it through a .env file. Local "
         "fallback is enabled for testing."},
        {"no key",
         "",
         SENDER,
         "",
         false,
         false,
         "Resend API key is missing. Add it in Mail Settings or provide it through a .env file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass overwrites key, sender and test recipient, so no case inherits the previous
        // one's set-up.
        configure(c.key, c.sender, c.test_recipient);
        store::set_config("mail_dev_fallback", c.fallback ? " 1 " : "0");
        const auto result = mail::get_mail_diagnostics();
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.message, c.message);
        // A failing set-up gates every send with the same pair, before any request.
        if (!c.ok) {
            // Only failing set-ups send here, and each must fail with the diagnostics message word
            // for word.
            const auto sent = mail::send_security_email_detailed(OWNER, "s", "b");
            EXPECT_FALSE(sent.ok);
            EXPECT_EQ(sent.message, c.message);
        }
    }
    // Not one request reached the server, so every refusal happened before any network call.
    EXPECT_TRUE(m_resend.requests().empty());
}

TEST_F(DirectMailTest, SharedTestSenderNeverSendsWhateverTheRecipient)
{
    configure("re_k", std::string(mail::SHARED_TEST_SENDER), "me@example.org");
    m_resend.set_response("/emails", {200, {}, "{}"});
    // Even the configured test recipient and an empty recipient are refused with the sender
    // message, so the shared-sender check comes before the recipient check.
    for (const char* recipient : {"me@example.org", OWNER, ""}) {
        SCOPED_TRACE(recipient);
        const auto result = mail::send_security_email_detailed(recipient, "s", "b");
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.message.starts_with("Current sender is onboarding@resend.dev")) << result.message;
    }
    EXPECT_TRUE(m_resend.requests().empty());
}

TEST_F(DirectMailTest, BlankRecipientIsRefusedWithoutARequest)
{
    configure("re_k", SENDER);
    // A recipient of blanks only counts as missing once trimmed.
    const auto result = mail::send_security_email_detailed("   ", "s", "b");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, mail::MSG_RECIPIENT_MISSING);
    EXPECT_TRUE(m_resend.requests().empty());
}

TEST_F(DirectMailTest, KeyFromTheEnvironmentIsUsedAndStored)
{
    configure("", SENDER);
    set_env("RESEND_API_KEY", " re_env_key ");
    m_resend.set_response("/emails", {200, {}, "{}"});

    // The plain send_security_email returns only the ok flag.
    EXPECT_TRUE(mail::send_security_email(OWNER, "s", "b"));

    ASSERT_EQ(m_resend.requests().size(), 1U);
    EXPECT_EQ(m_resend.requests()[0].header("Authorization"), "Bearer re_env_key");
    // The environment value is used and stored with its blanks trimmed.
    EXPECT_EQ(store::get_config("resend_api_key"), "re_env_key");
}

TEST_F(DirectMailTest, ReadinessFollowsTheVerificationControls)
{
    // No mail set-up at all.
    EXPECT_FALSE(mail::get_mail_readiness().ok);

    store::set_config("offline_mfa_enabled", "1");
    const auto offline = mail::get_mail_readiness();
    EXPECT_TRUE(offline.ok);
    EXPECT_EQ(offline.message,
              "Offline authenticator support is enabled. Mail delivery remains optional for verification.");

    // Offline MFA is still on here, yet the air-gapped message is returned, so air-gapped mode is
    // checked first.
    store::set_config("air_gapped_mode", "1");
    const auto air_gapped = mail::get_mail_readiness();
    EXPECT_TRUE(air_gapped.ok);
    EXPECT_EQ(air_gapped.message,
              "Air-gapped mode is enabled. Login verification uses the offline authenticator flow.");

    store::set_config("air_gapped_mode", "0");
    store::set_config("offline_mfa_enabled", "0");
    configure("re_k", SENDER);
    const auto ready = mail::get_mail_readiness();
    EXPECT_TRUE(ready.ok);
    // With both offline controls off, readiness reports exactly what the diagnostics report.
    EXPECT_EQ(ready.message, mail::get_mail_diagnostics().message);
}

} // namespace
} // namespace tests
