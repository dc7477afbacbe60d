/*
 * Builds a modal dialog that shows a read-only list of text with Add / Update, delete and close
 * buttons. The first two only forward their clicks to add_requested and delete_requested for the
 * owner to act on; close rejects the dialog. Every child's object name is derived from `name` so
 * tests can find it. The list is emptied whenever the dialog finishes through done().
 */
#include "desktop/dialogs/secret_list_dialog.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace desktop {

namespace {

constexpr int DIALOG_WIDTH = 760;
constexpr int DIALOG_HEIGHT = 500;

} // namespace

SecretListDialog::SecretListDialog(const QString& title,
                                   const QString& name,
                                   const QString& delete_caption,
                                   const QString& close_caption,
                                   QWidget* parent)
    : QDialog(parent)
{
    // For example, the name "notes" gives "notes_dialog", "notes_list_text_edit" and
    // "notes_add_button".
    setObjectName(name + "_dialog");
    setWindowTitle(title);
    setModal(true);
    resize(DIALOG_WIDTH, DIALOG_HEIGHT);
    auto* layout = new QVBoxLayout(this);
    m_list = new QPlainTextEdit(this);
    m_list->setObjectName(name + "_list_text_edit");
    m_list->setReadOnly(true);
    // An undo history would keep every value shown after the list is cleared.
    m_list->setUndoRedoEnabled(false);
    m_list->setAccessibleName(title);
    layout->addWidget(m_list, 1);

    auto* buttons = new QHBoxLayout();
    m_add_button = new QPushButton("Add / Update", this);
    m_add_button->setObjectName(name + "_add_button");
    m_delete_button = new QPushButton(delete_caption, this);
    m_delete_button->setObjectName(name + "_delete_button");
    m_close_button = new QPushButton(close_caption, this);
    m_close_button->setObjectName(name + "_close_button");
    buttons->addStretch(1);
    buttons->addWidget(m_add_button);
    buttons->addWidget(m_delete_button);
    buttons->addWidget(m_close_button);
    layout->addLayout(buttons);
    // Explicit tab order runs from the list through add and delete to close.
    setTabOrder(m_list, m_add_button);
    setTabOrder(m_add_button, m_delete_button);
    setTabOrder(m_delete_button, m_close_button);

    connect(m_add_button, &QPushButton::clicked, this, &SecretListDialog::add_requested);
    connect(m_delete_button, &QPushButton::clicked, this, &SecretListDialog::delete_requested);
    connect(m_close_button, &QPushButton::clicked, this, &QDialog::reject);
}

void SecretListDialog::set_list_text(const core::SecureBytes& text)
{
    // The bytes are read as UTF-8. The temporary QString is filled with zero characters once the
    // editor has taken the text.
    const std::string_view view = core::as_text(text);
    QString shown = QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
    m_list->setPlainText(shown);
    shown.fill(QChar(u'\0'));
}

QString SecretListDialog::list_text() const
{
    return m_list->toPlainText();
}

void SecretListDialog::done(int result)
{
    // Escape, the close button and accept all end here, so the shown values are cleared before the
    // result is delivered.
    clear_list();
    QDialog::done(result);
}

void SecretListDialog::clear_list()
{
    m_list->clear();
}

} // namespace desktop
