/*
 * Runs the owner's account life cycle in the desktop window: first-run account creation, sign-in
 * by password plus a one-time code, recovery reset, owner re-checks before deletions, and the
 * trusted-device list. Sign-in is two-stage. The password check leaves a pending session, and that
 * session becomes the live one only after a code is verified; every other ending clears the
 * pending state and the account key. Codes come from issue_mail_code, which returns either a
 * mailed six-digit code or the OFFLINE_CODE_MARKER. ask_code and verify_pending_code both branch
 * on that marker, so the three must be called in that order with the same expected value.
 */
#include "core/environment.h"
#include "core/errors.h"
#include "core/qr_code.h"
#include "core/random.h"
#include "desktop/admin/admin_controller.h"
#include "desktop/backup/backup_controller.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/rules/ui_auth.h"
#include "desktop/session/qr_image.h"
#include "desktop/session/setup_dialog.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/password_rules.h"
#include "engine/security_alerts.h"
#include "mail/mailer.h"
#include "platform/structured_log.h"
#include "secrets/secret_store.h"
#include "store/config.h"
#include "store/db.h"
#include "store/security_records.h"

#include <QDateTime>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>

namespace desktop {

namespace {

constexpr std::string_view LOGIN_SUBJECT = "Tarnwick login code";
// Only the mailed text's wording uses this: issue_mail_code passes it to verification_mail_body,
// while the check that follows uses LOGIN_CHECK_PURPOSE.
constexpr std::string_view LOGIN_PURPOSE = "desktop login";
constexpr std::string_view LOGIN_CHECK_PURPOSE = "login";
constexpr std::string_view ALERT_SUBJECT = "Tarnwick alert";
constexpr std::string_view NEW_DEVICE_SUBJECT = "Tarnwick new device";
constexpr std::string_view MAIL_SETTINGS_HINT =
    "Open Admin > Mail Settings and verify the sender address for Resend delivery.";
// Config key holding the authenticator secret; its non-blank presence is what this file treats as
// "an authenticator is enrolled".
constexpr std::string_view OFFLINE_SECRET_KEY = "offline_totp_secret";
// Delay before the action the program was started with runs, counted from the end of
// activate_pending_session.
constexpr int STARTUP_ENCRYPT_DELAY_MS = 120;
constexpr int DEVICE_DIALOG_WIDTH = 700;
// Room above a part of the page that is scrolled into view.
constexpr int PAGE_TOP_MARGIN = 14;
constexpr int DEVICE_DIALOG_HEIGHT = 420;

// A value made only of whitespace counts as no secret, because the value is trimmed before the
// emptiness test.
bool offline_secret_exists()
{
    return !core::trim(store::get_config(OFFLINE_SECRET_KEY)).empty();
}

// The purpose an authenticator step is spent for: a step used to sign in still opens a file,
// and one that opened a file still decrypts one, but none does the same thing twice.
QString code_use_for(const QString& subject)
{
    if (subject == "Tarnwick file access code") {
        return QStringLiteral("file_access");
    }
    if (subject == "Tarnwick external access code") {
        return QStringLiteral("external_access");
    }
    if (subject == "Tarnwick decrypt code") {
        return QStringLiteral("decrypt");
    }
    if (subject == to_qstring(LOGIN_SUBJECT)) {
        return to_qstring(LOGIN_CHECK_PURPOSE);
    }
    // Any subject not matched above, including one with different spelling or case, shares the
    // generic "action" use.
    return QStringLiteral("action");
}

QString fresh_mail_code()
{
    // 100000..999999: six digits that never start with 0.
    return QString::number(100000 + core::random_below(900000));
}

} // namespace

// --- First-run setup ------------------------------------------------------------------------------

void MainWindow::run_first_run_setup()
{
    // Only forwards, so both entry points run the same setup path.
    run_initial_setup();
}

void MainWindow::run_initial_setup()
{
    // Holds the mail diagnostic for the dialog; a throwing diagnostic still gives the dialog its
    // error text rather than aborting setup.
    QString mail_status;
    try {
        const auto diagnostics = mail::get_mail_diagnostics();
        mail_status = localized_mail_message(to_qstring(diagnostics.message));
    } catch (const std::exception& error) {
        mail_status = localized_mail_message(QString::fromUtf8(error.what()));
    }
    SetupDialog dialog(m_language_code, mail_status);
    // Every handler uses the dialog as its connection context, so the lambdas stop firing once the
    // stack dialog is destroyed; capturing it by reference is bounded by that.
    connect(&dialog, &SetupDialog::create_requested, &dialog, [this, &dialog] {
        // The dialog closes only on success; a false return keeps it open for another try.
        if (create_owner_account(dialog)) {
            dialog.accept();
        }
    });
    connect(&dialog, &SetupDialog::restore_requested, &dialog, [this, &dialog] {
        backup().restore_backup_at_setup(dialog);
    });
    connect(&dialog, &SetupDialog::mail_settings_requested, &dialog, [this, &dialog] {
        admin().edit_mail_settings(&dialog);
    });
    connect(&dialog, &SetupDialog::send_test_requested, &dialog, [this, &dialog] {
        send_setup_test_mail(dialog);
    });
    // Even an accepted dialog marks startup as cancelled when no user exists afterwards, so the
    // window never continues without an account.
    if (MessageBox::exec_dialog(dialog) != QDialog::Accepted || !store::has_users()) {
        m_startup_cancelled = true;
    }
}

bool MainWindow::create_owner_account(SetupDialog& dialog)
{
    // Pressing twice (or a queued second press) must never make a second account and code.
    if (store::has_users()) {
        return true;
    }
    try {
        // Lower-cased and trimmed so the stored owner address matches the normalised form
        // validate_login_email compares against.
        const QString email = dialog.email().trimmed().toLower();
        const QString username = dialog.username().trimmed();
        // The chosen language is applied before any check, so the qtr texts shown by the prompts
        // below use it.
        m_language_code = dialog.language_code();
        set_current_language(to_std(m_language_code));
        std::string password = to_std(dialog.password());
        std::string repeated = to_std(dialog.repeated_password());
        // Every exit below, whether a throw, a false return or success, calls this first, so
        // neither typed password outlives the function in memory.
        const auto wipe_passwords = [&password, &repeated] {
            core::wipe(password);
            core::wipe(repeated);
        };
        if (const auto error = setup_form_error(to_std(email), to_std(username), password, repeated)) {
            wipe_passwords();
            throw core::Error(*error);
        }
        try {
            // Rethrown unchanged after wiping, so the outer handler shows the rule's own message.
            engine::validate_password_minimum(password);
        } catch (...) {
            wipe_passwords();
            throw;
        }
        // The account key and the sealed settings live in the secret store: without one that
        // answers, an account made now could never be signed in to.
        if (const secrets::SecretStoreProbe probe = secrets::probe_secret_store(); !probe.available) {
            wipe_passwords();
            throw core::Error(probe.message);
        }
        // A weak but valid password is only a warning; answering anything but Yes returns false
        // and leaves the dialog open for a new password.
        if (!engine::is_strong_password(password) &&
            MessageBox::question(&dialog, qtr("initial_setup"), qtr("weak_password_continue")) !=
                MessageBox::Button::Yes) {
            wipe_passwords();
            return false;
        }
        // The account is made only once a code from the app came back: a secret nobody saw
        // would lock the owner out of a vault that already exists.
        std::optional<AuthenticatorEnrolment> enrolment;
        if (dialog.authenticator_chosen()) {
            enrolment = run_authenticator_enrolment(&dialog, username);
            if (!enrolment) {
                wipe_passwords();
                return false;
            }
        }
        // The recovery code is returned only here, so it must be shown before this function ends.
        std::string recovery_code = store::create_user(to_std(username), password);
        wipe_passwords();
        dialog.clear_passwords();
        if (enrolment) {
            store_authenticator(*enrolment);
        } else {
            // Without enrolment the authenticator is switched off explicitly, so verification_mode
            // does not pick it through offline_mfa_enabled.
            store::set_config("offline_mfa_enabled", "0");
        }

        // The owner address lives with the account from the start, so the first sign-in is
        // already bound to it.
        store::set_owner_email(to_std(email));
        store::set_app_language(to_std(m_language_code));
        store::set_config("onboarding_seen", "1");
        store::upsert_managed_user(to_std(username), to_std(username), to_std(email), "owner", "active");
        m_primary_username = username;
        m_owner_email = email;

        // Shown once, right after the account exists: the code is stored nowhere else.
        const QString shown = qtr("store_recovery_code").replace("{code}", to_qstring(recovery_code));
        // Wiped once the display text holds it; the copy in shown lives only until the message box
        // closes.
        core::wipe(recovery_code);
        MessageBox::information(&dialog, qtr("recovery_code"), shown);
        return true;
    } catch (const std::exception& error) {
        // Any failure, from validation, the secret store or account creation, ends here with a
        // critical box; returning false keeps the setup dialog open.
        MessageBox::critical(&dialog, qtr("initial_setup"), QString::fromUtf8(error.what()));
        return false;
    }
}

// --- Sign-in ---------------------------------------------------------------------------------------

void MainWindow::register_auth_action_handlers()
{
    // Keys are the action names the window dispatches on; each maps to one of the entry points
    // below.
    m_action_handlers["sign_in"] = [this] { login(); };
    m_action_handlers["recovery"] = [this] { recover_password(); };
    m_action_handlers["device_trust"] = [this] { manage_device_trust(); };
    m_action_handlers["sign_out"] = [this] { sign_out(); };
}

void MainWindow::sign_out()
{
    // Signing out by hand gives the same guarantees as any other lock: open copies are locked
    // again and the account key leaves the secret store.
    panic_lock();
    if (!m_session) {
        set_status(qtr("signed_out"));
    }
}

void MainWindow::apply_auth_card_state()
{
    // The card widgets may not exist yet; without this guard every dereference below would crash.
    if (m_auth_card == nullptr) {
        return;
    }
    const bool signed_in = m_session.has_value();
    for (QWidget* widget : std::initializer_list<QWidget*>{m_owner_email_caption_label,
                                                           m_owner_email_edit,
                                                           m_password_caption_label,
                                                           m_password_edit,
                                                           m_sign_in_button}) {
        widget->setVisible(!signed_in);
    }
    // The recovery button also needs the enterprise switch off, the same switch recover_password
    // checks before doing anything.
    m_recovery_button->setVisible(!signed_in && !store::get_enterprise_controls().disable_recovery_reset);
    m_signed_in_label->setVisible(signed_in);
    m_sign_out_button->setVisible(signed_in);
    m_card_panic_lock_button->setVisible(signed_in);
    // Signed in, the card shrinks to who, since when and the ways out: the page is for the vault
    // then, and the introduction to signing in has done its work.
    for (QWidget* widget : std::initializer_list<QWidget*>{m_auth_heading_label,
                                                           m_auth_access_badge_label,
                                                           m_auth_flow_badge_label,
                                                           m_auth_note_label,
                                                           m_auth_side_card_label}) {
        widget->setVisible(!signed_in);
    }
    m_auth_heading_label->setText(qtr(signed_in ? "auth_title_signed_in" : "auth_title"));
    m_auth_note_label->setText(qtr(signed_in ? "auth_note_signed_in" : "auth_note"));
    m_card_panic_lock_button->setText(qtr("panic_lock"));
    m_card_panic_lock_button->setToolTip(qtip("panic_lock"));
    if (signed_in) {
        // A dash stands in so the "signed in as" text never shows an empty address slot.
        const QString email = m_owner_email.isEmpty() ? QString("-") : m_owner_email;
        m_signed_in_label->setText(to_qstring(tr_format("signed_in_as",
                                                        {{"username", m_session->username},
                                                         {"email", to_std(email)},
                                                         {"time", to_std(m_signed_in_since)}})));
    } else {
        m_signed_in_label->clear();
    }
}

void MainWindow::scroll_page_to(QWidget* widget)
{
    auto* scroll = findChild<QScrollArea*>("page_scroll_area");
    // Only a widget inside the page's scroll content can be scrolled to; any other widget is
    // ignored.
    if (scroll == nullptr || scroll->widget() == nullptr || !scroll->widget()->isAncestorOf(widget)) {
        return;
    }
    // The page lays itself out anew for a card that changed before positions can be read.
    scroll->widget()->layout()->activate();
    const int top = widget->mapTo(scroll->widget(), QPoint(0, 0)).y();
    // Leaves PAGE_TOP_MARGIN of room above the widget, clamped at 0: a widget at y 300 scrolls to
    // 286, one at y 10 scrolls to 0.
    scroll->verticalScrollBar()->setValue(std::max(0, top - PAGE_TOP_MARGIN));
}

QString MainWindow::validate_login_email()
{
    // Reads the sign-in form's address even when called from an action guard, so that field must
    // hold the owner address then too.
    const QString email = m_owner_email_edit->text().trimmed().toLower();
    if (!store::validate_owner_email(to_std(email))) {
        // The alert goes out before the throw, so each blocked address is reported once per
        // attempt.
        engine::notify_security_event(ALERT_SUBJECT,
                                      "Blocked login attempt with unauthorized email: " + to_std(email));
        throw core::Error(tr_text("unauthorized_email"));
    }
    return email;
}

void MainWindow::ensure_device_secret_policy()
{
    // The check runs only when the enterprise control demands hardware-backed secrets.
    if (!store::get_enterprise_controls().require_tpm_for_secrets) {
        return;
    }
    const std::string slot = m_primary_username.isEmpty() ? "owner" : to_std(m_primary_username);
    // A plain substring test on the status text: any status containing "tpm" passes.
    if (secrets::secret_store_status(slot).find("tpm") == std::string::npos) {
        throw core::Error(tr_text("tpm_required_message"));
    }
}

void MainWindow::login()
{
    touch_activity();
    // A second call while a sign-in is still in its modal prompts returns at once.
    if (m_login_running) {
        return;
    }
    m_login_running = true;
    // Clears m_login_running on every exit (return, exception or success), so a failed sign-in
    // never blocks later ones.
    struct Running
    {
        bool& flag;
        ~Running() { flag = false; }
    } running{m_login_running};

    // The account name comes from the primary user, not from the form; the form only supplies the
    // address and password.
    const std::string username = to_std(m_primary_username);
    // Every way a sign-in ends leaves one row: a wrong password is recorded by the check itself.
    bool failure_audited = false;
    try {
        const QString email = validate_login_email();
        ensure_device_secret_policy();
        std::string password = to_std(m_password_edit->text());
        try {
            m_pending_login_session = store::authenticate_user(
                username, password, store::KeyPlacement::SecretStore, store::PasswordCheck::Step);
        } catch (const std::exception& error) {
            core::wipe(password);
            // The message is compared exactly; only the invalid-password failure skips the extra
            // audit row below, and every other failure is still logged once.
            failure_audited = std::string_view(error.what()) == store::MSG_INVALID_PASSWORD;
            throw;
        }
        core::wipe(password);

        m_pending_login_code = issue_mail_code(to_qstring(LOGIN_SUBJECT), to_qstring(LOGIN_PURPOSE));
        // The expiry is stored alongside the code; for the authenticator marker it is set but not
        // used by verify_pending_code.
        m_pending_login_expiry = wall_seconds() + MAIL_CODE_LIFETIME_SECONDS;
        const auto entered = ask_code(m_pending_login_code, qtr("code_action_sign_in"));
        // A cancelled prompt is audited and returns quietly: no security alert and no error
        // notice, unlike finish_failed_login.
        if (!entered) {
            reset_login_verification();
            if (!m_session) {
                // Matches finish_failed_login: the key placed by the password check is removed
                // unless a session already exists.
                static_cast<void>(store::clear_account_key(to_std(m_primary_username)));
            }
            store::log_audit(username, "login", "", "failed", "Code prompt cancelled");
            set_status(qtr("login_cancelled"));
            return;
        }
        // A text change of either sign-in field while the prompt was open has dropped the pending
        // sign-in; its code is not checked then, and the session is gone either way.
        if (!m_pending_login_session) {
            throw core::Error("The login session expired. Try signing in again.");
        }
        verify_pending_code(
            *entered, m_pending_login_code, m_pending_login_expiry, to_qstring(LOGIN_CHECK_PURPOSE));
        // Checked again because activate_pending_session moves the pending session out and must
        // not dereference an empty optional.
        if (!m_pending_login_session) {
            throw core::Error("The login session expired. Try signing in again.");
        }
        store::log_audit(username, "login", "", "success", "Signed in with password and code");
        activate_pending_session(email);
    } catch (const std::exception& error) {
        if (!failure_audited) {
            store::log_audit(username, "login", "", "failed", error.what());
        }
        finish_failed_login(QString::fromUtf8(error.what()));
    }
}

void MainWindow::activate_pending_session(const QString& email)
{
    // A new session generation: work started before this sign-in cannot act on the new session.
    begin_session(std::move(*m_pending_login_session));
    // After the move the optional still holds a moved-from value; reset makes it plainly empty.
    m_pending_login_session.reset();
    m_owner_email = email;
    // Writes the address only when none is stored, so an existing owner address is never
    // overwritten from the sign-in form.
    if (!m_owner_email.isEmpty() && store::get_owner_email().empty()) {
        store::set_owner_email(to_std(m_owner_email));
    }
    const QString username = to_qstring(m_session->username);
    store::upsert_managed_user(
        m_session->username, m_session->username, to_std(m_owner_email), "owner", "active");
    // on_signed_in runs before apply_auth_card_state, so action visibility already reflects the
    // session when the card changes.
    on_signed_in();
    apply_auth_card_state();
    scroll_page_to(m_vault_controls_box);
    // The form the focus was in has gone; the owner came for the files.
    m_file_list->setFocus(Qt::OtherFocusReason);
    // May show a modal question and send mail, so the remaining steps wait until the device prompt
    // is answered.
    register_device_trust();
    // A default watermark of the form "username | yyyy-MM-dd HH:mm" is filled in only when the
    // field is blank; a typed watermark is kept.
    if (m_watermark_edit->text().trimmed().isEmpty()) {
        const QString stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm");
        m_watermark_edit->setText(username + " | " + stamp);
    }
    reset_login_verification();
    m_password_edit->clear();
    set_status(qtr("session_active").replace("{username}", username));
    apply_owner_badge();
    refresh_all();
    store::set_config("onboarding_seen", "1");
    // Work that waited for a sign-in: edits kept from an earlier run, files that arrived in the
    // vault folder, and a file the program was started with.
    m_watch_password_asked = false;
    relock_leftover_copies();
    drain_watched_path_queue();
    if (m_startup_request) {
        // Deferred through the event loop, so the startup action runs after this sign-in has fully
        // returned.
        QTimer::singleShot(STARTUP_ENCRYPT_DELAY_MS, this, &MainWindow::run_startup_action);
    }
}

void MainWindow::finish_failed_login(const QString& message)
{
    // Runs first so the pending session, code and expiry are gone before any dialog below could
    // let a sign-in start again.
    reset_login_verification();
    // The password check placed the account key in the secret store before the code was known
    // to be right; a sign-in that did not finish must not leave it there.
    if (!m_session) {
        static_cast<void>(store::clear_account_key(to_std(m_primary_username)));
    }
    try {
        engine::notify_security_event(
            ALERT_SUBJECT, "Invalid desktop login attempt for user " + to_std(m_primary_username) + ".");
    } catch (const std::exception& error) {
        platform::log_event("login_alert_failed", {{"error", error.what()}});
    }
    // Mail configuration errors offer the mail settings editor instead of the one-time notice and
    // return without it.
    if (is_mail_settings_message(to_std(message))) {
        const QString question = qtr("open_mail_settings_now").replace("{message}", message);
        if (MessageBox::question(this, qtr("sign_in"), question) == MessageBox::Button::Yes) {
            admin().edit_mail_settings();
        }
        return;
    }
    // The key includes the message text, so repeats of the same failure are grouped while a
    // different message gets its own notice.
    show_notice_once("critical", qtr("sign_in"), message, "login:" + message);
}

void MainWindow::reset_login_verification()
{
    // Leaves every pending field in its "nothing pending" state: empty optional, empty code, zero
    // expiry.
    m_pending_login_session.reset();
    m_pending_login_code.clear();
    m_pending_login_expiry = 0;
}

void MainWindow::on_signed_in()
{
    apply_action_visibility();
}

// --- Codes -------------------------------------------------------------------------------------------

bool MainWindow::local_mail_fallback_enabled()
{
    // Production mode never shows codes locally, whatever the config says.
    if (store::get_app_mode() == store::AppMode::production) {
        return false;
    }
    // Only the exact text "1", after trimming, turns the fallback on; the default is "0".
    return core::trim(store::get_config("mail_dev_fallback", "0")) == "1";
}

QString MainWindow::verification_mode()
{
    // Order of precedence: air-gapped or offline controls force the authenticator; otherwise ready
    // mail wins; then an enrolled authenticator; then the local fallback; otherwise the call
    // throws.
    const auto controls = store::get_enterprise_controls();
    if (controls.air_gapped_mode || controls.offline_mfa_enabled) {
        return to_qstring(mail::VERIFICATION_OFFLINE_TOTP);
    }
    const auto readiness = mail::get_mail_readiness();
    if (readiness.ok) {
        return to_qstring(mail::VERIFICATION_MAIL_CODE);
    }
    // Falling back to the authenticator app helps only an owner who could have enrolled it: a
    // secret created now was never shown to anyone and would lock the owner out.
    if (offline_secret_exists()) {
        return to_qstring(mail::VERIFICATION_OFFLINE_TOTP);
    }
    if (local_mail_fallback_enabled()) {
        return to_qstring(mail::VERIFICATION_MAIL_CODE);
    }
    // The error joins the localized mail reason, the settings hint and the advice to use recovery,
    // separated by blank lines.
    throw core::Error(to_std(
        localized_mail_message(to_qstring(readiness.message) + "\n\n" + to_qstring(MAIL_SETTINGS_HINT)) +
        "\n\n" + qtr("codes_use_recovery")));
}

// Returns the expected code: six mailed or shown digits, or OFFLINE_CODE_MARKER when the
// authenticator app must be used. Throws when no way to deliver a code is left.
QString MainWindow::issue_mail_code(const QString& subject, const QString& purpose)
{
    if (verification_mode() == to_qstring(mail::VERIFICATION_OFFLINE_TOTP)) {
        // Read before ensure_offline_totp_secret, which may create the secret, so "existed" tells
        // whether this call made it.
        const bool existed = offline_secret_exists();
        std::string secret = mail::ensure_offline_totp_secret();
        if (!existed) {
            // A secret nobody has seen is useless to the owner: show it for enrolment once, now
            // that the login password (or a signed-in session) vouches for who is asking.
            const std::string account = m_primary_username.isEmpty() ? "owner" : to_std(m_primary_username);
            std::string uri = mail::offline_totp_uri(account);
            QString text = qtr("offline_secret_message");
            text.replace("{secret}", to_qstring(secret)).replace("{uri}", to_qstring(uri));
            // A phone scans the code; the text stays for apps that take the secret typed.
            QImage picture;
            try {
                picture = qr_image(core::encode_qr(uri));
            } catch (const std::exception& error) {
                // A failed QR encoding only leaves the picture empty; the message still carries
                // the secret and the URI as text.
                platform::log_event("warn", {{"message", std::string("No QR code: ") + error.what()}});
            }
            core::wipe(uri);
            MessageBox::information_with_picture(
                this, qtr("offline_secret_title"), text, picture, qtr("offline_secret_title"));
        }
        // The secret itself is never returned; the marker tells ask_code and verify_pending_code
        // to use the app.
        core::wipe(secret);
        return to_qstring(OFFLINE_CODE_MARKER);
    }
    const QString email = validate_login_email();
    const QString code = fresh_mail_code();
    const std::string body = verification_mail_body(to_std(purpose), to_std(code));
    const auto sent = mail::send_security_email_detailed(to_std(email), to_std(subject), body);
    // On successful delivery the caller keeps the digits to compare against; they are not stored
    // anywhere else here.
    if (sent.ok) {
        return code;
    }
    // Mail failed, so the development fallback shows the code in a local message box instead of
    // mailing it.
    if (local_mail_fallback_enabled()) {
        QString text = qtr("local_code_message");
        text.replace("{purpose}", purpose).replace("{code}", code);
        MessageBox::information(this, qtr("local_code_title"), text);
        return code;
    }
    // An enrolled authenticator app is the way in when mail fails; the prompt says so.
    if (offline_secret_exists()) {
        // The hint is consumed by the next ask_code call, which shows it above its prompt once.
        m_code_prompt_hint =
            localized_mail_message(to_qstring(sent.message)) + "\n\n" + qtr("mail_failed_use_authenticator");
        return to_qstring(OFFLINE_CODE_MARKER);
    }
    throw core::Error(
        to_std(localized_mail_message(to_qstring(sent.message) + "\n\n" + to_qstring(MAIL_SETTINGS_HINT)) +
               "\n\n" + qtr("codes_use_recovery")));
}

std::optional<QString> MainWindow::ask_code(const QString& expected, const QString& action)
{
    // The marker picks the prompt wording: the authenticator text, or the mail text naming the
    // address from the sign-in field.
    const bool authenticator = expected == to_qstring(OFFLINE_CODE_MARKER);
    const QString title = to_qstring(tr_format(authenticator ? "code_title_authenticator" : "code_title_mail",
                                               {{"action", to_std(action)}}));
    QString label = authenticator
                        ? qtr("code_prompt_authenticator")
                        : to_qstring(tr_format("code_prompt_mail",
                                               {{"email", to_std(m_owner_email_edit->text().trimmed())}}));
    // Prepended and cleared in one go, so a mail-failure hint appears on exactly one prompt.
    if (!m_code_prompt_hint.isEmpty()) {
        label = m_code_prompt_hint + "\n\n" + label;
        m_code_prompt_hint.clear();
    }
    // An empty optional means the prompt was cancelled; callers treat that differently from a
    // wrong code.
    return MessageBox::get_text(this, title, label);
}

void MainWindow::verify_pending_code(const QString& entered,
                                     const QString& expected,
                                     double expiry,
                                     const QString& purpose,
                                     const QString& use)
{
    // Authenticator codes are checked against the app secret with the use, so a step spent for one
    // use cannot serve the same use twice. Expiry and purpose only shape the error here.
    if (expected == to_qstring(OFFLINE_CODE_MARKER)) {
        if (!mail::accept_offline_totp(to_std(entered), to_std(use))) {
            throw core::Error(invalid_code_message(to_std(purpose)));
        }
        return;
    }
    // Mailed codes are checked against the expected digits and the expiry at the current wall
    // time; any problem comes back as a message and is thrown.
    if (const auto error =
            mail_code_error(to_std(entered), to_std(expected), expiry, wall_seconds(), to_std(purpose))) {
        throw core::Error(*error);
    }
}

void MainWindow::require_email_verification_for_action(const QString& subject,
                                                       const QString& purpose,
                                                       const QString& action)
{
    // The code lives in this call only: each guarded action issues its own and forgets it.
    QString code = issue_mail_code(subject, purpose);
    const double expiry = wall_seconds() + MAIL_CODE_LIFETIME_SECONDS;
    // With an empty action the purpose text is what the prompt names.
    const auto entered = ask_code(code, action.isEmpty() ? purpose : action);
    if (!entered) {
        // The local copy of the code is overwritten with spaces on every exit (cancel, failure or
        // success) before the function leaves.
        code.fill(QChar(' '));
        throw core::Error(tr_text("login_cancelled"));
    }
    try {
        // The use comes from the subject, so subjects outside code_use_for's list all share the
        // "action" use.
        verify_pending_code(*entered, code, expiry, purpose, code_use_for(subject));
    } catch (...) {
        code.fill(QChar(' '));
        throw;
    }
    code.fill(QChar(' '));
}

// --- Guards ------------------------------------------------------------------------------------------

void MainWindow::require_delete_credentials(const QString& title_key, const std::string& audit_action)
{
    const std::string username = to_std(m_primary_username);
    // The expected address falls back to the stored owner address when the session has none; both
    // are compared trimmed and lower-cased.
    QString expected = m_owner_email.isEmpty() ? to_qstring(store::get_owner_email()) : m_owner_email;
    expected = expected.trimmed().toLower();

    const auto email = MessageBox::get_text(this, qtr(to_std(title_key)), qtr("owner_email"));
    if (!email) {
        throw core::Error(tr_text("login_cancelled"));
    }
    if (email->trimmed().isEmpty()) {
        throw core::Error(tr_text("owner_email") + " is required.");
    }
    // With no known owner address, any non-empty answer passes this step, and only the password
    // check below guards the action.
    if (!expected.isEmpty() && email->trimmed().toLower() != expected) {
        store::log_audit(username, audit_action, "", "failed", "Owner email did not match");
        throw core::Error("Owner email is invalid.");
    }
    const auto password =
        MessageBox::get_text(this, qtr(to_std(title_key)), qtr("login_password"), QLineEdit::Password);
    if (!password) {
        throw core::Error(tr_text("login_cancelled"));
    }
    if (password->isEmpty()) {
        throw core::Error("Password is required.");
    }
    std::string typed = to_std(*password);
    try {
        // The same password check as sign-in, which also places the account key in the secret
        // store.
        const auto checked = store::authenticate_user(
            username, typed, store::KeyPlacement::SecretStore, store::PasswordCheck::Step);
        core::wipe(typed);
        // The check signs in as a side effect; signed out, the account key must not stay behind.
        if (!m_session) {
            static_cast<void>(store::clear_account_key(username));
        }
    } catch (const std::exception& error) {
        core::wipe(typed);
        if (!m_session) {
            static_cast<void>(store::clear_account_key(username));
        }
        store::log_audit(username, audit_action, "", "failed", error.what());
        // The detailed error goes only to the audit row; the user sees a generic message.
        throw core::Error("Password is invalid.");
    }
    // Written only after both the address and the password passed.
    store::log_audit(username, audit_action, "", "success", "Owner email and password verified");
}

core::SecureBytes MainWindow::vault_password_field() const
{
    // The typed text goes into SecureBytes.
    return typed_password(m_vault_password_edit->text());
}

core::SecureBytes MainWindow::validate_vault_password()
{
    core::SecureBytes result = vault_password_field();
    const std::string_view password = core::as_text(result);
    // Strength is judged before the minimum check, but the minimum check throws first, so the
    // weak-password question appears only for a password that meets the minimum.
    const bool strong = engine::is_strong_password(password);
    engine::validate_password_minimum(password);
    if (!strong && MessageBox::question(
                       this, "Vault Password", "This password is not strong. Do you want to continue?") !=
                       MessageBox::Button::Yes) {
        throw core::Error("Operation cancelled because the password is too weak");
    }
    return result;
}

// --- Recovery ----------------------------------------------------------------------------------------

void MainWindow::recover_password()
{
    touch_activity();
    try {
        // The same enterprise switch that hides the recovery button; it is checked here so the
        // action handler cannot bypass it.
        if (store::get_enterprise_controls().disable_recovery_reset) {
            throw core::Error("Recovery reset is disabled by zero-knowledge policy.");
        }
        // Only the sign-in field's address is checked here; its return value is not needed.
        validate_login_email();
        const auto code = MessageBox::get_text(this, qtr("recovery"), qtr("recovery_code_prompt"));
        // A cancelled or blank prompt ends recovery quietly, with no error and nothing changed.
        if (!code || code->trimmed().isEmpty()) {
            return;
        }
        const auto password =
            MessageBox::get_text(this, qtr("recovery"), qtr("new_login_password"), QLineEdit::Password);
        if (!password || password->isEmpty()) {
            return;
        }
        std::string new_password(core::trim(to_std(*password)));
        std::string recovery_code = to_std(code->trimmed());
        // Both secrets are wiped on every path: weak-password refusal, any exception, and success.
        const auto wipe_all = [&new_password, &recovery_code] {
            core::wipe(new_password);
            core::wipe(recovery_code);
        };
        try {
            engine::validate_password_minimum(to_std(*password));
            if (!engine::is_strong_password(to_std(*password)) &&
                MessageBox::question(this, qtr("recovery_password"), qtr("weak_password_continue")) !=
                    MessageBox::Button::Yes) {
                wipe_all();
                return;
            }
            // The reset itself needs the recovery code; the prompts above only gather input.
            store::reset_password_with_recovery(to_std(m_primary_username), recovery_code, new_password);
        } catch (...) {
            wipe_all();
            throw;
        }
        wipe_all();
        MessageBox::information(this, qtr("recovery"), qtr("login_password_updated"));
        // The recovery code vouches for the owner: it may also set up an authenticator app, which
        // is the way in when codes cannot be mailed or the old app is lost.
        if (MessageBox::question(this, qtr("recovery"), qtr("recovery_offer_authenticator")) ==
            MessageBox::Button::Yes) {
            // An empty result means enrolment was abandoned; the new password stays set either
            // way.
            if (const auto enrolment = run_authenticator_enrolment(this, m_primary_username)) {
                store_authenticator(*enrolment);
                MessageBox::information(this, qtr("recovery"), qtr("authenticator_enrolled"));
            }
        }
    } catch (const std::exception& error) {
        MessageBox::critical(this, qtr("recovery"), QString::fromUtf8(error.what()));
    }
}

// --- Devices -----------------------------------------------------------------------------------------

QString MainWindow::this_device_fingerprint() const
{
    const QString kernel = QSysInfo::kernelType();
    // Any kernel type other than the two named is reported as Linux.
    const QString os_name = kernel == "winnt" ? "Windows" : kernel == "darwin" ? "Darwin" : "Linux";
    return to_qstring(device_fingerprint_text(
        to_std(QSysInfo::machineHostName()), to_std(os_name), to_std(QSysInfo::currentCpuArchitecture())));
}

void MainWindow::register_device_trust()
{
    const QString fingerprint = this_device_fingerprint();
    // A device already on the list signs in without mail or questions.
    if (store::get_trusted_device(to_std(fingerprint))) {
        return;
    }
    // The notice goes out before the owner answers, so declining trust still sends it; its result
    // is ignored.
    if (!m_owner_email.isEmpty()) {
        (void)mail::send_security_email(to_std(m_owner_email),
                                        NEW_DEVICE_SUBJECT,
                                        "A new device fingerprint signed in: " + to_std(fingerprint));
    }
    const QString question = "Trust this device for future sign-ins?\n\n" + fingerprint;
    if (MessageBox::question(this, qtr("device_trust"), question) != MessageBox::Button::Yes) {
        return;
    }
    QString label = QSysInfo::machineHostName();
    // A machine with no host name gets the label "desktop".
    if (label.isEmpty()) {
        label = "desktop";
    }
    // Called after begin_session, so the session's user name is normally the one saved; the
    // primary user is the fallback.
    const std::string username = m_session ? m_session->username : to_std(m_primary_username);
    store::save_trusted_device(username, to_std(fingerprint), to_std(label), /*trusted=*/true);
    platform::log_event("device_trusted", {{"username", username}, {"device", to_std(fingerprint)}});
}

void MainWindow::manage_device_trust()
{
    touch_activity();
    // The list is per account, so a session is required.
    if (!m_session) {
        show_notice_once("critical", qtr("device_trust"), qtr("please_log_in_first"));
        return;
    }
    // Each pass reloads the list and builds a new dialog, so the view reflects the store after
    // every removal; closing without a removal ends the loop.
    for (;;) {
        const auto devices = store::list_trusted_devices(to_std(m_primary_username));
        QStringList lines;
        QStringList choices;
        for (const auto& row : devices) {
            lines << to_qstring(device_trust_line(row.text("device_label"),
                                                  row.integer("trusted") != 0,
                                                  row.text("device_fingerprint"),
                                                  row.text("updated_at")));
            // Each choice pairs label and fingerprint as "label | fingerprint", the form
            // fingerprint_from_device_choice parses back.
            choices << to_qstring(row.text("device_label")) + " | " +
                           to_qstring(row.text("device_fingerprint"));
        }
        QDialog dialog(this);
        dialog.setObjectName("device_trust_dialog");
        dialog.setWindowTitle(qtr("device_trust"));
        dialog.resize(DEVICE_DIALOG_WIDTH, DEVICE_DIALOG_HEIGHT);
        auto* layout = new QVBoxLayout(&dialog);
        auto* list = new QPlainTextEdit(&dialog);
        list->setObjectName("device_list_text_edit");
        list->setReadOnly(true);
        list->setAccessibleName(qtr("device_trust"));
        list->setPlainText(lines.isEmpty() ? QString("No trusted devices.") : lines.join('\n'));
        layout->addWidget(list, 1);
        auto* buttons = new QHBoxLayout();
        auto* remove = new QPushButton("Remove Device", &dialog);
        remove->setObjectName("remove_device_button");
        auto* close = new QPushButton(qtr("close"), &dialog);
        close->setObjectName("close_button");
        buttons->addStretch(1);
        buttons->addWidget(remove);
        buttons->addWidget(close);
        layout->addLayout(buttons);
        // Set only by the remove handler; it decides whether the loop shows the dialog again.
        bool removed = false;
        connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
        connect(remove, &QPushButton::clicked, &dialog, [&] {
            // With no devices the remove button does nothing.
            if (choices.isEmpty()) {
                return;
            }
            const auto choice = MessageBox::get_item(&dialog, qtr("device_trust"), "Device:", choices);
            if (!choice) {
                return;
            }
            store::remove_trusted_device(fingerprint_from_device_choice(to_std(*choice)));
            removed = true;
            dialog.accept();
        });
        MessageBox::exec_dialog(dialog);
        if (!removed) {
            return;
        }
    }
}

// --- Mail messages -----------------------------------------------------------------------------------

QString MainWindow::localized_mail_message(const QString& message) const
{
    return to_qstring(
        localize_mail_message(to_std(message), to_std(m_language_code), mail::SHARED_TEST_SENDER));
}

std::pair<bool, QString> MainWindow::get_cached_mail_diagnostics(bool force, double max_age)
{
    const double now = wall_seconds();
    // Refreshes when forced, when no message is cached, or when the cache is too old: cached at
    // 100 with a max_age of 30, a call at 131 refetches and a call at 129 does not.
    if (force || m_mail_diag_cache.second.isEmpty() || now - m_mail_diag_cache_at > max_age) {
        const auto diagnostics = mail::get_mail_diagnostics();
        m_mail_diag_cache = {diagnostics.ok, to_qstring(diagnostics.message)};
        m_mail_diag_cache_at = now;
    }
    // The pair is the diagnostic's ok flag and its untranslated message.
    return m_mail_diag_cache;
}

} // namespace desktop
