#pragma once

#include "desktop/rules/ui_settings.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace desktop {

/// The Production Mode form: the app mode, the external-open time-out, preview and central
/// management fields, the feature switches and the enterprise controls, with a badge that says
/// whether strict zero-knowledge mode is ticked. Owns no application state: Save emits
/// save_requested(), and the caller stores values() and accepts the dialog when that worked.
class ProductionModeDialog : public QDialog
{
    Q_OBJECT

public:
    /// Shows `form`. Without a TPM (`tpm_available` false) the TPM box can only be cleared, and a
    /// hint says why.
    ProductionModeDialog(const ProductionModeForm& form, bool tpm_available, QWidget* parent = nullptr);

    /// The form as it stands now.
    ProductionModeForm values() const;

signals:
    /// Save was clicked; with strict mode ticked its dependents were set on the boxes first.
    void save_requested();

private:
    void show_strict_state(bool strict_on);
    void request_save();

    QLabel* m_strict_badge = nullptr;
    QComboBox* m_mode_combo = nullptr;
    QLineEdit* m_timeout_edit = nullptr;
    QLineEdit* m_previews_edit = nullptr;
    QLineEdit* m_url_edit = nullptr;
    QLineEdit* m_token_edit = nullptr;
    QCheckBox* m_share_check = nullptr;
    QCheckBox* m_backup_check = nullptr;
    QCheckBox* m_external_check = nullptr;
    QCheckBox* m_container_only_check = nullptr;
    QCheckBox* m_auto_unmount_check = nullptr;
    QCheckBox* m_air_gapped_check = nullptr;
    QCheckBox* m_offline_check = nullptr;
    QCheckBox* m_tpm_check = nullptr;
    QCheckBox* m_strict_check = nullptr;
    QCheckBox* m_no_reset_check = nullptr;
    QCheckBox* m_bound_check = nullptr;
    QPushButton* m_save_button = nullptr;
};

} // namespace desktop
