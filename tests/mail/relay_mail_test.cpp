/*
 * Tests the mail path that goes through an HTTP relay. Each test points API_BASE_URL at a local
 * HttpTestServer and scripts its answer for each path. It then calls send_security_email_detailed
 * or get_mail_diagnostics and inspects both the recorded requests and the returned ok/message
 * result. The cases cover how a request is encoded, how each relay answer or transport failure
 * becomes a result message, the request timeout, and a blank environment value taking priority
 * over the stored relay address.
 */
#include "tests/mail/mail_fixture.h"

#include <gtest/gtest.h>

namespace tests {
namespace {

using namespace std::chrono_literals;

class RelayMailTest : public MailTest
{
protected:
    void SetUp() override
    {
        MailTest::SetUp();
        // The value carries blanks and a trailing slash, yet requests must reach
        // "/mail/send-security" exactly, so the base URL is trimmed and no doubled slash is sent.
        set_env("API_BASE_URL", " " + m_relay.base_url() + "/ ");
    }

    // A fresh server for each test, so recorded requests and scripted answers never carry over.
    HttpTestServer m_relay;
};

TEST_F(RelayMailTest, SendPostsTheMailAsJson)
{
    m_relay.set_response("/mail/send-security",
                         {200, {}, R"({"ok": true, "message": "Queued for delivery."})"});

    const auto result = mail::send_security_email_detailed("  owner@example.org ",
                                                           "Tarnwick alert",
                                                           "Gr\xC3\xBC\xC3\x9F"
                                                           "e\n\"x\"");

    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "Queued for delivery.");
    const auto requests = m_relay.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/mail/send-security");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Tarnwick/1.0");
    // Relay requests carry no credentials of their own.
    EXPECT_EQ(request.header_count("Authorization"), 0U);
    EXPECT_EQ(request.body,
              R"({"to_email": "owner@example.org", "subject": "Tarnwick alert", )"
              R"("body": "Gr\u00fc\u00dfe\n\"x\""})");
}

TEST_F(RelayMailTest, DiagnosticsAsksTheRelayWithoutABody)
{
    // Diagnostics is a GET: it has an Accept header but no Content-Type and no body.
    m_relay.set_response("/mail/diagnostics", {200, {}, R"({"ok": true, "message": "Relay ready."})"});

    const auto result = mail::get_mail_diagnostics();

    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "Relay ready.");
    const auto requests = m_relay.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/mail/diagnostics");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header_count("Content-Type"), 0U);
    EXPECT_EQ(requests[0].body, "");
}

