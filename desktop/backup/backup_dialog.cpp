/*
 * Shows what a backup will hold before the export asks where to save it. The dialog stacks a fixed
 * description, the include box with the file count and formatted total size, a note on missing
 * files only when some are missing, and a note on what stays out, above Continue and Cancel. The
 * caller reads include_vault_files once exec has returned.
 */
#include "desktop/backup/backup_dialog.h"

#include "desktop/rules/ui_vault.h"
#include "desktop/text/catalogue.h"
#include "desktop/text/qt_text.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace desktop {

BackupContentsDialog::BackupContentsDialog(std::size_t file_count,
                                           std::uintmax_t total_bytes,
                                           std::size_t missing_count,
                                           QWidget* parent)
    : QDialog(parent)
{
    setObjectName("backup_contents_dialog");
    setWindowTitle(qtr("backup_wizard"));
    auto* layout = new QVBoxLayout(this);
    auto* holds = new QLabel(qtr("backup_holds"), this);
    holds->setObjectName("backup_holds_label");
    // Plain text, so translated strings are never read as rich text.
    holds->setTextFormat(Qt::PlainText);
    holds->setWordWrap(true);
    layout->addWidget(holds);

    m_include =
        new QCheckBox(to_qstring(tr_format(
                          "backup_include_files",
                          {{"count", file_count}, {"size", format_size(static_cast<double>(total_bytes))}})),
                      this);
    m_include->setObjectName("backup_include_files_check_box");
    // Checked and enabled only when there is at least one file, so with zero files the box stays
    // off and include_vault_files returns false.
    m_include->setChecked(file_count > 0);
    m_include->setEnabled(file_count > 0);
    layout->addWidget(m_include);
    // With zero missing files the label is left out entirely.
    if (missing_count > 0) {
        auto* missing =
            new QLabel(to_qstring(tr_format("backup_files_missing", {{"count", missing_count}})), this);
        missing->setObjectName("backup_missing_label");
        missing->setTextFormat(Qt::PlainText);
        missing->setWordWrap(true);
        layout->addWidget(missing);
    }
    auto* outside = new QLabel(qtr("backup_leaves_out"), this);
    outside->setObjectName("backup_leaves_out_label");
    outside->setTextFormat(Qt::PlainText);
    outside->setWordWrap(true);
    layout->addWidget(outside);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* next = new QPushButton(qtr("backup_continue"), this);
    next->setObjectName("backup_continue_button");
    // Continue is the default button, so Enter accepts.
    next->setDefault(true);
    auto* cancel = new QPushButton(qtr("cancel"), this);
    cancel->setObjectName("backup_cancel_button");
    buttons->addWidget(next);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(next, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    setTabOrder(m_include, next);
    setTabOrder(next, cancel);
    // The width is fixed at 560, while the height follows the content's size hint.
    constexpr int WIDTH = 560;
    resize(WIDTH, sizeHint().height());
}

bool BackupContentsDialog::include_vault_files() const
{
    return m_include->isChecked();
}

} // namespace desktop
