/*
 * Builds the modal list behind both secret dialogs. set_entries keeps the records and their
 * revealed flags side by side, indexed like the rows of the list. show_row renders one row from
 * both, and update_buttons enables Reveal and Copy only for a row whose value opened. Add and
 * delete are forwarded as signals for the caller to handle. done clears everything before the
 * dialog closes, so values last only as long as the dialog is open.
 */
#include "desktop/notes/secret_list_dialog.h"

#include "desktop/notes/secret_clipboard.h"
#include "desktop/text/qt_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace desktop {

namespace {

constexpr int DIALOG_WIDTH = 760;
constexpr int DIALOG_HEIGHT = 500;

void forget(QString& text)
{
    text.fill(QChar(u'\0'));
    text.clear();
}

} // namespace

SecretListDialog::SecretListDialog(const QString& title,
                                   const QString& name,
                                   const QString& delete_caption,
                                   const QString& close_caption,
                                   QWidget* parent)
    : QDialog(parent)
{
    setObjectName(name + "_dialog");
    setWindowTitle(title);
    setModal(true);
    resize(DIALOG_WIDTH, DIALOG_HEIGHT);
    auto* layout = new QVBoxLayout(this);
    m_list = new QListWidget(this);
    m_list->setObjectName(name + "_list");
    m_list->setAccessibleName(title);
    m_list->setWordWrap(true);
    m_list->setAlternatingRowColors(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(m_list, 1);
    // The label shows a confirmation after a copy. Plain-text format keeps the caption from being
    // read as rich text.
    m_copied_label = new QLabel(this);
    m_copied_label->setObjectName(name + "_copied_label");
    m_copied_label->setTextFormat(Qt::PlainText);
    m_copied_label->setWordWrap(true);
    layout->addWidget(m_copied_label);

    auto* buttons = new QHBoxLayout();
    m_reveal_button = new QPushButton(qtr("reveal_secret"), this);
    m_reveal_button->setObjectName(name + "_reveal_button");
    m_copy_button = new QPushButton(qtr("copy_secret"), this);
    m_copy_button->setObjectName(name + "_copy_button");
    m_add_button = new QPushButton("Add / Update", this);
    m_add_button->setObjectName(name + "_add_button");
    m_delete_button = new QPushButton(delete_caption, this);
    m_delete_button->setObjectName(name + "_delete_button");
    m_close_button = new QPushButton(close_caption, this);
    m_close_button->setObjectName(name + "_close_button");
    buttons->addWidget(m_reveal_button);
    buttons->addWidget(m_copy_button);
    buttons->addStretch(1);
    buttons->addWidget(m_add_button);
    buttons->addWidget(m_delete_button);
    buttons->addWidget(m_close_button);
    layout->addLayout(buttons);
    setTabOrder(m_list, m_reveal_button);
    setTabOrder(m_reveal_button, m_copy_button);
    setTabOrder(m_copy_button, m_add_button);
    setTabOrder(m_add_button, m_delete_button);
    setTabOrder(m_delete_button, m_close_button);

    connect(m_list, &QListWidget::currentRowChanged, this, [this] { update_buttons(); });
    connect(m_reveal_button, &QPushButton::clicked, this, &SecretListDialog::toggle_current);
    connect(m_copy_button, &QPushButton::clicked, this, &SecretListDialog::copy_current);
    connect(m_add_button, &QPushButton::clicked, this, &SecretListDialog::add_requested);
    connect(m_delete_button, &QPushButton::clicked, this, &SecretListDialog::delete_requested);
    // Close rejects the dialog, so it also passes through done and drops the values.
    connect(m_close_button, &QPushButton::clicked, this, &QDialog::reject);
    update_buttons();
}

void SecretListDialog::set_entries(std::vector<SecretListEntry> entries, const QString& empty_text)
{
    // Any earlier values are dropped before the new ones are taken. m_revealed is then sized to
    // match, so every row starts masked.
    clear_list();
    m_entries = std::move(entries);
    m_revealed.assign(m_entries.size(), false);
    if (m_entries.empty()) {
        // The placeholder is enabled but not selectable. Since m_entries is empty, update_buttons
        // keeps Reveal and Copy disabled.
        auto* item = new QListWidgetItem(empty_text, m_list);
        item->setFlags(Qt::ItemIsEnabled);
    }
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        // The rows are created in entry order, so row i always shows m_entries[i].
        new QListWidgetItem(m_list);
        show_row(static_cast<int>(i));
    }
    if (!m_entries.empty()) {
        m_list->setCurrentRow(0);
    }
    // setCurrentRow already updates the buttons through currentRowChanged; this call also covers
    // an empty list.
    update_buttons();
}

