/*
 * Connects the owner's settings dialogs to their action keys and runs each one as a modal dialog.
 * Each dialog is filled from the store when it opens. Its save handler passes the edited values
 * through a rule helper (policy_values, production_mode_save or validate_mail_settings) before
 * anything is written. Failures surface through show_notice_once with a key that includes the
 * message, and the dialog stays open. The dialog closes only after every write has succeeded.
 * Every entry point except the mail dialog first asks the window for the owner. The extension-rule
 * dialog is rebuilt after each change, so its list always shows what the store holds.
 */
#include "desktop/admin/admin_controller.h"

#include "core/environment.h"
#include "core/json_text.h"
#include "desktop/admin/admin_widgets.h"
#include "desktop/admin/policy_dialog.h"
#include "desktop/admin/production_mode_dialog.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/rules/admin_forms.h"
#include "desktop/rules/ui_settings.h"
#include "desktop/text/catalogue.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/native_backend.h"
#include "mail/mailer.h"
#include "secrets/secret_store.h"
#include "store/config.h"
#include "store/security_records.h"
#include "store/settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace desktop {

namespace {

// Result codes of the file-rule dialog's buttons besides Accepted and Rejected.
constexpr int RULE_ADD = 2;
constexpr int RULE_DELETE = 3;

// Converts each item and joins them with a bare comma, with no spaces, so {".pdf", ".docx"}
// becomes ".pdf,.docx". An empty vector gives an empty string, which leaves the form field blank.
QString joined(const std::vector<std::string>& items)
{
    QStringList list;
    for (const std::string& item : items) {
        list << to_qstring(item);
    }
    return list.join(',');
}

} // namespace

using admin_widgets::form_check;
using admin_widgets::form_field;
using admin_widgets::hero_card;
using admin_widgets::named_button;
using admin_widgets::text_label;

// Keeps only a reference to the window. Every later call goes through it.
AdminController::AdminController(MainWindow& window, QObject* parent)
    : QObject(parent)
    , m_window(window)
{}

// map::operator[] assigns, so any handler already stored under one of these five keys is replaced.
// Each lambda captures this, so the handlers must not run after the controller is gone.
void AdminController::register_actions(std::map<QString, std::function<void()>>& handlers)
{
    handlers["policy_settings"] = [this] { edit_policy_settings(); };
    handlers["production_mode"] = [this] { edit_production_mode_settings(); };
    handlers["mail_title"] = [this] { edit_mail_settings(); };
    handlers["file_policy_rules"] = [this] { edit_extension_policies(); };
    handlers["recovery_wizard"] = [this] { open_recovery_wizard(); };
}

