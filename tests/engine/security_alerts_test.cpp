/*
 * Checks that a security alert is posted as one JSON request to the relay at API_BASE_URL under
 * "/mail/send-security", addressed to the stored owner email. No request is made without an owner
 * address. A 500 reply or an unreachable relay is swallowed, while a fault in reading the settings
 * reaches the caller as core::Error.
 */
#include "core/errors.h"
#include "engine/security_alerts.h"
#include "store/accounts.h"
#include "tests/mail/mail_fixture.h"

#include <gtest/gtest.h>

namespace tests {
namespace {

class SecurityAlertsTest : public MailTest
{
protected:
    void SetUp() override
    {
        MailTest::SetUp();
        // Each test points the relay base URL at the local test server, so outgoing requests land
        // in m_relay.
        set_env("API_BASE_URL", m_relay.base_url());
    }

    HttpTestServer m_relay;
};

TEST_F(SecurityAlertsTest, MailsTheOwner)
{
    store::set_owner_email("Owner@Example.org");
    m_relay.set_response("/mail/send-security", {200, {}, R"({"ok": true, "message": "sent"})"});

    engine::notify_security_event("Tarnwick alert", "Wrong password for report.pdf");

    const auto requests = m_relay.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].body,
              R"({"to_email": "owner@example.org", "subject": "Tarnwick alert", )"
              R"("body": "Wrong password for report.pdf"})");
}

TEST_F(SecurityAlertsTest, WithoutOwnerAddressNothingIsSent)
{
    engine::notify_security_event("Tarnwick alert", "Wrong password");
    EXPECT_TRUE(m_relay.requests().empty());
}

TEST_F(SecurityAlertsTest, DeliveryFailuresDoNotReachTheCaller)
{
    store::set_owner_email("owner@example.org");
    m_relay.set_response("/mail/send-security", {500, {}, "down"});
    EXPECT_NO_THROW(engine::notify_security_event("Tarnwick alert", "x"));
    EXPECT_EQ(m_relay.requests().size(), 1U);

    // A port with no listener makes the connection itself fail, which must also stay inside the
    // call.
    set_env("API_BASE_URL", "http://127.0.0.1:" + std::to_string(unused_local_port()));
    EXPECT_NO_THROW(engine::notify_security_event("Tarnwick alert", "x"));
}

TEST_F(SecurityAlertsTest, SetUpFaultsPassThrough)
{
    store::set_owner_email("owner@example.org");
    set_env("API_BASE_URL", "");
    store::set_config("api_base_url", m_relay.base_url());
    write_file(work_dir() / ".env", "MAIL_FROM=caf\xE9@example.org\n");
    // The .env file written here must make the call throw before any request is sent, as the next
    // check requires.
    EXPECT_THROW(engine::notify_security_event("Tarnwick alert", "x"), core::Error);
    EXPECT_TRUE(m_relay.requests().empty());
}

} // namespace
} // namespace tests