void SecretListDialog::show_row(int row)
{
    const auto& entry = m_entries[static_cast<std::size_t>(row)];
    QString heading;
    for (std::size_t f = 0; f < entry.heading.size(); ++f) {
        // The fields are joined with " | ", so the fields "7", "bank" and "u" give "7 | bank | u".
        heading += (f == 0 ? "" : " | ") + to_qstring(entry.heading[f]);
    }
    QString value;
    if (!entry.available) {
        value = to_qstring(UNAVAILABLE_SECRET);
    } else if (m_revealed[static_cast<std::size_t>(row)]) {
        const std::string_view text = core::as_text(entry.value);
        value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    } else {
        value = to_qstring(MASKED_SECRET);
    }
    QString shown = heading + "\n" + value;
    m_list->item(row)->setText(shown);
    // Once the item has been given the text, the local copies holding the value are overwritten.
    forget(shown);
    forget(value);
}

QString SecretListDialog::list_text() const
{
    QStringList parts;
    for (int i = 0; i < m_list->count(); ++i) {
        parts << m_list->item(i)->text();
    }
    return parts.join("\n\n");
}

void SecretListDialog::set_revealed(int row, bool revealed)
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_entries.size()) {
        return;
    }
    m_revealed[static_cast<std::size_t>(row)] = revealed;
    show_row(row);
    update_buttons();
}

void SecretListDialog::toggle_current()
{
    const int row = m_list->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= m_entries.size()) {
        return;
    }
    // This flips the row's flag and redraws only that row.
    set_revealed(row, !m_revealed[static_cast<std::size_t>(row)]);
}

void SecretListDialog::copy_current()
{
    const int row = m_list->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= m_entries.size() ||
        !m_entries[static_cast<std::size_t>(row)].available) {
        return;
    }
    copy_secret_to_clipboard(m_entries[static_cast<std::size_t>(row)].value);
    m_copied_label->setText(qtr("secret_copied"));
}

void SecretListDialog::update_buttons()
{
    const int row = m_list->currentRow();
    const bool usable = row >= 0 && static_cast<std::size_t>(row) < m_entries.size() &&
                        m_entries[static_cast<std::size_t>(row)].available;
    m_reveal_button->setEnabled(usable);
    m_copy_button->setEnabled(usable);
    // The flag is read only when `usable` is true, so m_revealed is never indexed for a
    // placeholder row or a missing row.
    m_reveal_button->setText(usable && m_revealed[static_cast<std::size_t>(row)] ? qtr("hide_secret")
                                                                                 : qtr("reveal_secret"));
}

void SecretListDialog::done(int result)
{
    // The values are dropped before the base class closes the dialog. Every way of closing goes
    // through done, so none of them leaves a value in a widget.
    clear_list();
    QDialog::done(result);
}

void SecretListDialog::clear_list()
{
    // The items, the values and the flags are cleared together, so the rows and the two vectors
    // stay the same length. The buttons are then disabled.
    m_list->clear();
    m_entries.clear();
    m_revealed.clear();
    update_buttons();
}

} // namespace desktop
