/*
 * Shows the production-mode settings as a mode drop-down, text fields and check boxes seeded from
 * a ProductionModeForm, with a badge in the header card that tracks the strict zero-knowledge box.
 * values() reads every widget back into a fresh form. Save runs request_save(), which, when strict
 * mode is ticked, first forces the recovery-reset, recipient-bound and export and external-open
 * boxes to their strict settings and then emits save_requested(), so the caller's later values()
 * already holds them. Storing and closing are left to the caller.
 */
#include "desktop/admin/production_mode_dialog.h"

#include "desktop/admin/admin_widgets.h"
#include "desktop/text/qt_text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace desktop {

using admin_widgets::form_check;
using admin_widgets::form_field;
using admin_widgets::named_button;
using admin_widgets::text_label;

ProductionModeDialog::ProductionModeDialog(const ProductionModeForm& form,
                                           bool tpm_available,
                                           QWidget* parent)
    : QDialog(parent)
{
    setObjectName("production_mode_dialog");
    setWindowTitle(qtr("production_mode"));
    resize(760, 620);
    auto* layout = new QVBoxLayout(this);
    auto* hero = admin_widgets::hero_card(qtr("strict_zero_mode_title"), qtr("strict_zero_mode_copy"), this);
    // The badge says what the strict mode check box below says, never more.
    m_strict_badge = text_label({}, "AuthAccessBadge", hero);
    m_strict_badge->setObjectName("strict_zero_state_label");
    show_strict_state(form.strict_zero_knowledge_mode);
    hero->layout()->addWidget(m_strict_badge);
    layout->addWidget(hero);
    auto* rows = new QFormLayout();
    layout->addLayout(rows);

    m_mode_combo = new QComboBox(this);
    m_mode_combo->setObjectName("app_mode_combo_box");
    m_mode_combo->addItem(qtr("development_mode"), "development");
    m_mode_combo->addItem(qtr("production_mode_label"), "production");
    // Index 1 is the production item only because of the order of the two addItem calls above;
    // reordering them means changing this line, while values() is unaffected because it compares
    // item data.
    m_mode_combo->setCurrentIndex(form.production ? 1 : 0);
    m_mode_combo->setAccessibleName(qtr("app_mode_label"));
    rows->addRow(qtr("app_mode_label"), m_mode_combo);
    m_timeout_edit = form_field(
        rows, qtr("external_timeout_label"), "external_timeout_line_edit", to_qstring(form.timeout_text));
    m_previews_edit = form_field(rows,
                                 qtr("preview_extensions_label"),
                                 "preview_extensions_line_edit",
                                 to_qstring(form.preview_extensions));
    m_url_edit = form_field(rows,
                            qtr("central_management_url"),
                            "central_management_url_line_edit",
                            to_qstring(form.management_url));
    m_token_edit = form_field(rows,
                              qtr("central_management_token"),
                              "central_management_token_line_edit",
                              to_qstring(form.token_field));
    m_share_check = form_check(
        rows, qtr("allow_share_exports"), "allow_share_exports_check_box", form.allow_share_exports);
    m_backup_check = form_check(
        rows, qtr("allow_backup_exports"), "allow_backup_exports_check_box", form.allow_backup_exports);
    m_external_check = form_check(
        rows, qtr("allow_external_open"), "allow_external_open_check_box", form.allow_external_open);
    m_container_only_check = form_check(
        rows, qtr("container_only_mode"), "container_only_mode_check_box", form.container_only_mode);
    m_auto_unmount_check = form_check(rows,
                                      qtr("auto_unmount_after_lock"),
                                      "auto_unmount_after_lock_check_box",
                                      form.auto_unmount_after_lock);
    m_air_gapped_check =
        form_check(rows, qtr("air_gapped_mode"), "air_gapped_mode_check_box", form.air_gapped_mode);
    m_offline_check = form_check(
        rows, qtr("offline_mfa_enabled"), "offline_mfa_enabled_check_box", form.offline_mfa_enabled);
    m_tpm_check = form_check(rows,
                             qtr("require_tpm_for_secrets"),
                             "require_tpm_for_secrets_check_box",
                             form.require_tpm_for_secrets);
    // Without a TPM the box is enabled only when the stored form already has it ticked, so an
    // existing requirement can still be cleared while an unticked box cannot be ticked; the hint
    // row is added in both cases.
    if (!tpm_available) {
        // Ticked without a TPM, the requirement would refuse every later sign-in.
        m_tpm_check->setEnabled(form.require_tpm_for_secrets);
        m_tpm_check->setToolTip(qtr("tpm_not_available_hint"));
        rows->addRow(text_label(qtr("tpm_not_available_hint"), "tpm_hint_label", this));
    }
    m_strict_check = form_check(
        rows, qtr("strict_zero_badge"), "strict_zero_knowledge_check_box", form.strict_zero_knowledge_mode);
    m_no_reset_check = form_check(
        rows, "Disable recovery reset", "disable_recovery_reset_check_box", form.disable_recovery_reset);
    m_bound_check = form_check(rows,
                               "Recipient-bound secure shares",
                               "recipient_bound_shares_check_box",
                               form.recipient_bound_shares);
    // The badge is the connection's context object, so the lambda stops running once the badge is
    // destroyed; toggles from request_save's setChecked calls also reach it, and the constructor's
    // earlier show_strict_state call covers the initial state.
    connect(m_strict_check, &QCheckBox::toggled, m_strict_badge, [this](bool on) { show_strict_state(on); });
    m_save_button = named_button(qtr("save_changes"), "save_changes_button", this);
    layout->addWidget(m_save_button, 0, Qt::AlignRight);
    connect(m_save_button, &QPushButton::clicked, this, &ProductionModeDialog::request_save);
}