// Fills the form with text because the dialog edits text. policy_values parses it again on Save.
void AdminController::edit_policy_settings()
{
    if (!m_window.require_owner_for("policy_settings")) {
        return;
    }
    const store::PerformanceControls performance = store::get_performance_controls();
    PolicyForm form;
    form.min_argon2_memory_mb = std::to_string(store::get_policy_min_argon2_memory_mb());
    form.allowed_extensions = to_std(joined(store::get_policy_allowed_extensions()));
    form.max_file_size_mb = std::to_string(store::get_policy_max_file_size_mb());
    form.forced_algorithm = store::get_policy_forced_algorithm();
    form.versions_to_keep = std::to_string(store::get_policy_versions_to_keep());
    form.chunk_size_mb = std::to_string(performance.chunk_size_mb);
    form.ram_open_mb = std::to_string(performance.ram_open_mb);
    // The dialog shows the backend line as the ready or fallback text, then " · ", then the
    // backend's version string.
    const engine::BackendStatus backend = engine::backend_status();
    PolicyDialog dialog(form,
                        qtr(backend.available ? "native_backend_ready" : "native_backend_fallback") + " · " +
                            to_qstring(backend.version),
                        &m_window);
    // The handler runs inside the dialog's modal loop. That is why capturing the local dialog and
    // form by reference holds. Using &dialog as the context drops the connection when the dialog
    // is destroyed.
    connect(&dialog, &PolicyDialog::save_requested, &dialog, [&] {
        const std::optional<PolicyValues> values = policy_values(dialog.values());
        // An empty optional means a field did not parse as a whole number. Nothing is stored and
        // the dialog stays open for correction. The fixed key ties every repeat of this notice
        // together.
        if (!values) {
            m_window.show_notice_once(
                "critical", qtr("policy_settings"), qtr("whole_number_required"), "policy:whole-number");
            return;
        }
        // The seven values are handed over in one call. If it throws, its message becomes the
        // notice and is also part of the key, so different errors get different keys.
        try {
            store::set_policy_values(values->min_argon2_memory_mb,
                                     values->allowed_extensions,
                                     values->max_file_size_mb,
                                     values->forced_algorithm,
                                     values->versions_to_keep,
                                     values->chunk_size_mb,
                                     values->ram_open_mb);
        } catch (const std::exception& error) {
            const QString message = QString::fromUtf8(error.what());
            m_window.show_notice_once("critical", qtr("policy_settings"), message, "policy:" + message);
            return;
        }
        // Accepting ends the modal loop only once the store has taken the values.
        dialog.accept();
    });
    MessageBox::exec_dialog(dialog);
    // First-run setup opens this before the window has its widgets.
    if (m_window.has_widgets()) {
        m_window.refresh_dashboard();
    }
}