// Each answer is served on both paths, so one row checks both operations. A refusal passes the
// relay's own message through. A missing or empty message gives the fixed default text for that
// operation. An empty body is not ok but still gets those defaults. A numeric ok of 1 counts as
// true. A non-200 status fails even when the body says ok. Send failures start with
// MSG_RELAY_FAILED_PREFIX and diagnostics failures with MSG_RELAY_UNREACHABLE_PREFIX.
TEST_F(RelayMailTest, AnswersBecomeResultPairs)
{
    struct Case
    {
        const char* name;
        ScriptedHttpResponse answer;
        bool ok;
        std::string send_message; // empty: only the prefix is checked
        std::string diagnostics_message;
    };
    const std::string send_failed(mail::MSG_RELAY_FAILED_PREFIX);
    const std::string unreachable(mail::MSG_RELAY_UNREACHABLE_PREFIX);
    const std::vector<Case> cases = {
        {"refusal",
         {200, {}, R"({"ok": false, "message": "Sender not verified"})"},
         false,
         "Sender not verified",
         "Sender not verified"},
        {"no message",
         {200, {}, R"({"ok": true})"},
         true,
         std::string(mail::MSG_RELAY_NO_DELIVERY),
         std::string(mail::MSG_RELAY_NO_DIAGNOSTIC)},
        {"empty message",
         {200, {}, R"({"ok": true, "message": ""})"},
         true,
         std::string(mail::MSG_RELAY_NO_DELIVERY),
         std::string(mail::MSG_RELAY_NO_DIAGNOSTIC)},
        {"empty answer",
         {200, {}, ""},
         false,
         std::string(mail::MSG_RELAY_NO_DELIVERY),
         std::string(mail::MSG_RELAY_NO_DIAGNOSTIC)},
        {"ok given as a number", {200, {}, R"({"ok": 1, "message": "fine"})"}, true, "fine", "fine"},
        {"HTTP error with a JSON body",
         {503, {}, R"({"ok": true, "message": "fine"})"},
         false,
         send_failed + "HTTP Error 503",
         unreachable + "HTTP Error 503"},
        {"not JSON", {200, {}, "<html>gateway</html>"}, false, "", ""},
        {"JSON but not an object",
         {200, {}, "[true]"},
         false,
         send_failed + "the answer is not a JSON object",
         unreachable + "the answer is not a JSON object"},
        {"not UTF-8",
         {200, {}, "{\"ok\": true, \"message\": \"\xFF\"}"},
         false,
         send_failed + "the answer is not UTF-8 text",
         unreachable + "the answer is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_relay.set_response("/mail/send-security", c.answer);
        m_relay.set_response("/mail/diagnostics", c.answer);

        const auto sent = mail::send_security_email_detailed("owner@example.org", "s", "b");
        const auto diagnosed = mail::get_mail_diagnostics();

        EXPECT_EQ(sent.ok, c.ok);
        EXPECT_EQ(diagnosed.ok, c.ok);
        // For the non-JSON answer the exact parser text is left open; the send message must only
        // carry its prefix plus some detail after it.
        if (c.send_message.empty()) {
            EXPECT_TRUE(sent.message.starts_with(send_failed)) << sent.message;
            EXPECT_GT(sent.message.size(), send_failed.size());
            EXPECT_TRUE(diagnosed.message.starts_with(unreachable)) << diagnosed.message;
        } else {
            EXPECT_EQ(sent.message, c.send_message);
            EXPECT_EQ(diagnosed.message, c.diagnostics_message);
        }
    }
}

TEST_F(RelayMailTest, ClosedPortIsReportedAsAFailure)
{
    // No server listens on this port, so the connection fails; both the detailed calls and the
    // plain boolean send must report failure.
    set_env("API_BASE_URL", "http://127.0.0.1:" + std::to_string(unused_local_port()));

    const auto sent = mail::send_security_email_detailed("owner@example.org", "s", "b");
    const auto diagnosed = mail::get_mail_diagnostics();

    EXPECT_FALSE(sent.ok);
    EXPECT_TRUE(sent.message.starts_with(mail::MSG_RELAY_FAILED_PREFIX)) << sent.message;
    EXPECT_GT(sent.message.size(), mail::MSG_RELAY_FAILED_PREFIX.size());
    EXPECT_FALSE(diagnosed.ok);
    EXPECT_TRUE(diagnosed.message.starts_with(mail::MSG_RELAY_UNREACHABLE_PREFIX)) << diagnosed.message;
    EXPECT_FALSE(mail::send_security_email("owner@example.org", "s", "b"));
}

TEST_F(RelayMailTest, ARelayThatAnswersTooLateTimesOut)
{
    // 300 ms against a 10 s delay makes the timeout fire well before the scripted answer, and the
    // failure message must say so.
    mail::detail::set_request_timeout_for_testing(300ms);
    ScriptedHttpResponse late{200, {}, R"({"ok": true, "message": "late"})"};
    late.delay = 10s;
    m_relay.set_response("/mail/send-security", late);

    const auto sent = mail::send_security_email_detailed("owner@example.org", "s", "b");

    EXPECT_FALSE(sent.ok);
    EXPECT_TRUE(sent.message.starts_with(mail::MSG_RELAY_FAILED_PREFIX)) << sent.message;
    EXPECT_NE(sent.message.find("timed out"), std::string::npos) << sent.message;
}

TEST_F(RelayMailTest, RelayModeNeedsNoLocalMailSettings)
{
    // The relay holds the Resend credentials: no key, no sender, and still delivered.
    m_relay.set_response("/mail/send-security", {200, {}, R"({"ok": true, "message": "sent"})"});
    EXPECT_TRUE(mail::send_security_email("owner@example.org", "s", "b"));
    // The check runs with no API key stored, so success can only have come through the relay.
    EXPECT_EQ(store::get_config("resend_api_key"), "");
}

// Both the stored relay address and a direct-provider setup exist. A blank environment value
// switches relay mode off, so the mail goes to the provider server and the relay records nothing.
TEST_F(RelayMailTest, BlankApiBaseUrlInTheEnvironmentBeatsTheStoredRelay)
{
    HttpTestServer resend;
    use_resend_server(resend);
    resend.set_response("/emails", {200, {}, R"({"id": "1"})"});
    store::set_config("api_base_url", m_relay.base_url());
    store::set_config("resend_api_key", "re_key");
    store::save_mail_settings("", "587", "", "", "alerts@example.org", true);
    set_env("API_BASE_URL", "   ");

    const auto result = mail::send_security_email_detailed("owner@example.org", "s", "b");

    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(resend.requests().size(), 1U);
    EXPECT_TRUE(m_relay.requests().empty());
}

} // namespace
} // namespace tests