ProductionModeForm ProductionModeDialog::values() const
{
    ProductionModeForm form;
    // The mode is read from item data, not the translated label, so the comparison holds in any
    // interface language.
    form.production = m_mode_combo->currentData().toString() == "production";
    // The timeout, preview list, URL and token are passed on as raw text; no format or range check
    // is done here.
    form.timeout_text = to_std(m_timeout_edit->text());
    form.preview_extensions = to_std(m_previews_edit->text());
    form.management_url = to_std(m_url_edit->text());
    form.token_field = to_std(m_token_edit->text());
    form.allow_share_exports = m_share_check->isChecked();
    form.allow_backup_exports = m_backup_check->isChecked();
    form.allow_external_open = m_external_check->isChecked();
    form.container_only_mode = m_container_only_check->isChecked();
    form.auto_unmount_after_lock = m_auto_unmount_check->isChecked();
    form.air_gapped_mode = m_air_gapped_check->isChecked();
    form.offline_mfa_enabled = m_offline_check->isChecked();
    form.require_tpm_for_secrets = m_tpm_check->isChecked();
    form.strict_zero_knowledge_mode = m_strict_check->isChecked();
    form.disable_recovery_reset = m_no_reset_check->isChecked();
    form.recipient_bound_shares = m_bound_check->isChecked();
    return form;
}

void ProductionModeDialog::show_strict_state(bool strict_on)
{
    // One catalogue key per state, so the badge never says more than whether the strict box is
    // ticked.
    m_strict_badge->setText(qtr(strict_on ? "strict_zero_summary" : "strict_zero_off"));
}

void ProductionModeDialog::request_save()
{
    // The owner sees what strict mode implies before it is stored.
    if (m_strict_check->isChecked()) {
        m_no_reset_check->setChecked(true);
        m_bound_check->setChecked(true);
        m_share_check->setChecked(false);
        m_backup_check->setChecked(false);
        m_external_check->setChecked(false);
    }
    // Emitted in every case; with strict mode off, the boxes are left exactly as the user set
    // them.
    emit save_requested();
}

} // namespace desktop
