// The owner's own way through the window: how sign-in codes are set up and reach the owner, the
// recovery flow, the local code, device trust, the recovery wizard, the tray and the audit tab.

#include "core/clock.h"
#include "desktop/admin/admin_controller.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "mail/offline_totp.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/db.h"
#include "store/security_records.h"
#include "tests/desktop/window_test_support.h"
#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSystemTrayIcon>

#include <algorithm>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::MessageBox;

constexpr const char* OWNER = "owner@example.com";
constexpr const char* PASSWORD = "Str0ng!Pass";

// Fixture for the owner's flows: every test shares a recorded message box, a manual clock and a
// local HTTP server that stands in for the mail relay. Dialog handlers, text answers and button
// answers are queued ahead of the call that needs them and are used in the order dialogs open, so
// each test sets up its answers before it calls into the window.
class OwnerFlowsTest : public tests::WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // Clears the relay URL from the environment, so a test reaches a relay only if it calls
        // use_relay, and a value from outside the test cannot leak in.
        m_env.push_back(std::make_unique<tests::ScopedEnv>("API_BASE_URL", std::nullopt));
        // Keeps a record of every box and dialog shown, which later assertions search by title,
        // kind and text.
        MessageBox::set_recording(true);
        // A fixed clock makes each time-based code predictable: code_for computes the same code
        // the app expects until advance_clock moves time on.
        use_manual_clock();
    }

    void TearDown() override
    {
        // Resets the tray override one test may set, before the window it affected is destroyed.
        desktop::MainWindow::assume_system_tray_for_testing(false);
        m_window.reset();
        // The scoped environment entries are released only after the window is gone, so the window
        // never runs against a restored environment.
        m_env.clear();
        WindowTest::TearDown();
    }

    // Gives canned success replies for relay diagnostics and security mail, then points
    // API_BASE_URL at this server. The new entry is pushed after the one from SetUp, so it is the
    // newer override.
    void use_relay()
    {
        m_relay.set_response("/mail/diagnostics",
                             {200, {}, R"({"ok": true, "message": "Mail relay ready."})"});
        m_relay.set_response(
            "/mail/send-security",
            {200, {}, R"({"ok": true, "message": "Security email sent successfully through Resend."})"});
        m_env.push_back(std::make_unique<tests::ScopedEnv>("API_BASE_URL", m_relay.base_url()));
    }

    // Counts the relay requests that sent security mail to address and whose body contains text;
    // other paths and other mails add nothing.
    std::size_t mails_to(const std::string& address, const std::string& text)
    {
        std::size_t count = 0;
        for (const auto& request : m_relay.requests()) {
            count += request.path == "/mail/send-security" &&
                             request.body.find(address) != std::string::npos &&
                             request.body.find(text) != std::string::npos
                         ? 1
                         : 0;
        }
        return count;
    }

    static std::string code_for(const std::string& secret, std::chrono::seconds offset = 0s)
    {
        const auto key = mail::detail::base32_decode(secret);
        // Current manual-clock time in whole seconds plus offset. With the default offset of 0 the
        // result is the code the app accepts right now.
        const auto now = std::chrono::floor<std::chrono::seconds>(core::now().time_since_epoch()) + offset;
        return mail::detail::totp_code(core::view(key), now.count());
    }

    /// The secret an enrolment dialog shows as text, as a person reads it.
    static std::string shown_secret(QDialog& dialog)
    {
        std::string text = dialog.findChild<QLabel*>("authenticator_secret_label")->text().toStdString();
        // Drops everything up to the first ':' in the label. If there is no ':', find returns
        // npos, npos + 1 wraps to 0, and the whole text is kept.
        text = text.substr(text.find(':') + 1);
        // Removes the spaces that group the secret for reading, so it can be base32-decoded.
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        return text;
    }

    /// Answers the next enrolment dialog with a right code made from the secret it shows.
    void enrol_with_the_shown_secret(std::string* secret_out = nullptr)
    {
        // Queued, so it answers the next enrolment dialog that opens, not one that is already
        // open. It copies the shown secret out before it answers, so the test can later derive
        // codes from that secret.
        MessageBox::set_next_dialog_handler([secret_out](QDialog& dialog) {
            const std::string secret = shown_secret(dialog);
            if (secret_out != nullptr) {
                *secret_out = secret;
            }
            dialog.findChild<QLineEdit*>("authenticator_code_line_edit")
                ->setText(QString::fromStdString(code_for(secret)));
            dialog.findChild<QPushButton*>("authenticator_confirm_button")->click();
            // The confirm click decides the result, and the handler passes that result on as the
            // dialog's exit code.
            return dialog.result();
        });
    }

    // Fills the setup page with the fixture's owner address and a matching password pair, enough
    // for create_account_button to go on to the chosen code method.
    static void fill_setup(QDialog& dialog)
    {
        dialog.findChild<QLineEdit*>("owner_email_line_edit")->setText(OWNER);
        dialog.findChild<QLineEdit*>("login_password_line_edit")->setText(PASSWORD);
        dialog.findChild<QLineEdit*>("repeat_password_line_edit")->setText(PASSWORD);
    }

    void sign_in_with_code(const QString& code)
    {
        auto& w = window();
        MessageBox::set_next_text(code);
        MessageBox::set_next_answer(MessageBox::Button::No); // do not trust this device
        // The first AuthInput field takes the address and the second the password. The code prompt
        // and the trust prompt are answered from the two values queued just above.
        w.findChildren<QLineEdit*>("AuthInput")[0]->setText(OWNER);
        w.findChildren<QLineEdit*>("AuthInput")[1]->setText(PASSWORD);
        w.login();
    }

    // The status line on the window, appended to failed expectations so a refused sign-in shows
    // the app's reason.
    QString notice() { return window().findChild<QLabel*>("NoticeLabel")->text(); }

    // Serves canned or queued replies per path and keeps every request it received, for mails_to
    // and for the code-reading lambdas.
    tests::HttpTestServer m_relay;
    std::vector<std::unique_ptr<tests::ScopedEnv>> m_env;
};

