// How sign-in codes reach the owner: enrolment of an authenticator app, the test mail that makes
// e-mail codes a choice, and the signed-in dialog that switches between the two.

#include "core/qr_code.h"
#include "desktop/admin/admin_controller.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/session/authenticator_dialog.h"
#include "desktop/session/qr_image.h"
#include "desktop/session/setup_dialog.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "mail/mailer.h"
#include "platform/structured_log.h"
#include "store/config.h"
#include "store/db.h"
#include "store/settings.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace desktop {

namespace {

// The subject and body are the same for the setup test and the switch to mail codes. A sent result
// for either proves only that this text reached the address.
constexpr std::string_view TEST_SUBJECT = "Tarnwick test";
constexpr std::string_view TEST_BODY = "This is a test security alert from Tarnwick.";
constexpr int CODES_DIALOG_WIDTH = 560;

// Reports authenticator codes in use when either control is set. An air-gapped installation
// therefore still reads as using the authenticator after use_mail stores offline_mfa_enabled as
// "0". The message shown after that switch picks its own text for that case.
bool authenticator_in_use()
{
    const auto controls = store::get_enterprise_controls();
    return controls.air_gapped_mode || controls.offline_mfa_enabled;
}

} // namespace

// Makes a fresh secret on every call, so a cancelled attempt followed by a retry enrols a
// different secret. It returns the secret and the confirming code only when the dialog closed
// accepted after a code matched, and nullopt otherwise. Nothing is stored here;
// store_authenticator does that with the result.
std::optional<AuthenticatorEnrolment> MainWindow::run_authenticator_enrolment(QWidget* parent,
                                                                              const QString& account)
{
    std::string secret = mail::new_offline_totp_secret();
    // An empty account name becomes "owner" in the URI, so the app still gets a label to show.
    std::string uri =
        mail::offline_totp_uri_for(secret, to_std(account.isEmpty() ? QString("owner") : account));
    // When encoding throws, picture stays a null QImage, which AuthenticatorDialog accepts in
    // place of a picture.
    QImage picture;
    try {
        picture = qr_image(core::encode_qr(uri));
    } catch (const std::exception& error) {
        // The secret as text still enrols the app.
        platform::log_event("warn", {{"message", std::string("No QR code: ") + error.what()}});
    }
    // The URI carries the secret as well, so it is wiped as soon as the picture exists. The secret
    // itself must live on because the confirm handler checks codes against it.
    core::wipe(uri);
    AuthenticatorDialog dialog(to_qstring(secret), picture, parent);
    std::optional<AuthenticatorEnrolment> enrolment;
    // The handler captures secret, enrolment and dialog by reference. That holds only because it
    // runs inside exec_dialog below, while all three still exist.
    connect(&dialog, &AuthenticatorDialog::confirm_requested, &dialog, [&] {
        std::string code = to_std(dialog.code());
        // A check that throws leaves matches false, so an error is handled like a wrong code: the
        // field is emptied and the dialog stays open for another try.
        bool matches = false;
        try {
            matches = mail::offline_totp_matches(secret, code);
        } catch (const std::exception& error) {
            platform::log_event("warn",
                                {{"message", std::string("Enrolment check failed: ") + error.what()}});
        }
        if (!matches) {
            core::wipe(code);
            dialog.show_error(qtr("authenticator_code_wrong"));
            return;
        }
        // Secret and code are copied into secure holders before the plain strings are wiped, so
        // the caller receives them after the wipe.
        enrolment = AuthenticatorEnrolment{core::secure_from(secret), core::secure_from(code)};
        core::wipe(code);
        dialog.accept();
    });
    // Blocks until the dialog closes. Only the handler accepts, and only after a match, so
    // Accepted means enrolment was set; Cancel rejects.
    const int result = MessageBox::exec_dialog(dialog);
    // Wiped on every path once the dialog is closed, whether enrolment succeeded or not.
    core::wipe(secret);
    if (result != QDialog::Accepted) {
        return std::nullopt;
    }
    return enrolment;
}

// Order matters: the secret is stored before its enrolment code is accepted against it. The switch
// to authenticator codes is flagged last, so it only turns on after both calls returned.
void MainWindow::store_authenticator(const AuthenticatorEnrolment& enrolment)
{
    mail::store_offline_totp_secret(core::as_text(enrolment.secret));
    // The code typed at enrolment is spent: it cannot sign anyone in afterwards.
    static_cast<void>(mail::accept_offline_totp(core::as_text(enrolment.code)));
    store::set_config("offline_mfa_enabled", "1");
    platform::log_event("authenticator_enrolled");
}

