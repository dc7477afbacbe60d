/*
 * Checks the sign-in and setup text rules: mail code expiry and matching, setup form validation
 * order, vault password normalisation, authenticator secret grouping, device text formats, and
 * which mail errors offer the mail settings. Each function takes strings, and a time where needed,
 * and returns either the text to show or an optional error, so the cases feed literals and compare
 * exact strings.
 */
#include "desktop/rules/ui_auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using desktop::localize_mail_message;

TEST(UiAuth, MailCodeChecks)
{
    struct Case
    {
        const char* entered;
        const char* expected;
        double now;
        std::optional<std::string> error;
    };
    // Times are plain seconds; the code expires at issued plus MAIL_CODE_LIFETIME_SECONDS.
    const double issued = 1000.0;
    const double expiry = issued + desktop::MAIL_CODE_LIFETIME_SECONDS;
    const std::string expired = "The opening a.txt code is missing or expired. Request a new code.";
    const std::string invalid = "The opening a.txt code is invalid.";
    // The boundary cases place the expiry between issued + 600, still accepted, and issued + 601,
    // expired. An empty expected code reads as expired rather than invalid. Whitespace at the ends
    // of the entry is trimmed, but an inner space or an empty entry makes the code invalid.
    const std::vector<Case> cases = {
        {"123456", "123456", issued + 1, std::nullopt},
        {" 123456\t", "123456", issued + 599, std::nullopt},
        {"123456", "123456", issued + 600, std::nullopt},
        {"123456", "123456", issued + 601, expired},
        {"123456", "", issued, expired},
        {"654321", "123456", issued, invalid},
        {"12 3456", "123456", issued, invalid},
        {"", "123456", issued, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entered) + " / " + c.expected + " at " + std::to_string(c.now));
        EXPECT_EQ(desktop::mail_code_error(c.entered, c.expected, expiry, c.now, "opening a.txt"), c.error);
    }
    // A six-character marker would match the length of the codes above; the test rules that length
    // out.
    EXPECT_NE(desktop::OFFLINE_CODE_MARKER.size(), 6u);
}

TEST(UiAuth, SetupFormChecksInOrder)
{
    struct Case
    {
        const char* email;
        const char* username;
        const char* password;
        const char* repeated;
        std::optional<std::string> error;
    };
    // The first failing check wins: the second case's empty email hides its missing username and
    // mismatched passwords. Email and username are trimmed, but the repeated password is compared
    // as typed, so a trailing space makes a mismatch.
    const std::vector<Case> cases = {
        {"", "admin", "a", "a", "Enter a valid owner email address"},
        {"   ", "", "a", "b", "Enter a valid owner email address"},
        {"owner.example.com", "admin", "a", "a", "Enter a valid owner email address"},
        {" owner@example.com ", " \t", "a", "a", "Username is required"},
        {"owner@example.com", "admin", "Secret1!", "Secret1! ", "Passwords do not match"},
        {"owner@example.com", " admin ", "Secret1!", "Secret1!", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.email) + "/" + c.username);
        EXPECT_EQ(desktop::setup_form_error(c.email, c.username, c.password, c.repeated), c.error);
    }
}

TEST(UiAuth, VaultPasswordHasOneForm)
{
    // Only the ends are trimmed and inner spaces kept. Applying it twice gives the same result, so
    // an already normalised password can pass through again unchanged.
    for (const auto& [typed, normal] :
         std::vector<std::pair<std::string, std::string>>{{"  Secret1! ", "Secret1!"},
                                                          {"Secret1!", "Secret1!"},
                                                          {"\tSe cret\n", "Se cret"},
                                                          {"   ", ""}}) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(desktop::normalize_vault_password(typed), normal);
        EXPECT_EQ(desktop::normalize_vault_password(desktop::normalize_vault_password(typed)), normal);
    }
}