TEST_F(OwnerFlowsTest, SetupWithTheAuthenticatorFinishesOnlyAfterAValidCode)
{
    // Lets window() open the first-run setup dialog, which the first queued handler answers.
    m_skip_first_run_setup = false;
    bool refused_kept_open = false;
    // Three handlers are queued in order: this one for setup, then the enrolment that gets a wrong
    // code and is cancelled, then the enrolment answered correctly, which is opened by the second
    // click on create.
    MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        fill_setup(dialog);
        EXPECT_TRUE(dialog.findChild<QRadioButton*>("codes_by_authenticator_radio")->isChecked())
            << "the app is the default while mail was never tested";
        auto* create = dialog.findChild<QPushButton*>("create_account_button");
        create->click(); // the first enrolment is given a wrong code, then cancelled
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        // A cancelled enrolment must leave neither an account nor a stored secret behind.
        EXPECT_FALSE(store::has_users()) << "no account before a code came back";
        EXPECT_EQ(store::get_config("offline_totp_secret"), "");
        create->click(); // the second is answered from the secret it shows
        return dialog.result();
    });
    MessageBox::set_next_dialog_handler([&refused_kept_open](QDialog& dialog) {
        const std::string secret = shown_secret(dialog);
        EXPECT_EQ(secret.size(), 32u);
        EXPECT_FALSE(dialog.findChild<QLabel*>("authenticator_qr_label")->pixmap().isNull())
            << "a QR picture";
        const std::string right = code_for(secret);
        // Chooses a wrong code that can never equal the right one: if the right code happens to be
        // 123456, 654321 is used instead.
        const std::string wrong = right == "123456" ? "654321" : "123456";
        dialog.findChild<QLineEdit*>("authenticator_code_line_edit")->setText(QString::fromStdString(wrong));
        dialog.findChild<QPushButton*>("authenticator_confirm_button")->click();
        // A refusal must both keep the dialog from being accepted and show the error label. It is
        // captured here and checked after window() returns.
        refused_kept_open = dialog.result() != QDialog::Accepted &&
                            !dialog.findChild<QLabel*>("authenticator_error_label")->isHidden();
        dialog.findChild<QPushButton*>("authenticator_cancel_button")->click();
        return dialog.result();
    });
    std::string enrolled;
    enrol_with_the_shown_secret(&enrolled);

    auto& w = window();
    EXPECT_TRUE(refused_kept_open) << "a wrong code keeps the enrolment open";
    ASSERT_FALSE(w.startup_cancelled());
    ASSERT_TRUE(store::has_users());
    EXPECT_EQ(store::get_config("offline_totp_secret"), enrolled)
        << "the secret the owner saw is the one kept";
    EXPECT_EQ(store::get_config("offline_mfa_enabled"), "1");
    // At the same clock second, the code that finished enrolment is refused again, so one code
    // cannot be used twice.
    EXPECT_FALSE(mail::accept_offline_totp(code_for(enrolled))) << "the enrolment code is spent";

    // Moves the clock past the next 30-second time step, so code_for gives a fresh code that has
    // not been spent yet.
    advance_clock(31s);
    sign_in_with_code(QString::fromStdString(code_for(enrolled)));
    EXPECT_TRUE(w.is_signed_in()) << notice().toStdString();
}

