/*
 * Tests the settings helpers. They trim the relay base address and accept it only over https, or
 * over http to a loopback host. They parse whole-number fields, and they turn the production-mode
 * form into stored values with clamped timeouts and forced policies.
 */
#include "desktop/rules/ui_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Returned when the typed address trims to nothing.
constexpr const char* DEFAULT_RELAY = "https://relay.example";

TEST(UiSettings, NormalisesTheRelayAddress)
{
    // Surrounding spaces and every trailing slash are removed. Three slashes alone reduce to
    // nothing and fall back.
    EXPECT_EQ(desktop::normalize_api_base_url("  https://r.example/api/// ", DEFAULT_RELAY),
              "https://r.example/api");
    EXPECT_EQ(desktop::normalize_api_base_url("   ", DEFAULT_RELAY), DEFAULT_RELAY);
    EXPECT_EQ(desktop::normalize_api_base_url("///", DEFAULT_RELAY), DEFAULT_RELAY);
}

TEST(UiSettings, RelayMustBeHttpsUnlessLoopback)
{
    struct Case
    {
        const char* url;
        bool accepted;
    };
    // The scheme is matched without regard to case. Plain http passes only when the host is
    // exactly localhost, any 127.x.y.z address, or [::1], with an optional port and path.
    // Look-alike hosts, userinfo before '@' and malformed IPv4 are refused.
    const std::vector<Case> cases = {
        {"https://relay.example", true},
        {"HTTPS://relay.example", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.9.8.7/api", true},
        {"http://localhost:9000", true},
        {"http://LOCALHOST", true},
        {"http://[::1]:5000/x", true},
        {"http://relay.example", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://evil.example@", false},
        {"http://127.0.0.1@evil.example", false},
        {"http://1270.0.0.1", false},
        {"http://[::2]", false},
        {"ftp://relay.example", false},
        {"relay.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The result is an error message, or nothing when the address is accepted. The other
        // fields are left empty.
        EXPECT_EQ(!desktop::validate_mail_settings(c.url, "", "", "").has_value(), c.accepted);
    }
    EXPECT_EQ(desktop::validate_mail_settings("relay.example", "", "", ""),
              "API relay URL must start with http:// or https://");
}

TEST(UiSettings, WholeNumberFields)
{
    // Input is trimmed, empty gives the default, and a sign is allowed. A fraction, trailing junk
    // or a value beyond the 64-bit range gives nullopt.
    EXPECT_EQ(desktop::whole_number_field("  42 ", 7), 42);
    EXPECT_EQ(desktop::whole_number_field("", 7), 7);
    EXPECT_EQ(desktop::whole_number_field("-3", 7), -3);
    EXPECT_FALSE(desktop::whole_number_field("4.5", 7));
    EXPECT_FALSE(desktop::whole_number_field("12abc", 7));
    EXPECT_FALSE(desktop::whole_number_field("99999999999999999999", 7));
}

TEST(UiSettings, ProductionModeValues)
{
    desktop::ProductionModeForm form;
    form.timeout_text = "10";
    form.token_field = "  Configured ";
    form.preview_extensions = " .txt,.pdf ";
    form.management_url = " https://cm.example ";

    // The second argument is whether a TPM requirement can be honoured. It only matters once
    // require_tpm_for_secrets is set.
    auto values = desktop::production_mode_values(form, false);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->app_mode, "development");
    // The timeout is clamped: 10 rises to 30 and 1000 falls to 900. Empty text takes the default
    // of 120.
    EXPECT_EQ(values->external_open_timeout_seconds, 30);
    // The trimmed field equals the placeholder text, so the stored token is kept. Any other text,
    // such as "configured-not", is taken as a new token.
    EXPECT_TRUE(values->keep_stored_token);
    EXPECT_EQ(values->preview_extensions, ".txt,.pdf");
    EXPECT_EQ(values->management_url, "https://cm.example");
    // Outside production, external opening stays allowed.
    EXPECT_TRUE(values->allow_external_open);

    struct TimeoutCase
    {
        const char* text;
        std::int64_t stored;
    };
    for (const TimeoutCase& c :
         std::vector<TimeoutCase>{{"1000", 900}, {"", 120}, {" 300 ", 300}, {"-5", 30}}) {
        SCOPED_TRACE(c.text);
        form.timeout_text = c.text;
        values = desktop::production_mode_values(form, false);
        ASSERT_TRUE(values);
        EXPECT_EQ(values->external_open_timeout_seconds, c.stored);
    }
    form.timeout_text = "two minutes";
    EXPECT_FALSE(desktop::production_mode_values(form, false));
    form.timeout_text = "";

    // With production and strict zero-knowledge on, recovery reset is disabled and shares are
    // recipient-bound even though the form asks otherwise. Exports and external opening are
    // switched off.
    form.production = true;
    form.strict_zero_knowledge_mode = true;
    form.disable_recovery_reset = false;
    form.recipient_bound_shares = false;
    form.token_field = " new-token ";
    values = desktop::production_mode_values(form, false);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->app_mode, "production");
    EXPECT_TRUE(values->disable_recovery_reset);
    EXPECT_TRUE(values->recipient_bound_shares);
    EXPECT_FALSE(values->allow_share_exports);
    EXPECT_FALSE(values->allow_backup_exports);
    EXPECT_FALSE(values->allow_external_open);
    EXPECT_FALSE(values->keep_stored_token);
    EXPECT_EQ(values->new_token, "new-token");

    form.token_field = "configured-not";
    EXPECT_FALSE(desktop::production_mode_values(form, false)->keep_stored_token);
    form.token_field = "";
    // An empty field gives an empty new token.
    EXPECT_EQ(desktop::production_mode_values(form, false)->new_token, "");

    form.require_tpm_for_secrets = true;
    // Requiring TPM fails when the caller reports it cannot be honoured, and passes through when
    // it can.
    EXPECT_FALSE(desktop::production_mode_values(form, false));
    EXPECT_TRUE(desktop::production_mode_values(form, true)->require_tpm_for_secrets);
}

} // namespace