TEST(UiAuth, AnAuthenticatorSecretIsShownInBlocksOfFour)
{
    // Whitespace is dropped before grouping, and a short final block stays short: five letters
    // become ABCD E.
    for (const auto& [secret, shown] : std::vector<std::pair<std::string, std::string>>{
             {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ"},
             {"ABCDE", "ABCD E"},
             {"AB CD\tEF", "ABCD EF"},
             {"", ""}}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(desktop::group_secret_for_reading(secret), shown);
    }
}

TEST(UiAuth, DeviceTexts)
{
    EXPECT_EQ(desktop::device_fingerprint_text("host-1", "Linux", "x86_64"), "host-1|Linux|x86_64");
    EXPECT_EQ(
        desktop::device_trust_line("host-1", true, "host-1|Linux|x86_64", "2025-03-01T09:15:02.000000+00:00"),
        "host-1 | trusted=1 | host-1|Linux|x86_64 | 2025-03-01T09:15:02.000000+00:00");
    // Everything after the spaced " | " separator is returned, so the fingerprint's own unspaced
    // bars survive.
    EXPECT_EQ(desktop::fingerprint_from_device_choice("host-1 | host-1|Linux|x86_64"), "host-1|Linux|x86_64");
    EXPECT_EQ(desktop::verification_mail_body("desktop login", "123456"),
              "Tarnwick verification code for desktop login: 123456\n\nThis code expires in 10 minutes.");
    // Connection and sending failures offer the mail settings, while a wrong code does not.
    for (const auto& [message, offered] :
         std::vector<std::pair<std::string, bool>>{{"Resend API connection failed: timeout", true},
                                                   {"Open Mail Settings", true},
                                                   {"Security email could not be sent", true},
                                                   {"The login code is invalid.", false}}) {
        EXPECT_EQ(desktop::is_mail_settings_message(message), offered) << message;
    }
}

TEST(UiAuth, MailMessagesAreTranslatedOnlyForTurkish)
{
    const std::string sender = "onboarding@resend.dev";
    struct Case
    {
        std::string english;
        std::string turkish;
    };
    const std::vector<Case> cases = {
        {"Resend API is active. SMTP is not used. Sender: Vault <vault@example.com>",
         "Resend API aktif. SMTP kullanılmıyor. Gönderici: Vault <vault@example.com>"},
        {"Current sender is onboarding@resend.dev and can only deliver to the configured test recipient "
         "(t@example.com). Add a verified sender address to send login codes to the owner mailbox.",
         "Güncel gönderici onboarding@resend.dev ve sadece yapılandırılmış test alıcısına teslim edebilir "
         "(t@example.com). Sahip posta kutusuna giriş kodu göndermek için doğrulanmış bir gönderici adresi "
         "ekleyin."},
        {"Resend API rejected the request: HTTP 403. Current sender is a@b.c and the effective recipient is "
         "o@e.com.",
         "Resend istegi reddetti: HTTP 403. Güncel gönderici: a@b.c ve etkin alıcı: o@e.com."},
        {"Mail relay request failed: refused\n\nOpen Admin > Mail Settings and verify the sender address for "
         "Resend delivery.",
         "Mail relay request failed: refused\n\nAdmin > Mail Settings ekranını açıp gönderici adresini ve "
         "API "
         "ayarlarını doğrula."},
        {"The onboarding Resend sender is selected, but no test recipient is configured. Add a verified "
         "sender "
         "address instead of using onboarding@resend.dev.",
         "onboarding@resend.dev seçili ancak test alıcısı tanımlı değil. onboarding göndericisi yerine "
         "doğrulanmış bir gönderici adresi ekleyin."},
    };
    // Only "tr" changes the text; "fr" and "en" return the English unchanged. In the fourth case
    // the first line stays in English and only the settings hint after the blank line is
    // translated.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(localize_mail_message(c.english, "tr", sender), c.turkish);
        EXPECT_EQ(localize_mail_message(c.english, "fr", sender), c.english);
        EXPECT_EQ(localize_mail_message(c.english, "en", sender), c.english);
    }
    // The offer to open the mail settings survives the translation.
    EXPECT_TRUE(desktop::is_mail_settings_message(localize_mail_message(cases[3].english, "tr", sender)));
}

} // namespace