TEST_F(OwnerFlowsTest, SetupOffersMailCodesOnlyAfterATestMailReachedTheRelay)
{
    m_skip_first_run_setup = false;
    // The relay answers; first it refuses to send.
    m_relay.set_response("/mail/diagnostics", {200, {}, R"({"ok": true, "message": "Mail relay ready."})"});
    // A queued reply is served once before the fixed one. The first test mail gets 502 and every
    // later one gets 200.
    m_relay.queue_response("/mail/send-security", {502, {}, R"({"ok": false, "message": "Relay is down"})"});
    m_relay.set_response(
        "/mail/send-security",
        {200, {}, R"({"ok": true, "message": "Security email sent successfully through Resend."})"});
    // The mail settings button clicked inside this handler opens a nested dialog. That dialog is
    // answered by the handler queued next, which points the app at this server before the test
    // mails are sent.
    MessageBox::set_next_dialog_handler([this](QDialog& dialog) {
        fill_setup(dialog);
        auto* mail = dialog.findChild<QRadioButton*>("codes_by_mail_radio");
        auto* send_test = dialog.findChild<QPushButton*>("setup_send_test_button");
        EXPECT_FALSE(mail->isEnabled()) << "not before a test mail went out";
        // The relay is set in the mail settings, reached from the setup page.
        dialog.findChild<QPushButton*>("setup_mail_settings_button")->click();
        send_test->click();
        EXPECT_FALSE(mail->isEnabled()) << "a refused test mail offers nothing";
        send_test->click();
        // Both attempts reached the relay: the 502 one and the one that went out.
        EXPECT_EQ(mails_to(OWNER, "Tarnwick test"), 2u) << "the refused test and the one that went out";
        EXPECT_TRUE(mail->isEnabled());
        EXPECT_TRUE(mail->isChecked());
        // Another address would need its own test.
        auto* email = dialog.findChild<QLineEdit*>("owner_email_line_edit");
        email->setText("other@example.com");
        // setText alone does not emit textEdited, so the signal is emitted by hand to act like the
        // owner typing a new address.
        emit email->textEdited(email->text());
        EXPECT_FALSE(mail->isEnabled());
        // Setting the address back without textEdited leaves the option disabled, so a fresh test
        // mail is sent before mail can be chosen again.
        email->setText(OWNER);
        send_test->click();
        EXPECT_TRUE(mail->isChecked());
        dialog.findChild<QPushButton*>("create_account_button")->click();
        return dialog.result();
    });
    MessageBox::set_next_dialog_handler([this](QDialog& dialog) {
        dialog.findChild<QLineEdit*>("api_relay_url_line_edit")
            ->setText(QString::fromStdString(m_relay.base_url()));
        dialog.findChild<QLineEdit*>("sender_address_line_edit")->setText("alerts@example.com");
        dialog.findChild<QPushButton*>("save_button")->click();
        dialog.findChild<QPushButton*>("close_button")->click();
        return dialog.result();
    });
    auto& w = window();
    ASSERT_FALSE(w.startup_cancelled());
    ASSERT_TRUE(store::has_users());
    // "0" here, with no stored secret, is how the config records that mail codes were chosen
    // instead of the app.
    EXPECT_EQ(store::get_config("offline_mfa_enabled"), "0");
    EXPECT_EQ(store::get_config("offline_totp_secret"), "") << "no enrolment was asked for";
    EXPECT_EQ(store::get_config("api_base_url"), m_relay.base_url());

    // Sign-in codes now arrive by mail.
    MessageBox::set_next_text_from([this]() -> std::optional<QString> {
        // Searches every request body and keeps the last match, so the newest mailed code is the
        // one typed in.
        const std::regex pattern(R"(verification code for [^:]*: (\d{6}))");
        std::optional<QString> code;
        for (const auto& request : m_relay.requests()) {
            std::smatch match;
            if (std::regex_search(request.body, match, pattern)) {
                code = QString::fromStdString(match[1]);
            }
        }
        return code;
    });
    MessageBox::set_next_answer(MessageBox::Button::No);
    // Only the password is entered here, and sign-in succeeds without typing the address.
    w.findChildren<QLineEdit*>("AuthInput")[1]->setText(PASSWORD);
    w.login();
    EXPECT_TRUE(w.is_signed_in()) << notice().toStdString();
}

