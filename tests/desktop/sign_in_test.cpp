/*
 * Drives the desktop main window's sign-in flow end to end through its widgets and the recording
 * MessageBox. It covers authenticator and mailed login codes, the sign-in card's visibility, audit
 * rows, first-run setup, password recovery and delete-credential checks. SignInTest builds on
 * WindowTest. Each test queues its prompt answers on MessageBox before acting, and those answers
 * are used as the window asks. The helpers arrange either a scripted HTTP relay or an enrolled
 * offline secret, compute the matching code from the clock, and read back what the relay was asked
 * to mail. Resetting m_window before calling window() again stands for a new start, which ends the
 * session.
 */
#include "core/environment.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/window/main_window.h"
#include "mail/offline_totp.h"
#include "secrets/secret_store.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/db.h"
#include "tests/desktop/window_test_support.h"
#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

namespace {

using namespace std::chrono_literals;
using desktop::MessageBox;

// create_owner stores these and sign_in types them by default, so a test that passes no values of
// its own signs in as the owner.
constexpr const char* OWNER = "owner@example.com";
constexpr const char* PASSWORD = "Str0ng!Pass";
// RFC 6238's SHA-1 seed "12345678901234567890" in base32.
constexpr const char* SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Fixture holding a scripted relay server and the environment overrides. m_scoped keeps each
// ScopedEnv alive until the fixture is destroyed, so the variables it sets hold for the whole
// test.
class SignInTest : public tests::WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // API_BASE_URL is cleared here so no value from the outer environment routes mail anywhere
        // during a test; only use_relay points it at something again.
        m_scoped.push_back(std::make_unique<tests::ScopedEnv>("API_BASE_URL", std::nullopt));
        // With recording on, MessageBox::records() keeps every prompt shown, which the tests
        // inspect for kinds, texts and pictures.
        MessageBox::set_recording(true);
    }

    // Makes the admin account with PASSWORD and registers OWNER as the only authorized address;
    // create_user's result is discarded.
    void create_owner()
    {
        (void)store::create_user("admin", PASSWORD);
        store::set_owner_email(OWNER);
    }

    void use_relay()
    {
        // Both relay endpoints answer ok. Diagnostics reporting ready lets a login code be mailed,
        // and the send endpoint accepting the mail lets the flow go on to the code prompt.
        tests::ScriptedHttpResponse ready;
        ready.body = R"({"ok": true, "message": "Mail relay ready."})";
        m_relay.set_response("/mail/diagnostics", ready);
        tests::ScriptedHttpResponse sent;
        sent.body = R"({"ok": true, "message": "Security email sent successfully through Resend."})";
        m_relay.set_response("/mail/send-security", sent);
        // Pushed after the cleared value from SetUp, this override is the one in force for the
        // rest of the test.
        m_scoped.push_back(std::make_unique<tests::ScopedEnv>("API_BASE_URL", m_relay.base_url()));
    }

    void use_authenticator()
    {
        // Air-gapped mode with SECRET already stored means login codes come from an authenticator
        // holding SECRET rather than from the relay.
        store::set_config("air_gapped_mode", "1");
        store::set_config("offline_totp_secret", SECRET);
    }

    // Computes the code an authenticator holding SECRET would show. The clock is floored to whole
    // seconds, offset is added, and the result goes to totp_code as a Unix time. Example: after
    // advance_clock(20s), an offset of -20s gives back the code for the original instant, the one
    // already spent.
    std::string authenticator_code(std::chrono::seconds offset = 0s)
    {
        const auto key = mail::detail::base32_decode(SECRET);
        const auto now = std::chrono::floor<std::chrono::seconds>(core::now().time_since_epoch()) + offset;
        return mail::detail::totp_code(core::view(key), now.count());
    }

    // The last code the relay was asked to mail, read from the request it received.
    std::optional<QString> mailed_code()
    {
        // Captures the six digits after "verification code for ...:". The loop overwrites code on
        // each matching request, so the latest mailed code wins, and nullopt means none was
        // mailed.
        const std::regex pattern(R"(verification code for [^:]*: (\d{6}))");
        std::optional<QString> code;
        for (const auto& request : m_relay.requests()) {
            std::smatch match;
            if (request.path == "/mail/send-security" && std::regex_search(request.body, match, pattern)) {
                code = QString::fromStdString(match[1]);
            }
        }
        return code;
    }

    // Counts security mails whose body contains text, one per request, so repeated alerts are
    // counted separately.
    std::size_t mails_with(const std::string& text)
    {
        std::size_t count = 0;
        for (const auto& request : m_relay.requests()) {
            if (request.path == "/mail/send-security" && request.body.find(text) != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    // findChild's first AuthInput is taken as the email field, and the second entry of
    // findChildren as the password field, so both must exist in that order. The click runs the
    // whole flow, including any code or trust prompt, from answers queued beforehand. Callers
    // check the outcome as soon as it returns.
    void sign_in(const QString& email = OWNER, const QString& password = PASSWORD)
    {
        auto& w = window();
        w.findChild<QLineEdit*>("AuthInput")->setText(email);
        auto inputs = w.findChildren<QLineEdit*>("AuthInput");
        inputs[1]->setText(password);
        w.findChild<QPushButton*>("sign_in")->click();
    }

    // Every failed attempt and every ended session is expected to leave no account key for admin.
    bool account_key_in_secret_store() { return secrets::load_secret("admin").has_value(); }

    // NoticeLabel carries the "Sign In: ..." text of a refused attempt, while StatusLabel carries
    // the session state, such as "Session active: admin" or "Login cancelled".
    QString notice() { return window().findChild<QLabel*>("NoticeLabel")->text(); }

    QString status() { return window().findChild<QLabel*>("StatusLabel")->text(); }

    tests::HttpTestServer m_relay;
    std::vector<std::unique_ptr<tests::ScopedEnv>> m_scoped;
};

TEST_F(SignInTest, AuthenticatorCodeSignsInOnceAndIsRefusedWhenReplayed)
{
    create_owner();
    use_authenticator();
    // The manual clock keeps the instant fixed between computing a code and the window checking
    // it, and advance_clock moves it by exact amounts.
    use_manual_clock();
    MessageBox::set_next_text(QString::fromStdString(authenticator_code()));
    MessageBox::set_next_answer(MessageBox::Button::No); // do not trust this device
    // Blanks around the address and mixed case must not matter: it still has to match OWNER.
    sign_in("  Owner@Example.COM ");
    ASSERT_TRUE(window().is_signed_in()) << notice().toStdString();
    EXPECT_EQ(status(), "Session active: admin");
    EXPECT_TRUE(account_key_in_secret_store());
    // A signed-in window fills the watermark field.
    EXPECT_FALSE(window().findChild<QLineEdit*>("watermark_line_edit")->text().isEmpty());

    // A new start signs out; the same code 20 s later lies inside its window but was used.
    m_window.reset();
    // The second code below is the same code as the first one, which was used for the earlier
    // sign-in.
    advance_clock(20s);
    MessageBox::set_next_text(QString::fromStdString(authenticator_code(-20s)));
    sign_in();
    EXPECT_FALSE(window().is_signed_in());
    EXPECT_EQ(notice(), "Sign In: The login code is invalid.");
    EXPECT_FALSE(account_key_in_secret_store()) << "a failed sign-in leaves no account key behind";
}

TEST_F(SignInTest, TheSignInCardFollowsTheSession)
{
    create_owner();
    use_authenticator();
    use_manual_clock();
    auto& w = window();
    // isVisibleTo(&w) asks whether the widget would show if w were shown, so these checks work
    // before w.show(); a widget that does not exist counts as hidden.
    const auto shown = [&w](const char* name) {
        auto* widget = w.findChild<QWidget*>(name);
        return widget != nullptr && widget->isVisibleTo(&w);
    };
    // The form counts as shown only with exactly two AuthInput fields, both visible, and the
    // password field enabled.
    const auto form_shown = [&] {
        const auto inputs = w.findChildren<QLineEdit*>("AuthInput");
        return shown("sign_in") && inputs.size() == 2 && inputs[0]->isVisibleTo(&w) &&
               inputs[1]->isVisibleTo(&w) && inputs[1]->isEnabled();
    };
    ASSERT_TRUE(form_shown());
    EXPECT_FALSE(shown("sign_out"));
    EXPECT_FALSE(shown("signed_in_label"));

    // Signed in: one line with who it is, since when and the ways out takes the form's place, and
    // the page turns to the vault.
    w.show();
    ASSERT_TRUE(tests::wait_until([&w] { return w.isVisible(); }));
    MessageBox::set_next_text(QString::fromStdString(authenticator_code()));
    MessageBox::set_next_answer(MessageBox::Button::No);
    sign_in();
    ASSERT_TRUE(w.is_signed_in()) << notice().toStdString();
    EXPECT_FALSE(shown("sign_in"));
    EXPECT_FALSE(shown("recovery"));
    EXPECT_FALSE(shown("AuthSideCard"));
    EXPECT_FALSE(w.findChild<QLineEdit*>("AuthInput")->isVisibleTo(&w));
    ASSERT_TRUE(shown("signed_in_label"));
    EXPECT_TRUE(QRegularExpression(R"(^Signed in as admin \(owner@example\.com\) since \d\d:\d\d$)")
                    .match(w.findChild<QLabel*>("signed_in_label")->text())
                    .hasMatch())
        << w.findChild<QLabel*>("signed_in_label")->text().toStdString();
    EXPECT_TRUE(shown("card_panic_lock_button"));
    auto* scroll = w.findChild<QScrollArea*>("page_scroll_area");
    // Maps the vault group box's top-left corner into viewport coordinates. A y from 0 up to the
    // viewport height means the page has scrolled so the box's top edge is on screen.
    const int vault_top =
        w.findChild<QWidget*>("vault_controls_group_box")->mapTo(scroll->viewport(), QPoint(0, 0)).y();
    EXPECT_GE(vault_top, 0);
    EXPECT_LT(vault_top, scroll->viewport()->height()) << "the vault controls are in view";
    auto* sign_out = w.findChild<QPushButton*>("sign_out");
    ASSERT_TRUE(shown("sign_out"));
    EXPECT_TRUE(sign_out->isEnabled());
    // remove('&') strips the mnemonic marker, so a shortcut letter on the button does not affect
    // the comparison.
    EXPECT_EQ(sign_out->text().remove('&'), "Sign Out");

    sign_out->click();
    EXPECT_FALSE(w.is_signed_in());
    EXPECT_FALSE(account_key_in_secret_store());
    // Signing out both ends the session and removes the account key, and the status line tells the
    // user to sign in again.
    EXPECT_EQ(status(), "Signed out. Sign in again to use the vault.");
    EXPECT_TRUE(form_shown());
    EXPECT_TRUE(shown("recovery"));
    EXPECT_FALSE(shown("sign_out"));
    EXPECT_FALSE(shown("signed_in_label"));

    // A lock from elsewhere (the inactivity timer, the panic button) brings the form back too.
    advance_clock(31s);
    MessageBox::set_next_text(QString::fromStdString(authenticator_code()));
    MessageBox::set_next_answer(MessageBox::Button::No);
    sign_in();
    ASSERT_TRUE(w.is_signed_in()) << notice().toStdString();
    // panic_lock is called directly, standing in for any lock that does not come from the sign_out
    // button.
    w.panic_lock();
    EXPECT_TRUE(form_shown());
    EXPECT_FALSE(shown("signed_in_label"));
}

TEST_F(SignInTest, MailedCodeFromTheRelaySignsInAndBadCodesFail)
{
    create_owner();
    use_relay();
    use_manual_clock();
    // Each case answers the code prompt through a callback that runs when the prompt appears, so
    // it can read the code the relay received during that same sign-in.
    struct Case
    {
        const char* name;
        std::function<std::optional<QString>()> answer;
        bool signed_in;
        QString message;
    };
    // value_or("none") turns a missing mail into a wrong code rather than a crash. The blanks
    // around the right code must be trimmed before it is checked.
    const std::vector<Case> cases = {
        {"wrong code",
         [] { return std::optional<QString>("000000"); },
         false,
         "Sign In: The login code is invalid."},
        {"expired code",
         [this]() -> std::optional<QString> {
             // Advancing the clock inside the callback, after the code is mailed but before it is
             // entered, makes the right code arrive too late.
             advance_clock(601s);
             return mailed_code();
         },
         false,
         "Sign In: The login code is missing or expired. Request a new code."},
        {"right code with blanks",
         [this]() -> std::optional<QString> { return "  " + mailed_code().value_or("none") + " "; },
         true,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new window, so no session or pending login carries over from the
        // case before.
        m_window.reset();
        MessageBox::set_next_text_from(c.answer);
        if (c.signed_in) {
            // Only a successful sign-in asks the trust-device question, so the answer is queued
            // only for that case.
            MessageBox::set_next_answer(MessageBox::Button::No); // do not trust this device
        }
        sign_in();
        EXPECT_EQ(window().is_signed_in(), c.signed_in);
        // Whether it ends in success or refusal, no pending login may be left behind.
        EXPECT_FALSE(window().has_pending_login());
        if (!c.signed_in) {
            EXPECT_EQ(notice(), c.message);
            EXPECT_FALSE(account_key_in_secret_store());
        }
    }
    // The wrong and expired cases send one alert each, so 2 in all. The one success sends a single
    // new-device mail.
    EXPECT_EQ(mails_with("Invalid desktop login attempt for user admin."), 2u)
        << "each failure alerts the owner";
    EXPECT_EQ(mails_with("A new device fingerprint signed in:"), 1u);
}

TEST_F(SignInTest, CancelledCodeLeavesTheOwnerSignedOutWithoutAnAlert)
{
    create_owner();
    use_relay();
    // A nullopt answer is a cancelled code prompt. It must end the attempt quietly, with a status
    // line and no alert mail.
    MessageBox::set_next_text(std::nullopt);
    sign_in();
    EXPECT_FALSE(window().is_signed_in());
    EXPECT_EQ(status(), "Login cancelled");
    EXPECT_FALSE(account_key_in_secret_store());
    EXPECT_EQ(mails_with("Invalid desktop login attempt"), 0u);
}

TEST_F(SignInTest, EditingAFieldWhileTheCodeIsAskedDropsThePendingSignIn)
{
    create_owner();
    use_authenticator();
    // Runs while the code prompt is open. It confirms a sign-in is pending, edits the password
    // field, and then answers with a valid code. That code must still be refused, because the edit
    // dropped the pending sign-in.
    MessageBox::set_next_text_from([this]() -> std::optional<QString> {
        EXPECT_TRUE(window().has_pending_login());
        window().findChildren<QLineEdit*>("AuthInput")[1]->setText("changed");
        return QString::fromStdString(authenticator_code());
    });
    sign_in();
    EXPECT_FALSE(window().is_signed_in());
    EXPECT_EQ(notice(), "Sign In: The login session expired. Try signing in again.");
    EXPECT_FALSE(account_key_in_secret_store());
}

TEST_F(SignInTest, RefusalsBeforeAnyCodeIsAsked)
{
    create_owner();
    struct Case
    {
        const char* name;
        QString email;
        QString password;
        QString notice;
    };
    const std::vector<Case> cases = {
        {"other address",
         "intruder@example.com",
         PASSWORD,
         "Sign In: This email address is not authorized for this vault."},
        {"wrong password", OWNER, "Wrong!Pass1", "Sign In: Invalid login password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in(c.email, c.password);
        EXPECT_FALSE(window().is_signed_in());
        EXPECT_EQ(notice(), c.notice);
        EXPECT_FALSE(account_key_in_secret_store());
    }
    // A record of kind "text" is a code prompt; neither refusal may reach one.
    for (const auto& record : MessageBox::records()) {
        EXPECT_NE(record.kind, "text") << "no code is asked before the password is right";
    }
}

TEST_F(SignInTest, EveryFailedSignInStepIsAuditedAsAFailureWithItsReason)
{
    create_owner();
    use_manual_clock();
    // Collects the details of login audit rows with the given status from the newest 200 entries.
    // Below, front() is treated as the row the latest attempt just wrote.
    const auto login_rows = [](const std::string& status) {
        std::vector<std::string> details;
        for (const auto& row : store::list_audit_logs(200)) {
            if (row.text("action") == "login" && row.text("status") == status) {
                details.push_back(row.text("details"));
            }
        }
        return details;
    };
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        QString email;
        QString password;
        std::string reason;
    };
    // Each case stops at a different step: address check, password check, mail delivery with no
    // relay set, code check and code prompt. use_authenticator in the wrong-code case stays in
    // effect for the cancelled case and for the closing sign-in.
    const std::vector<Case> cases = {
        {"other address",
         [] {},
         "intruder@example.com",
         PASSWORD,
         "This email address is not authorized for this vault."},
        {"wrong password", [] {}, OWNER, "Wrong!Pass1", "Invalid login password"},
        {"mail failure",
         [] { MessageBox::set_next_answer(MessageBox::Button::No); }, // do not open the mail settings
         OWNER,
         PASSWORD,
         "Mail Settings"},
        {"wrong code",
         [this] {
             use_authenticator();
             MessageBox::set_next_text(QStringLiteral("000000"));
         },
         OWNER,
         PASSWORD,
         "The login code is invalid."},
        {"cancelled code",
         [] { MessageBox::set_next_text(std::nullopt); },
         OWNER,
         PASSWORD,
         "Code prompt cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting before each attempt lets the check below require exactly one new failure row,
        // not a total.
        const std::size_t before = login_rows("failed").size();
        c.arrange();
        sign_in(c.email, c.password);
        ASSERT_FALSE(window().is_signed_in());
        const auto failures = login_rows("failed");
        ASSERT_EQ(failures.size(), before + 1) << "one failure row per failed sign-in";
        EXPECT_NE(failures.front().find(c.reason), std::string::npos) << failures.front();
        // Checked after every case: no step of any failed attempt may write a success row.
        EXPECT_TRUE(login_rows("success").empty()) << "no step of a failed sign-in is a success";
    }

    // Uses the authenticator enrolled in the wrong-code case; this one success must be the only
    // success row.
    MessageBox::set_next_text(QString::fromStdString(authenticator_code()));
    MessageBox::set_next_answer(MessageBox::Button::No); // do not trust this device
    sign_in();
    ASSERT_TRUE(window().is_signed_in()) << notice().toStdString();
    EXPECT_EQ(login_rows("success").size(), 1u);
}

TEST_F(SignInTest, MailFailureFallsBackOnlyToAnAuthenticatorTheOwnerHas)
{
    create_owner();
    // The built-in relay address never resolves, so mail is not ready. No secret exists yet.
    MessageBox::set_next_answer(MessageBox::Button::No); // do not open the mail settings
    sign_in();
    EXPECT_FALSE(window().is_signed_in());
    // An empty config value means no secret was generated when mail failed, since none would have
    // been shown to the owner.
    EXPECT_EQ(store::get_config("offline_totp_secret"), "") << "no secret nobody was shown";
    ASSERT_FALSE(MessageBox::records().empty());
    const auto& asked = MessageBox::records().back();
    EXPECT_EQ(asked.kind, "question");
    EXPECT_TRUE(asked.text.contains("Mail Settings")) << asked.text.toStdString();
    EXPECT_FALSE(account_key_in_secret_store());

    // With an enrolled authenticator the same broken mail leads to an authenticator code.
    store::set_config("offline_totp_secret", SECRET);
    MessageBox::set_next_text(QString::fromStdString(authenticator_code()));
    MessageBox::set_next_answer(MessageBox::Button::No);
    sign_in();
    EXPECT_TRUE(window().is_signed_in()) << notice().toStdString();
}

TEST_F(SignInTest, AirGappedSignInShowsANewSecretForEnrolmentOnce)
{
    create_owner();
    store::set_config("air_gapped_mode", "1");
    QString shown_secret;
    // Runs at the code prompt. It finds the recorded enrolment message, takes its third line as
    // the secret, and answers with that secret's code at the current clock. With fewer than three
    // lines the secret stays empty.
    MessageBox::set_next_text_from([&shown_secret]() -> std::optional<QString> {
        for (const auto& record : MessageBox::records()) {
            if (record.text.contains("otpauth://")) {
                const auto lines = record.text.split('\n');
                shown_secret = lines.size() > 2 ? lines[2].trimmed() : QString();
            }
        }
        const auto key = mail::detail::base32_decode(shown_secret.toStdString());
        const auto now = std::chrono::floor<std::chrono::seconds>(core::now().time_since_epoch()).count();
        return QString::fromStdString(mail::detail::totp_code(core::view(key), now));
    });
    // Two answers are queued: Ok for the enrolment message, then No for the trust-device question
    // that follows a success.
    MessageBox::set_next_answer(MessageBox::Button::Ok);
    MessageBox::set_next_answer(MessageBox::Button::No);
    sign_in();
    EXPECT_TRUE(window().is_signed_in()) << notice().toStdString();
    // A 32-character secret shows the enrolment text really carried one and that it was parsed
    // out.
    EXPECT_EQ(shown_secret.size(), 32);

    // The same enrolment as a QR code, which a scanner reads back as the URI shown in the text.
    const auto enrolment =
        std::find_if(MessageBox::records().begin(), MessageBox::records().end(), [](const auto& record) {
            return record.text.contains("otpauth://");
        });
    ASSERT_NE(enrolment, MessageBox::records().end());
    ASSERT_FALSE(enrolment->picture.isNull());
    QString uri;
    for (const QString& line : enrolment->text.split('\n')) {
        if (line.trimmed().startsWith("otpauth://")) {
            uri = line.trimmed();
        }
    }
    ASSERT_TRUE(uri.contains(shown_secret));
    // A non-empty environment variable overrides the compile-time default directory for the saved
    // picture.
    const char* configured = std::getenv("TARNWICK_SCREENSHOT_DIR");
    const auto png =
        std::filesystem::path(configured != nullptr && *configured != '\0' ? configured
                                                                           : TARNWICK_SCREENSHOT_DIR) /
        "enrolment_qr.png";
    std::filesystem::create_directories(png.parent_path());
    ASSERT_TRUE(enrolment->picture.save(QString::fromStdString(png.string()), "PNG"));
    QProcess scanner;
    // --raw prints only the decoded payload and --quiet suppresses the rest, so the output can be
    // compared with the URI directly.
    scanner.start("zbarimg", {"--quiet", "--raw", QString::fromStdString(png.string())});
    // Waits at most 20000 ms. A missing or hung scanner fails here rather than at the comparison.
    ASSERT_TRUE(scanner.waitForFinished(20000))
        << "zbarimg (scripts/bootstrap installs zbar-tools) did not run";
    EXPECT_EQ(scanner.exitCode(), 0) << scanner.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(scanner.readAllStandardOutput()).trimmed(), uri);
}

TEST_F(SignInTest, SetupCreatesTheOwnerOnceAndShowsTheRecoveryCode)
{
    // With first-run setup enabled, the first window() call opens the setup dialog, which the
    // handler below fills in.
    m_skip_first_run_setup = false;
    int presses = 0;
    // The email and username carry blanks and mixed case, to show they are trimmed and the address
    // is lowercased before it is stored.
    MessageBox::set_next_dialog_handler([&presses](QDialog& dialog) {
        dialog.findChild<QLineEdit*>("owner_email_line_edit")->setText(" New.Owner@Example.com ");
        dialog.findChild<QLineEdit*>("username_line_edit")->setText(" ada ");
        auto* language = dialog.findChild<QComboBox*>("language_combo_box");
        language->setCurrentIndex(language->findData("tr"));
        dialog.findChild<QLineEdit*>("login_password_line_edit")->setText(PASSWORD);
        dialog.findChild<QLineEdit*>("repeat_password_line_edit")->setText(PASSWORD);
        auto* create = dialog.findChild<QPushButton*>("create_account_button");
        // The authenticator app is the default: the account is made once a code from it came back.
        MessageBox::set_next_dialog_handler([](QDialog& enrolment) {
            std::string secret =
                enrolment.findChild<QLabel*>("authenticator_secret_label")->text().toStdString();
            // Keeps the text after the first colon. If there were no colon, find returns npos,
            // npos + 1 wraps to 0, and the whole string is kept.
            secret = secret.substr(secret.find(':') + 1);
            // The label groups the secret with spaces; these are removed before base32 decoding.
            secret.erase(std::remove(secret.begin(), secret.end(), ' '), secret.end());
            const auto key = mail::detail::base32_decode(secret);
            const auto now = std::chrono::floor<std::chrono::seconds>(core::now().time_since_epoch()).count();
            enrolment.findChild<QLineEdit*>("authenticator_code_line_edit")
                ->setText(QString::fromStdString(mail::detail::totp_code(core::view(key), now)));
            enrolment.findChild<QPushButton*>("authenticator_confirm_button")->click();
            return enrolment.result();
        });
        create->click();
        ++presses;
        // The second press happens only if the first one did not accept, so presses == 1 below
        // proves the first press finished setup.
        if (dialog.result() != QDialog::Accepted) {
            create->click(); // a second press must not make a second account
            ++presses;
        }
        return dialog.result();
    });
    auto& w = window();
    EXPECT_FALSE(w.startup_cancelled());
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(store::get_primary_username(), "ada");
    EXPECT_EQ(store::get_owner_email(), "new.owner@example.com");
    EXPECT_EQ(store::get_app_language(), "tr");
    EXPECT_EQ(w.owner_email(), "new.owner@example.com");
    // A recovery code is four dash-separated groups of five characters from A–Z and 2–9. Exactly
    // one information box may show one.
    int recovery_boxes = 0;
    for (const auto& record : MessageBox::records()) {
        if (record.kind == "information" &&
            std::regex_search(record.text.toStdString(),
                              std::regex(R"([A-Z2-9]{5}-[A-Z2-9]{5}-[A-Z2-9]{5}-[A-Z2-9]{5})"))) {
            ++recovery_boxes;
        }
    }
    EXPECT_EQ(recovery_boxes, 1);
}

TEST_F(SignInTest, SetupRefusalsKeepTheDialogOpenAndStoreNothing)
{
    m_skip_first_run_setup = false;
    struct Case
    {
        const char* name;
        QString email, username, password, repeated;
        QString message; // empty: the weak-password question answered No
    };
    const std::vector<Case> cases = {
        {"no at sign", "owner.example.com", "admin", PASSWORD, PASSWORD, "Enter a valid owner email address"},
        {"blank username", OWNER, "   ", PASSWORD, PASSWORD, "Username is required"},
        {"mismatch", OWNER, "admin", PASSWORD, "Str0ng!Pas", "Passwords do not match"},
        {"short", OWNER, "admin", "A1!a", "A1!a", "Password must be at least 6 characters long"},
        {"weak, answered No", OWNER, "admin", "weakpassword", "weakpassword", ""},
    };
    // All cases run against one open dialog, which shows that a refusal keeps it open with the
    // fields intact for the next try.
    MessageBox::set_next_dialog_handler([&cases](QDialog& dialog) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case starts with empty records and with unattended mode and recording switched
            // back on, so records() holds only that case's prompt.
            MessageBox::reset();
            MessageBox::set_unattended(true);
            MessageBox::set_recording(true);
            dialog.findChild<QLineEdit*>("owner_email_line_edit")->setText(c.email);
            dialog.findChild<QLineEdit*>("username_line_edit")->setText(c.username);
            dialog.findChild<QLineEdit*>("login_password_line_edit")->setText(c.password);
            dialog.findChild<QLineEdit*>("repeat_password_line_edit")->setText(c.repeated);
            dialog.findChild<QPushButton*>("create_account_button")->click();
            EXPECT_NE(dialog.result(), QDialog::Accepted);
            EXPECT_FALSE(store::has_users());
            EXPECT_EQ(dialog.findChild<QLineEdit*>("owner_email_line_edit")->text(), c.email)
                << "fields stay as typed";
            // Each refusal shows exactly one box. The guard after it keeps a failed count from
            // indexing an empty list.
            EXPECT_EQ(MessageBox::records().size(), 1u);
            if (MessageBox::records().empty()) {
                continue;
            }
            // The weak-password case gets a question answered No; every other refusal is a
            // critical box with the exact message.
            EXPECT_EQ(MessageBox::records()[0].kind, c.message.isEmpty() ? "question" : "critical");
            if (!c.message.isEmpty()) {
                EXPECT_EQ(MessageBox::records()[0].text, c.message);
            }
        }
        // Leaving through exit must cancel startup and store nothing, which the checks after
        // window() returns confirm.
        dialog.findChild<QPushButton*>("exit_button")->click();
        return dialog.result();
    });
    EXPECT_TRUE(window().startup_cancelled());
    EXPECT_FALSE(store::has_completed_setup()) << "leaving setup stores nothing";
}

TEST_F(SignInTest, RecoveryReplacesThePasswordWithoutSigningIn)
{
    create_owner();
    auto& w = window();
    w.findChild<QLineEdit*>("AuthInput")->setText(OWNER);
    // The recovery code is queued first and a new password second; the code is not a valid one, so
    // the attempt ends in a critical box.
    MessageBox::set_next_text(QString("AAAAA-BBBBB-CCCCC-DDDDD"));
    MessageBox::set_next_text(QString("N3w!Password"));
    w.findChild<QPushButton*>("recovery")->click();
    ASSERT_FALSE(MessageBox::records().empty());
    EXPECT_EQ(MessageBox::records().back().kind, "critical");
    EXPECT_EQ(MessageBox::records().back().text, "Invalid recovery code");

    // With recovery reset disabled, the refusal must come before any question, so exactly one new
    // record appears.
    store::set_config("disable_recovery_reset", "1");
    const auto before = MessageBox::records().size();
    w.recover_password();
    ASSERT_EQ(MessageBox::records().size(), before + 1) << "refused before any question";
    EXPECT_EQ(MessageBox::records().back().text, "Recovery reset is disabled by zero-knowledge policy.");
    EXPECT_FALSE(w.is_signed_in());
}

TEST_F(SignInTest, DeleteCredentialsCheckAddressAndPasswordAndAudit)
{
    create_owner();
    auto& w = window();
    struct Case
    {
        const char* name;
        std::optional<QString> email;
        std::optional<QString> password;
        std::string error; // empty: accepted
    };
    // The wrong-password case pairs a wrong password with an address written with a blank and
    // upper case, which must still count as the owner's.
    const std::vector<Case> cases = {
        {"cancelled", std::nullopt, std::nullopt, "Login cancelled"},
        {"other address", QString("x@example.com"), std::nullopt, "Owner email is invalid."},
        {"wrong password", QString(" OWNER@example.com"), QString("nope"), "Password is invalid."},
        {"right", QString(OWNER), QString(PASSWORD), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageBox::set_next_text(c.email);
        // A password answer is queued only when the email prompt is answered and the address is
        // accepted; otherwise the flow stops before asking.
        if (c.email && c.error != "Owner email is invalid.") {
            MessageBox::set_next_text(c.password);
        }
        std::string error;
        try {
            w.require_delete_credentials();
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        // Checking the credentials never signs anyone in, so no account key appears, even for the
        // accepted case.
        EXPECT_FALSE(account_key_in_secret_store());
    }
    std::vector<std::string> outcomes;
    for (const auto& row : store::list_audit_logs(20)) {
        if (row.text("action") == "delete_auth") {
            outcomes.push_back(row.text("status") + ": " + row.text("details"));
        }
    }
    // The list is expected newest first: the accepted case, then the wrong password, then the
    // other address. The cancelled case writes no delete_auth row.
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"success: Owner email and password verified",
                                        "failed: Invalid login password",
                                        "failed: Owner email did not match"}));
}

} // namespace
