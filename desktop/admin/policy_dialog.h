#pragma once

#include "desktop/rules/admin_forms.h"

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace desktop {

/// The policy form: minimum Argon2 memory, allowed extensions, size limit, forced algorithm,
/// versions kept, chunk size and in-memory open limit, with the native library's state below.
/// Owns no application state: Save emits save_requested(), and the caller stores values() and
/// accepts the dialog when that worked.
class PolicyDialog : public QDialog
{
    Q_OBJECT

public:
    /// Shows `form`; `backend_status` is the native library line ("ready · 1.2").
    PolicyDialog(const PolicyForm& form, const QString& backend_status, QWidget* parent = nullptr);

    /// The form as it stands now.
    PolicyForm values() const;

signals:
    /// Save was clicked.
    void save_requested();

private:
    QLineEdit* m_memory_edit = nullptr;
    QLineEdit* m_extensions_edit = nullptr;
    QLineEdit* m_size_edit = nullptr;
    QLineEdit* m_algorithm_edit = nullptr;
    QLineEdit* m_versions_edit = nullptr;
    QLineEdit* m_chunk_edit = nullptr;
    QLineEdit* m_ram_edit = nullptr;
    QPushButton* m_save_button = nullptr;
};

} // namespace desktop