TEST_F(OwnerFlowsTest, WithoutMailOrAnAppRecoverySetsUpTheApp)
{
    // Returns the recovery code the account was made with, which the recovery flow later asks for.
    const std::string recovery_code = store::create_user("admin", PASSWORD);
    store::set_owner_email(OWNER);
    // Turns the app code off and enrols no secret, so mail is the only code path left, and it
    // reaches no relay.
    store::set_config("offline_mfa_enabled", "0");
    auto& w = window();
    // The built-in relay address reaches nothing and no app is enrolled: the error says which
    // way in is left.
    MessageBox::set_next_answer(MessageBox::Button::No); // do not open the mail settings
    w.findChildren<QLineEdit*>("AuthInput")[1]->setText(PASSWORD);
    w.login();
    ASSERT_FALSE(w.is_signed_in());
    EXPECT_TRUE(MessageBox::records().back().text.contains("Use Recovery on the sign-in card"))
        << MessageBox::records().back().text.toStdString();

    // Answers for the recovery flow, in the order it asks: the recovery code, the new password,
    // the confirmation box and the offer to enrol a new app. The enrolment dialog itself is
    // answered by the handler queued next.
    MessageBox::set_next_text(QString::fromStdString(recovery_code));
    MessageBox::set_next_text(QString(PASSWORD));
    MessageBox::set_next_answer(MessageBox::Button::Ok);  // password updated
    MessageBox::set_next_answer(MessageBox::Button::Yes); // set up a new app
    std::string secret;
    enrol_with_the_shown_secret(&secret);
    w.findChild<QPushButton*>("recovery")->click();
    // Recovery resets the password and the secret but still leaves the owner to sign in with a
    // code.
    EXPECT_FALSE(w.is_signed_in()) << "recovery never signs in";
    EXPECT_EQ(store::get_config("offline_totp_secret"), secret);

    advance_clock(31s);
    sign_in_with_code(QString::fromStdString(code_for(secret)));
    EXPECT_TRUE(w.is_signed_in()) << notice().toStdString();
}

TEST_F(OwnerFlowsTest, TheOnScreenLocalCodeSignsInWhenMailFails)
{
    (void)store::create_user("admin", PASSWORD);
    store::set_owner_email(OWNER);
    // With this set, a code that fails to go by mail is shown in a box titled Local Verification
    // Code.
    store::set_config("mail_dev_fallback", "1");
    auto& w = window();
    MessageBox::set_next_answer(MessageBox::Button::Ok); // the box that shows the code
    // Reads the code from the first recorded box with that title: the first six-digit run in its
    // text, or no answer if no such box was shown.
    MessageBox::set_next_text_from([]() -> std::optional<QString> {
        for (const auto& record : MessageBox::records()) {
            std::smatch match;
            const std::string text = record.text.toStdString();
            if (record.title == "Local Verification Code" &&
                std::regex_search(text, match, std::regex(R"(\d{6})"))) {
                return QString::fromStdString(match[0]);
            }
        }
        return std::nullopt;
    });
    MessageBox::set_next_answer(MessageBox::Button::No);
    w.findChildren<QLineEdit*>("AuthInput")[1]->setText(PASSWORD);
    w.login();
    EXPECT_TRUE(w.is_signed_in()) << notice().toStdString();

    // In production the code never appears on screen.
    w.panic_lock();
    store::set_config("app_mode", "production");
    MessageBox::set_next_answer(MessageBox::Button::No);
    w.findChildren<QLineEdit*>("AuthInput")[1]->setText(PASSWORD);
    // Counts the code boxes already shown, so the check after the login looks only for a new one.
    const auto shown_before =
        std::count_if(MessageBox::records().begin(), MessageBox::records().end(), [](const auto& r) {
            return r.title == "Local Verification Code";
        });
    w.login();
    EXPECT_FALSE(w.is_signed_in());
    // An unchanged count means that in production mode no code box appeared, and the login stays
    // refused.
    EXPECT_EQ(std::count_if(MessageBox::records().begin(),
                            MessageBox::records().end(),
                            [](const auto& r) { return r.title == "Local Verification Code"; }),
              shown_before);
}