// The TPM flag is worked out once and used both to build the dialog and to validate its values.
// The dialog and the save rules therefore agree about the same hardware.
void AdminController::edit_production_mode_settings()
{
    if (!m_window.require_owner_for("production_mode")) {
        return;
    }
    const store::EnterpriseControls controls = store::get_enterprise_controls();
    // An empty primary username falls back to the slot name "owner". The same fallback is used
    // later for the TOTP account label.
    const std::string slot =
        m_window.primary_username().isEmpty() ? "owner" : to_std(m_window.primary_username());
    // TPM support is a substring test on the status text: any status containing "tpm" counts as
    // available.
    const bool tpm_available = secrets::secret_store_status(slot).find("tpm") != std::string::npos;

    ProductionModeForm form;
    form.production = store::get_app_mode() == store::AppMode::production;
    form.timeout_text = std::to_string(m_window.external_open_timeout());
    form.preview_extensions = to_std(joined(controls.preview_extensions));
    form.management_url = controls.central_management_url;
    // The token itself never reaches the form. The field only shows "configured" when a token is
    // stored, and is empty otherwise.
    form.token_field = controls.central_management_token ? "configured" : "";
    form.allow_share_exports = m_window.feature_switch_on("allow_share_exports");
    form.allow_backup_exports = m_window.feature_switch_on("allow_backup_exports");
    form.allow_external_open = m_window.feature_switch_on("allow_external_open");
    form.container_only_mode = m_window.container_only_enabled();
    form.auto_unmount_after_lock = m_window.auto_unmount_enabled();
    form.air_gapped_mode = controls.air_gapped_mode;
    form.offline_mfa_enabled = controls.offline_mfa_enabled;
    form.require_tpm_for_secrets = controls.require_tpm_for_secrets;
    form.strict_zero_knowledge_mode = controls.strict_zero_knowledge_mode;
    form.disable_recovery_reset = controls.disable_recovery_reset;
    form.recipient_bound_shares = controls.recipient_bound_shares;
    ProductionModeDialog dialog(form, tpm_available, &m_window);

    // Set only after every write has succeeded. It is read after the modal loop returns, so the
    // confirmation appears over the window rather than over the closed dialog.
    bool saved = false;
    connect(&dialog, &ProductionModeDialog::save_requested, &dialog, [&] {
        // The outcome holds either a save plan or an error_key, which is translated for the
        // notice. On an error nothing is written.
        const ProductionModeOutcome outcome = production_mode_save(dialog.values(), tpm_available);
        if (!outcome.save) {
            const QString message = qtr(outcome.error_key);
            m_window.show_notice_once("critical", qtr("production_mode"), message, "production:" + message);
            return;
        }
        const ProductionModeSave& save = *outcome.save;
        const ProductionModeValues& values = save.values;
        try {
            // The secrets are read before the first write: a secret store that does not answer
            // then stops the save before anything changed.
            const std::string remembered_secret(core::trim(store::get_config("offline_totp_secret")));
            // Keeping the stored token means reading it back so that set_enterprise_controls
            // writes it again unchanged. Otherwise the newly entered token is stored.
            const std::string stored_token =
                values.keep_stored_token ? store::get_config("central_management_token") : values.new_token;
            store::set_enterprise_controls({values.air_gapped_mode,
                                            values.offline_mfa_enabled,
                                            values.require_tpm_for_secrets,
                                            values.strict_zero_knowledge_mode,
                                            values.disable_recovery_reset,
                                            values.recipient_bound_shares,
                                            values.preview_extensions,
                                            values.management_url,
                                            stored_token});
            // The plan's settings are written in two batches, with the policy snapshot between
            // them. The snapshot therefore sees the first batch but not the second. The snapshot's
            // return value is not used.
            for (const auto& [key, value] : save.settings) {
                store::set_config(key, value);
            }
            (void)store::create_policy_snapshot("production-mode", save.snapshot);
            for (const auto& [key, value] : save.settings_after_snapshot) {
                store::set_config(key, value);
            }
            // The offline secret is shown only when the value returned now differs from the
            // trimmed value read before the writes. A secret that already existed and is unchanged
            // is not shown again.
            if (values.air_gapped_mode || values.offline_mfa_enabled) {
                const std::string secret = mail::ensure_offline_totp_secret();
                if (secret != remembered_secret) {
                    const std::string account =
                        m_window.primary_username().isEmpty() ? "owner" : to_std(m_window.primary_username());
                    MessageBox::information(
                        &dialog,
                        qtr("offline_secret_title"),
                        to_qstring(
                            tr_format("offline_secret_message",
                                      {{"secret", secret}, {"uri", mail::offline_totp_uri(account)}})));
                }
            }
        } catch (const std::exception& error) {
            // A throw after some writes leaves those writes in place. The notice is shown and the
            // dialog stays open, so saved stays false.
            const QString message = QString::fromUtf8(error.what());
            m_window.show_notice_once("critical", qtr("production_mode"), message, "production:" + message);
            return;
        }
        // Switch changes can show or hide actions and change texts, so visibility and language are
        // applied again before the dialog closes.
        saved = true;
        m_window.apply_action_visibility();
        m_window.apply_language_to_ui();
        dialog.accept();
    });
    MessageBox::exec_dialog(dialog);
    if (saved) {
        MessageBox::information(&m_window, qtr("production_mode"), qtr("production_settings_saved"));
    }
}