bool MainWindow::send_setup_test_mail(SetupDialog& dialog)
{
    const QString email = dialog.email().trimmed().toLower();
    if (email.isEmpty() || !email.contains('@')) {
        MessageBox::critical(&dialog, qtr("initial_setup"), "Enter a valid owner email address");
        return false;
    }
    const mail::MailResult sent =
        mail::send_security_email_detailed(to_std(email), TEST_SUBJECT, std::string(TEST_BODY));
    const QString message = localized_mail_message(to_qstring(sent.message));
    // On success the status line gets the fixed sent text and the mail choice becomes enabled and
    // selected. On failure it gets the localized mail error and the authenticator is selected
    // again.
    dialog.set_mail_test_result(sent.ok, sent.ok ? qtr("codes_mail_test_sent") : message);
    if (!sent.ok) {
        MessageBox::critical(&dialog, qtr("initial_setup"), message);
    }
    return sent.ok;
}

// An owner-only dialog that shows how codes arrive now, with buttons to enrol an authenticator,
// switch to mail after a test, or open the mail settings. Without a session, require_owner_for
// shows its notice and nothing opens.
void MainWindow::edit_sign_in_codes()
{
    if (!require_owner_for("sign_in_codes")) {
        return;
    }
    QDialog dialog(this);
    dialog.setObjectName("sign_in_codes_dialog");
    dialog.setWindowTitle(qtr("sign_in_codes"));
    dialog.resize(CODES_DIALOG_WIDTH, dialog.sizeHint().height());
    auto* layout = new QVBoxLayout(&dialog);
    auto* current = new QLabel(&dialog);
    current->setObjectName("sign_in_codes_current_label");
    current->setTextFormat(Qt::PlainText);
    current->setWordWrap(true);
    // Rereads the stored controls each time it runs, so the handlers call it after each change to
    // bring the label up to date.
    const auto show_current = [&] {
        const QString method =
            authenticator_in_use()
                ? qtr("codes_by_authenticator")
                : to_qstring(tr_format("codes_by_mail_to", {{"email", to_std(m_owner_email)}}));
        current->setText(to_qstring(tr_format("sign_in_codes_current", {{"method", to_std(method)}})));
    };
    show_current();
    layout->addWidget(current);
    auto* row = new QHBoxLayout();
    // Adds each button to the same row in call order. Auto-default is off, so a focused button
    // does not become the dialog's default for Enter.
    const auto button = [&](const QString& text, const QString& name) {
        auto* b = new QPushButton(text, &dialog);
        b->setObjectName(name);
        b->setAccessibleName(text);
        b->setAutoDefault(false);
        row->addWidget(b);
        return b;
    };
    auto* use_app = button(qtr("use_authenticator"), "use_authenticator_button");
    auto* use_mail = button(qtr("use_mail_codes"), "use_mail_codes_button");
    auto* mail_settings = button(qtr("mail_title"), "mail_settings_button");
    // The stretch pushes Close to the far right, apart from the three action buttons.
    row->addStretch(1);
    auto* close = button(qtr("close"), "close_button");
    layout->addLayout(row);

    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    connect(mail_settings, &QPushButton::clicked, &dialog, [this, &dialog] {
        admin().edit_mail_settings(&dialog);
    });
    connect(use_app, &QPushButton::clicked, &dialog, [&] {
        touch_activity();
        // Enrols under the primary username. If the dialog is cancelled, nothing is stored and no
        // audit entry is written.
        if (const auto enrolment = run_authenticator_enrolment(&dialog, m_primary_username)) {
            store_authenticator(*enrolment);
            store::log_audit(to_std(m_primary_username), "sign_in_codes", "", "success", "authenticator");
            show_current();
            MessageBox::information(&dialog, qtr("sign_in_codes"), qtr("authenticator_enrolled"));
        }
    });
    connect(use_mail, &QPushButton::clicked, &dialog, [&] {
        touch_activity();
        // Mail becomes the way in only once a test proved it reaches the owner.
        const mail::MailResult sent =
            mail::send_security_email_detailed(to_std(m_owner_email), TEST_SUBJECT, std::string(TEST_BODY));
        if (!sent.ok) {
            MessageBox::critical(
                &dialog, qtr("sign_in_codes"), localized_mail_message(to_qstring(sent.message)));
            return;
        }
        // Runs only after the test went out. air_gapped_mode is left as it is, so
        // authenticator_in_use can stay true, and the message below then uses
        // codes_mail_air_gapped.
        store::set_config("offline_mfa_enabled", "0");
        store::log_audit(to_std(m_primary_username), "sign_in_codes", "", "success", "mail");
        show_current();
        MessageBox::information(&dialog,
                                qtr("sign_in_codes"),
                                qtr(store::get_enterprise_controls().air_gapped_mode ? "codes_mail_air_gapped"
                                                                                     : "codes_mail_chosen"));
    });
    // Modal: every handler above runs inside this call, while the locals they capture by reference
    // still exist.
    MessageBox::exec_dialog(dialog);
}

} // namespace desktop
