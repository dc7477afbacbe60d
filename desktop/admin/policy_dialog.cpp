/*
 * Shows the stored policy values as editable text fields, plus a read-only native library status
 * and explanation. Every field is seeded from a PolicyForm string and read back as a string by
 * values(), so no parsing or range checking happens here. Save only emits save_requested(),
 * leaving the caller to store values() and then either accept the dialog or keep it open.
 */
#include "desktop/admin/policy_dialog.h"

#include "desktop/admin/admin_widgets.h"
#include "desktop/text/qt_text.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace desktop {

using admin_widgets::form_field;
using admin_widgets::text_label;

PolicyDialog::PolicyDialog(const PolicyForm& form, const QString& backend_status, QWidget* parent)
    : QDialog(parent)
{
    setObjectName("policy_settings_dialog");
    setWindowTitle(qtr("policy_settings"));
    resize(620, 420);
    auto* rows = new QFormLayout(this);
    m_memory_edit = form_field(rows,
                               "Minimum Argon2 memory (MB)",
                               "min_argon2_memory_line_edit",
                               to_qstring(form.min_argon2_memory_mb));
    m_extensions_edit = form_field(rows,
                                   "Allowed extensions (.txt,.pdf)",
                                   "allowed_extensions_line_edit",
                                   to_qstring(form.allowed_extensions));
    m_size_edit = form_field(rows,
                             "Max file size (MB, 0=unlimited)",
                             "max_file_size_line_edit",
                             to_qstring(form.max_file_size_mb));
    m_algorithm_edit =
        form_field(rows, "Forced algorithm", "forced_algorithm_line_edit", to_qstring(form.forced_algorithm));
    m_versions_edit =
        form_field(rows, "Versions to keep", "versions_to_keep_line_edit", to_qstring(form.versions_to_keep));
    m_chunk_edit = form_field(
        rows, qtr("performance_chunk_label"), "chunk_size_line_edit", to_qstring(form.chunk_size_mb));
    m_ram_edit =
        form_field(rows, qtr("performance_ram_label"), "ram_open_line_edit", to_qstring(form.ram_open_mb));
    // The status and copy rows are plain labels, not fields, so they are not part of values() and
    // cannot be changed in this dialog.
    rows->addRow(qtr("native_backend_status"),
                 text_label(backend_status, "native_backend_status_label", this));
    rows->addRow(text_label(qtr("native_backend_copy"), "native_backend_copy_label", this));
    m_save_button = admin_widgets::named_button(qtr("save"), "save_button", this);
    rows->addRow(m_save_button);
    // Save is wired to the signal instead of accept, so a failed store can leave the dialog and
    // its typed text open for correction.
    connect(m_save_button, &QPushButton::clicked, this, &PolicyDialog::save_requested);
}

PolicyForm PolicyDialog::values() const
{
    PolicyForm form;
    // Each field's text is taken exactly as typed, including blanks and non-numbers; the caller
    // decides what counts as a valid value.
    form.min_argon2_memory_mb = to_std(m_memory_edit->text());
    form.allowed_extensions = to_std(m_extensions_edit->text());
    form.max_file_size_mb = to_std(m_size_edit->text());
    form.forced_algorithm = to_std(m_algorithm_edit->text());
    form.versions_to_keep = to_std(m_versions_edit->text());
    form.chunk_size_mb = to_std(m_chunk_edit->text());
    form.ram_open_mb = to_std(m_ram_edit->text());
    return form;
}

} // namespace desktop