// There is no owner check, because this is also reached signed out. owner_present is captured once
// and decides whether the fallback box can be changed and whether it is written.
void AdminController::edit_mail_settings(QWidget* parent)
{
    m_window.touch_activity();
    // The mail configuration is synced before the stored values are read, so the fields show the
    // current state.
    m_window.sync_mail_configuration();
    const bool owner_present = m_window.is_signed_in();
    QDialog dialog(parent != nullptr ? parent : &m_window);
    dialog.setObjectName("mail_settings_dialog");
    dialog.setWindowTitle(qtr("mail_title"));
    dialog.resize(620, 420);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(
        hero_card(qtr("mail_title"), qtr("mail_copy") + "\n\n" + qtr("mail_test_mode_copy"), &dialog));
    auto* form = new QFormLayout();
    layout->addLayout(form);

    // The relay address is chosen in order: the stored api_base_url, then the API_BASE_URL
    // environment variable if the stored value is blank, then the mail module's default.
    std::string relay = store::get_config("api_base_url");
    if (core::trim(relay).empty()) {
        relay = core::env_text("API_BASE_URL").value_or(std::string(mail::default_relay_base_url()));
    }
    // The stored key is loaded into a password-echo field, so it is masked on screen but held in
    // the widget's text.
    auto* key = form_field(form,
                           qtr("resend_api_key"),
                           "resend_api_key_line_edit",
                           to_qstring(store::get_config("resend_api_key")));
    key->setEchoMode(QLineEdit::Password);
    key->setPlaceholderText(qtr("api_key_placeholder"));
    auto* relay_field = form_field(form, qtr("api_relay_url"), "api_relay_url_line_edit", to_qstring(relay));
    relay_field->setPlaceholderText(qtr("api_relay_placeholder"));
    auto* sender = form_field(form,
                              qtr("sender_address"),
                              "sender_address_line_edit",
                              to_qstring(store::load_mail_settings().sender));
    sender->setPlaceholderText(qtr("sender_placeholder"));
    auto* recipient = form_field(form,
                                 qtr("test_recipient"),
                                 "test_recipient_line_edit",
                                 to_qstring(store::get_config("resend_test_recipient")));
    recipient->setPlaceholderText(qtr("test_recipient_placeholder"));
    // The box is checked only when the stored value trims to exactly "1". Any other text, or none,
    // leaves it unchecked.
    auto* fallback = form_check(form,
                                qtr("local_code_fallback"),
                                "local_code_fallback_check_box",
                                core::trim(store::get_config("mail_dev_fallback")) == "1");
    form->addRow(text_label(qtr("local_code_fallback_copy") + "\n" + qtr("local_fallback_testing_only"),
                            "local_code_fallback_hint_label",
                            &dialog));
    if (!owner_present) {
        // Signed out, anyone at the screen could otherwise make sign-in codes appear on it.
        fallback->setEnabled(false);
        form->addRow(
            text_label(qtr("local_fallback_signed_in_only"), "local_fallback_signed_out_label", &dialog));
    }
    auto* diagnostics = text_label({}, "mail_diagnostics_label", &dialog);
    auto* readiness = text_label({}, "mail_readiness_label", &dialog);
    form->addRow(diagnostics);
    form->addRow(readiness);
    // Each call prefixes and localizes the given message and re-reads readiness from the mail
    // module, so both labels reflect the latest state.
    const auto show_diagnostics = [&](const QString& message) {
        diagnostics->setText(to_qstring(
            tr_format("diagnostics_prefix", {{"text", to_std(m_window.localized_mail_message(message))}})));
        readiness->setText(to_qstring(mail::get_mail_readiness().message));
    };
    // The labels are filled once with the current diagnostics before any button is pressed.
    show_diagnostics(to_qstring(mail::get_mail_diagnostics().message));

    // Steps shared by Save and Send Test; false, with the notice shown, when nothing was stored.
    const auto store_settings = [&](const QString& error_key) {
        // The URL is normalized, and the other fields are trimmed, before validation. Validation
        // happens before any write, so invalid input changes nothing.
        const std::string url =
            normalize_api_base_url(to_std(relay_field->text()), mail::default_relay_base_url());
        const std::string from(core::trim(to_std(sender->text())));
        const std::string to(core::trim(to_std(recipient->text())));
        const std::string api_key(core::trim(to_std(key->text())));
        // error_key separates Save notices ("mail-settings:") from Send Test notices
        // ("mail-test:"), and the message is appended to it.
        if (const auto error = validate_mail_settings(url, api_key, from, to)) {
            const QString message = to_qstring(*error);
            m_window.show_notice_once("critical", qtr("mail_title"), message, error_key + message);
            return false;
        }
        try {
            store::set_config("api_base_url", url);
            store::set_config("resend_api_key", api_key);
            store::set_config("resend_test_recipient", to);
            // mail_dev_fallback is written only when someone is signed in. A signed-out save
            // leaves the stored value as it was.
            if (owner_present) {
                store::set_config("mail_dev_fallback", fallback->isChecked() ? "1" : "0");
            }
            // The sender is saved together with fixed values for the other mail settings. The
            // result of syncing the mail configuration is ignored.
            store::save_mail_settings("", "587", "", "", from, true);
            (void)mail::sync_resend_configuration();
        } catch (const std::exception& error) {
            const QString message = QString::fromUtf8(error.what());
            m_window.show_notice_once("critical", qtr("mail_title"), message, error_key + message);
            return false;
        }
        // The field is rewritten with the normalized URL, so what is shown matches what was
        // stored.
        relay_field->setText(to_qstring(url));
        return true;
    };

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* save = named_button(qtr("save"), "save_button", &dialog);
    auto* test = named_button(qtr("send_test"), "send_test_button", &dialog);
    auto* close = named_button(qtr("close"), "close_button", &dialog);
    row->addWidget(save);
    row->addWidget(test);
    row->addWidget(close);
    layout->addLayout(row);
    // Close rejects the dialog and writes nothing. Only Save and Send Test store values.
    connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
    connect(save, &QPushButton::clicked, &dialog, [&] {
        if (!store_settings("mail-settings:")) {
            return;
        }
        show_diagnostics(to_qstring(mail::get_mail_diagnostics().message));
        m_window.show_notice_once(
            "info", qtr("mail_title"), qtr("mail_settings_saved"), "mail-settings-saved");
    });
    // The fields are stored before sending, so the test uses exactly what is shown. The message
    // goes to the stored owner_email.
    connect(test, &QPushButton::clicked, &dialog, [&] {
        if (!store_settings("mail-test:")) {
            return;
        }
        const mail::MailResult result =
            mail::send_security_email_detailed(store::get_config("owner_email"),
                                               "Tarnwick test",
                                               "This is a test security alert from Tarnwick.");
        const QString message = to_qstring(result.message);
        if (result.ok) {
            m_window.show_notice_once(
                "info", qtr("mail_title"), qtr("mail_test_success"), "mail-test-success");
        } else {
            // A failure shows the localized result message. The raw message goes into the key and,
            // below, into the diagnostics label.
            m_window.show_notice_once("critical",
                                      qtr("mail_title"),
                                      m_window.localized_mail_message(message),
                                      "mail-test:" + message);
        }
        show_diagnostics(message);
    });
    // Blocks until the dialog closes. Both button handlers run inside this loop.
    MessageBox::exec_dialog(dialog);
    // First-run setup opens this before the window has its widgets.
    if (m_window.has_widgets()) {
        m_window.refresh_dashboard();
    }
}