TEST_F(OwnerFlowsTest, SignInCodesSwitchBetweenTheAppAndMailWhenSignedIn)
{
    use_relay();
    (void)store::create_user("admin", PASSWORD);
    store::set_owner_email(OWNER);
    auto& w = window();
    // Starts a session straight from the stored account, skipping the code prompt, since only the
    // settings dialog is under test.
    w.begin_session(store::authenticate_user("admin", PASSWORD));
    std::string secret;
    // use_authenticator opens the enrolment dialog, answered by the handler queued on the next
    // lines. use_mail_codes then sends one test mail through the relay, and the label names the
    // owner's address.
    MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        dialog.findChild<QPushButton*>("use_authenticator_button")->click();
        EXPECT_TRUE(
            dialog.findChild<QLabel*>("sign_in_codes_current_label")->text().contains("Authenticator app"));
        dialog.findChild<QPushButton*>("use_mail_codes_button")->click();
        EXPECT_TRUE(dialog.findChild<QLabel*>("sign_in_codes_current_label")->text().contains(OWNER));
        dialog.findChild<QPushButton*>("close_button")->click();
        return dialog.result();
    });
    enrol_with_the_shown_secret(&secret);
    w.edit_sign_in_codes();
    // Switching back to mail keeps the enrolled secret stored; only the choice flag moves to mail.
    EXPECT_EQ(store::get_config("offline_totp_secret"), secret);
    EXPECT_EQ(store::get_config("offline_mfa_enabled"), "0") << "mail was tested and chosen last";
    EXPECT_EQ(mails_to(OWNER, "Tarnwick test"), 1u);

    w.panic_lock();
    w.edit_sign_in_codes();
    // After panic_lock there is no session, so the dialog does not open and the status line asks
    // the owner to sign in.
    EXPECT_TRUE(notice().contains(desktop::qtr("please_log_in_first"))) << "signed in only";
}

TEST_F(OwnerFlowsTest, DeviceTrustListsDevicesAndRemovesTheChosenOne)
{
    (void)store::create_user("admin", PASSWORD);
    store::save_trusted_device("admin", "laptop|Linux|x86_64", "laptop", true);
    store::save_trusted_device("admin", "desk|Linux|x86_64", "desk", true);
    auto& w = window();
    w.begin_session(store::authenticate_user("admin", PASSWORD));
    QStringList listed;
    // Builds a handler that adds the device list shown to listed and then clicks the given button.
    // listed is captured by reference, so the test sees every list the handlers read.
    const auto read_and = [&listed](const char* button) {
        return [&listed, button](QDialog& dialog) {
            listed << dialog.findChild<QPlainTextEdit*>("device_list_text_edit")->toPlainText();
            dialog.findChild<QPushButton*>(button)->click();
            return dialog.result();
        };
    };
    MessageBox::set_next_dialog_handler(read_and("remove_device_button"));
    // Names the device to remove as "name | id", as the dialog lists it. The dialog then opens
    // again and is answered by the close handler.
    MessageBox::set_next_text(QString("laptop | laptop|Linux|x86_64"));
    MessageBox::set_next_dialog_handler(read_and("close_button"));
    w.manage_device_trust();
    ASSERT_EQ(listed.size(), 2);
    EXPECT_TRUE(listed[0].contains("laptop | trusted=1 | laptop|Linux|x86_64")) << listed[0].toStdString();
    EXPECT_TRUE(listed[0].contains("desk | trusted=1")) << listed[0].toStdString();
    // The second list is read after the removal, so laptop is gone and desk stays.
    EXPECT_FALSE(listed[1].contains("laptop")) << "the dialog opens again with the new list";
    EXPECT_TRUE(listed[1].contains("desk"));
    EXPECT_FALSE(store::get_trusted_device("laptop|Linux|x86_64"));

    w.panic_lock();
    w.manage_device_trust();
    EXPECT_TRUE(notice().contains(desktop::qtr("please_log_in_first")));
}

TEST_F(OwnerFlowsTest, RecoveryWizardButtonsRunTheirActions)
{
    (void)store::create_user("admin", PASSWORD);
    store::set_owner_email(OWNER);
    auto& w = window();
    w.begin_session(store::authenticate_user("admin", PASSWORD));
    struct Case
    {
        const char* button;
        QString asked; // the title of the first thing the action asks
    };
    // Each button in the wizard is paired with the title of the first box its action opens.
    for (const Case& c : {Case{"diagnostics_export_button", desktop::qtr("diagnostics_export")},
                          Case{"backup_wizard_button", desktop::qtr("backup_wizard")},
                          Case{"recovery_button", desktop::qtr("recovery")}}) {
        SCOPED_TRACE(c.button);
        // Clears the answers and records left by the previous case, then sets the same recording
        // and unattended mode again, so each case sees only its own dialogs.
        MessageBox::reset();
        MessageBox::set_unattended(true);
        MessageBox::set_recording(true);
        MessageBox::set_next_dialog_handler([&c](QDialog& dialog) {
            auto* button = dialog.findChild<QPushButton*>(c.button);
            EXPECT_TRUE(button->isEnabled());
            button->click();
            dialog.findChild<QPushButton*>("close_button")->click();
            return dialog.result();
        });
        w.admin().open_recovery_wizard();
        const auto& records = MessageBox::records();
        // The wizard itself is a dialog too; what its button starts may open one of its own.
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&c](const MessageBox::Record& record) {
            // The wizard's own dialog record is skipped, so only a box opened by the action can
            // match.
            return (record.kind != "dialog" || record.title != desktop::qtr("recovery_wizard")) &&
                   record.title == c.asked;
        })) << "the action ran and asked its first question";
    }
}

TEST_F(OwnerFlowsTest, TheTrayKeepsTheWindowAndItsExitEndsTheProgram)
{
    // Lets the window create its tray icon when the test machine has no system tray. TearDown sets
    // this back.
    desktop::MainWindow::assume_system_tray_for_testing(true);
    (void)store::create_user("admin", PASSWORD);
    auto& w = window();
    ASSERT_TRUE(w.has_tray_icon());
    w.show();
    ASSERT_TRUE(tests::wait_until([&w] { return w.isVisible(); }));
    // Hides the window into the tray at once, which is why it is no longer visible on the next
    // lines.
    w.enable_background_mode();
    auto* tray = w.findChild<QSystemTrayIcon*>("tray_icon");
    EXPECT_FALSE(w.isVisible()) << "the window goes to the tray";
    EXPECT_TRUE(tray->isVisible());

    w.show();
    EXPECT_FALSE(w.close()) << "closing in background mode keeps the program in the tray";
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.shutdown_done());

    QAction* open = nullptr;
    QAction* exit = nullptr;
    // Finds both tray menu actions by their text. If a text matched twice, the last match would be
    // kept.
    for (QAction* action : tray->contextMenu()->actions()) {
        open = action->text() == "Open Tarnwick" ? action : open;
        exit = action->text() == desktop::qtr("exit") ? action : exit;
    }
    ASSERT_NE(open, nullptr);
    ASSERT_NE(exit, nullptr);
    open->trigger();
    EXPECT_TRUE(w.isVisible()) << "restored from the tray";
    EXPECT_TRUE(w.background_mode_enabled());

    exit->trigger();
    // Exit through the tray turns off background mode, hides the tray icon and completes shutdown,
    // unlike the earlier close.
    EXPECT_TRUE(w.shutdown_done()) << "the tray's exit ends the program the orderly way";
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(tray->isVisible());
    EXPECT_FALSE(w.background_mode_enabled());
}

TEST_F(OwnerFlowsTest, TheAuditTabShowsTheNewestRecordsFirst)
{
    (void)store::create_user("admin", PASSWORD);
    auto& w = window();
    // The first refresh makes the audit text exist before the records are logged, so the second
    // refresh shows both.
    w.refresh_audit();
    auto* audit = w.findChild<QPlainTextEdit*>("audit_text_edit");
    ASSERT_NE(audit, nullptr);
    store::log_audit("admin", "older_action", "", "success", "first");
    store::log_audit("admin", "newer_action", "/vault/file.txt", "failed", "second");
    w.refresh_audit();
    const QStringList lines = audit->toPlainText().split('\n');
    ASSERT_GE(lines.size(), 2);
    // Each line ends with user, action and status, then the path, or the detail when the path is
    // empty. The newer record shows /vault/file.txt and the older one shows its detail, first.
    EXPECT_TRUE(lines[0].endsWith("| admin | newer_action | failed | /vault/file.txt"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith("| admin | older_action | success | first")) << lines[1].toStdString();
}

} // namespace