// Each pass checks the owner again, re-reads the rules and builds a fresh dialog. After Add or
// Delete, continue reopens the dialog with the updated list. Close, or any other result, returns.
// The loop also ends when the owner check fails.
void AdminController::edit_extension_policies()
{
    while (m_window.require_owner_for("file_policy_rules")) {
        QStringList lines;
        // Each rule becomes one line of the form "extension -> algorithm", for example ".pdf ->
        // AESGCM". Delete later parses these same lines.
        for (const store::Row& rule : store::list_extension_policies()) {
            lines << to_qstring(rule.text("extension_name")) + " -> " +
                         to_qstring(rule.text("forced_algorithm"));
        }
        QDialog dialog(&m_window);
        dialog.setObjectName("file_policy_rules_dialog");
        dialog.setWindowTitle(qtr("file_policy_rules"));
        dialog.resize(640, 420);
        auto* layout = new QVBoxLayout(&dialog);
        auto* text =
            new QPlainTextEdit(lines.isEmpty() ? QString("No extension rules.") : lines.join('\n'), &dialog);
        text->setObjectName("file_policy_rules_text");
        text->setReadOnly(true);
        text->setAccessibleName(qtr("file_policy_rules"));
        layout->addWidget(text, 1);
        auto* row = new QHBoxLayout();
        auto* add = named_button("Add / Update", "add_rule_button", &dialog);
        auto* remove = named_button(qtr("delete_file"), "delete_rule_button", &dialog);
        auto* close = named_button(qtr("close"), "close_button", &dialog);
        // done() ends the modal loop with the custom code, which exec_dialog returns as result.
        connect(add, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(RULE_ADD); });
        connect(remove, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(RULE_DELETE); });
        connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
        row->addWidget(add);
        row->addWidget(remove);
        row->addStretch(1);
        row->addWidget(close);
        layout->addLayout(row);
        const int result = MessageBox::exec_dialog(dialog);
        if (result == RULE_ADD) {
            const auto extension =
                MessageBox::get_text(&m_window, qtr("file_policy_rules"), "Extension (.pdf):");
            // Cancelling, or entering only blanks, reopens the list without a change.
            if (!extension || extension->trimmed().isEmpty()) {
                continue;
            }
            // The algorithm is picked from the three fixed names, with the first one preselected.
            const auto algorithm = MessageBox::get_item(&m_window,
                                                        qtr("file_policy_rules"),
                                                        "Algorithm:",
                                                        {"HYBRID", "AESGCM", "CHACHA20"},
                                                        0,
                                                        false);
            if (algorithm) {
                // The trimmed extension and the chosen name are stored. Cancelling the pick stores
                // nothing, but the list still reopens.
                store::set_extension_policy(to_std(extension->trimmed()), to_std(*algorithm));
            }
            continue;
        }
        if (result == RULE_DELETE) {
            // With no rules there is nothing to pick, so the list reopens. The "No extension
            // rules." placeholder is never offered as a choice.
            if (lines.isEmpty()) {
                continue;
            }
            const auto chosen =
                MessageBox::get_item(&m_window, qtr("file_policy_rules"), "Rule:", lines, 0, false);
            if (chosen) {
                // The text before "->", trimmed, gives back the extension. For example ".pdf ->
                // AESGCM" becomes ".pdf".
                store::delete_extension_policy(to_std(chosen->section("->", 0, 0).trimmed()));
            }
            continue;
        }
        return;
    }
}

// A hub for three existing actions. Each button triggers its action by key through the window,
// while this dialog stays open behind it.
void AdminController::open_recovery_wizard()
{
    if (!m_window.require_owner_for("recovery_wizard")) {
        return;
    }
    QDialog dialog(&m_window);
    dialog.setObjectName("recovery_wizard_dialog");
    dialog.setWindowTitle(qtr("recovery_wizard"));
    dialog.resize(560, 320);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(text_label("Recovery wizard:\n\n1. Export a signed diagnostics bundle.\n"
                                 "2. Create an encrypted backup package.\n"
                                 "3. Use Recovery to reset the login password if needed.\n"
                                 "4. Restore backup on a clean device.",
                                 "recovery_wizard_steps_label",
                                 &dialog),
                      1);
    auto* row = new QHBoxLayout();
    for (const char* key : {"diagnostics_export", "backup_wizard", "recovery"}) {
        // The button's label is the translated key. Its object name is the key plus "_button", for
        // example "recovery_button".
        auto* button = named_button(qtr(key), QString(key) + "_button", &dialog);
        // The key is copied into a QString and captured by value, so each button keeps its own
        // action name.
        const QString action = key;
        connect(button, &QPushButton::clicked, &dialog, [this, action] { m_window.trigger_action(action); });
        row->addWidget(button);
    }
    auto* close = named_button(qtr("close"), "close_button", &dialog);
    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    row->addWidget(close);
    layout->addLayout(row);
    MessageBox::exec_dialog(dialog);
}

} // namespace desktop
