/*
 * Builds and checks the form for a new share package. The constructor lays out labelled fields,
 * and adds an optional selector that copies a chosen trusted (name, e-mail) pair into the two
 * recipient edits. It also adds a folder row with a chooser button, a hidden error label and the
 * Create and Exit buttons. Create runs the overridden accept, which passes the password, expiry,
 * e-mail and trimmed folder to share_form_error. An empty result closes the dialog; any other
 * result is shown in the label, the focus moves to the field judged at fault, and the dialog stays
 * open. The getters read the edits directly, so they return whatever is typed until clear_password
 * empties the password.
 */
#include "desktop/share/share_dialog.h"

#include "desktop/dialogs/message_box.h"
#include "desktop/rules/ui_share.h"
#include "desktop/text/qt_text.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace desktop {

namespace {

constexpr int DIALOG_WIDTH = 520;
constexpr int DIALOG_HEIGHT = 360;

// A form row whose label is what a screen reader announces for the field.
void add_row(QFormLayout* form, const QString& caption, QWidget* field)
{
    // The form is added to the dialog's layout before any row is added, so parentWidget() resolves
    // to the dialog here and the label gets a parent.
    auto* label = new QLabel(caption, form->parentWidget());
    label->setBuddy(field);
    // Giving the field the same caption as its label keeps the visible caption and the announced
    // name identical.
    field->setAccessibleName(caption);
    form->addRow(label, field);
}

} // namespace

ShareDialog::ShareDialog(const std::vector<std::pair<QString, QString>>& recipients,
                         const QString& default_folder,
                         QWidget* parent)
    : QDialog(parent)
{
    setObjectName("share_dialog");
    setWindowTitle(qtr("share_file"));
    resize(DIALOG_WIDTH, DIALOG_HEIGHT);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(to_qstring(share_intro_copy()), this);
    intro->setObjectName("share_intro_label");
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* form = new QFormLayout();
    layout->addLayout(form);
    m_name_edit = new QLineEdit(this);
    m_name_edit->setObjectName("recipient_name_line_edit");
    m_name_edit->setPlaceholderText("Recipient name");
    add_row(form, "Recipient", m_name_edit);
    m_email_edit = new QLineEdit(this);
    m_email_edit->setObjectName("recipient_email_line_edit");
    m_email_edit->setPlaceholderText("recipient@example.com");
    add_row(form, "Recipient email", m_email_edit);
    m_password_edit = new QLineEdit(this);
    m_password_edit->setObjectName("share_password_line_edit");
    m_password_edit->setEchoMode(QLineEdit::Password);
    m_password_edit->setPlaceholderText("Package password");
    add_row(form, "Share password", m_password_edit);
    // The default expiry appears as decimal text, but the edit accepts any text; the number is
    // only checked when Create runs accept.
    m_expiry_edit = new QLineEdit(QString::number(DEFAULT_SHARE_EXPIRY_DAYS), this);
    m_expiry_edit->setObjectName("expiry_days_line_edit");
    add_row(form, "Expiry days", m_expiry_edit);
    m_note_edit = new QPlainTextEdit(this);
    m_note_edit->setObjectName("delivery_note_text_edit");
    m_note_edit->setPlaceholderText("Optional delivery note");
    m_note_edit->setTabChangesFocus(true);
    add_row(form, "Delivery note", m_note_edit);
    if (!recipients.empty()) {
        m_trusted_combo = new QComboBox(this);
        m_trusted_combo->setObjectName("trusted_recipient_combo_box");
        // Item 0 is a heading with no data, so choosing it must leave the recipient fields as
        // typed; the lambda's index check depends on this position.
        m_trusted_combo->addItem("Trusted recipients");
        for (const auto& [name, email] : recipients) {
            // Each item stores its pair as a two-element QStringList in its item data, while the
            // visible text comes from trusted_recipient_line; the lambda reads the data, not the
            // text.
            m_trusted_combo->addItem(to_qstring(trusted_recipient_line(to_std(name), to_std(email))),
                                     QStringList{name, email});
        }
        add_row(form, "Trusted", m_trusted_combo);
        connect(m_trusted_combo, &QComboBox::currentIndexChanged, this, [this](int index) {
            const QStringList chosen = m_trusted_combo->itemData(index).toStringList();
            // An index of -1 (no selection) or 0 (the heading), or data that is not exactly two
            // strings, returns without touching the fields.
            if (index <= 0 || chosen.size() != 2) {
                return;
            }
            m_name_edit->setText(chosen[0]);
            m_email_edit->setText(chosen[1]);
        });
    }

    auto* folder_row = new QWidget(this);
    auto* folder_layout = new QHBoxLayout(folder_row);
    folder_layout->setContentsMargins(0, 0, 0, 0);
    m_folder_edit = new QLineEdit(default_folder, folder_row);
    m_folder_edit->setObjectName("share_folder_line_edit");
    auto* choose = new QPushButton(qtr("choose_folder"), folder_row);
    choose->setObjectName("share_choose_folder_button");
    // Without this, the chooser could become the auto-default button and capture Enter; with it,
    // Enter still reaches the default Create button.
    choose->setAutoDefault(false);
    folder_layout->addWidget(m_folder_edit, 1);
    folder_layout->addWidget(choose);
    // The row's label names the line edit; the row itself holds the edit and its button.
    auto* folder_label = new QLabel(qtr("share_save_in"), this);
    folder_label->setBuddy(m_folder_edit);
    m_folder_edit->setAccessibleName(qtr("share_save_in"));
    choose->setAccessibleName(qtr("choose_folder"));
    form->addRow(folder_label, folder_row);
    connect(choose, &QPushButton::clicked, this, &ShareDialog::choose_folder);

    m_error_label = new QLabel(this);
    m_error_label->setObjectName("share_error_label");
    m_error_label->setTextFormat(Qt::PlainText);
    m_error_label->setWordWrap(true);
    // The label only ever holds plain text, and it stays hidden until accept finds a fault.
    m_error_label->setStyleSheet("color: #b00020; font-weight: bold;");
    m_error_label->setAccessibleName(qtr("share_file"));
    m_error_label->hide();
    layout->addWidget(m_error_label);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* create = new QPushButton(qtr("share_file"), this);
    create->setObjectName("share_create_button");
    // Enter anywhere in the form triggers Create, which runs the validating accept rather than
    // closing at once.
    create->setDefault(true);
    auto* cancel = new QPushButton(qtr("exit"), this);
    cancel->setObjectName("share_cancel_button");
    buttons->addWidget(create);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // A pointer to the virtual QDialog::accept still calls ShareDialog::accept, so a click on
    // Create is always checked.
    connect(create, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The wrapped introduction makes the layout's height depend on its width, which a window's
    // minimum size does not follow; without this the button row is laid over the note box.
    ensurePolished();
    // Worked example: if the layout needs 410 px at a width of 520, the minimum height becomes 410
    // and the window is 520x410. If it needs 300, the minimum is 300 and the window keeps its 360.
    const int height = layout->totalHeightForWidth(DIALOG_WIDTH);
    setMinimumHeight(height);
    resize(DIALOG_WIDTH, std::max(DIALOG_HEIGHT, height));
}

QString ShareDialog::recipient_name() const
{
    return m_name_edit->text();
}

QString ShareDialog::recipient_email() const
{
    return m_email_edit->text();
}

QString ShareDialog::share_password() const
{
    return m_password_edit->text();
}

QString ShareDialog::expiry_days() const
{
    return m_expiry_edit->text();
}

QString ShareDialog::delivery_note() const
{
    return m_note_edit->toPlainText();
}

QString ShareDialog::save_folder() const
{
    // Trimming stops surrounding spaces from counting as a folder. The same trimmed text goes both
    // to validation and to the folder chooser as its start.
    return m_folder_edit->text().trimmed();
}

void ShareDialog::clear_password()
{
    m_password_edit->clear();
}

void ShareDialog::choose_folder()
{
    // The chooser opens at the current folder text. A cancelled or empty result leaves the edit
    // unchanged.
    const auto chosen = MessageBox::get_existing_directory(this, qtr("share_save_in"), save_folder());
    if (chosen && !chosen->isEmpty()) {
        m_folder_edit->setText(*chosen);
    }
}

void ShareDialog::accept()
{
    // The password is copied into a byte buffer so the copy handed to validation can be
    // overwritten with zeros straight after use.
    QByteArray password = m_password_edit->text().toUtf8();
    const std::string fault =
        share_form_error(std::string_view(password.constData(), static_cast<std::size_t>(password.size())),
                         to_std(m_expiry_edit->text()),
                         to_std(m_email_edit->text()),
                         to_std(save_folder()));
    password.fill('\0');
    // share_form_error returns an empty string when the whole form is acceptable.
    if (fault.empty()) {
        // The error label is cleared before closing so that a dialog shown again does not still
        // carry an old fault.
        m_error_label->clear();
        m_error_label->hide();
        QDialog::accept();
        return;
    }
    m_error_label->setText(to_qstring(fault));
    m_error_label->show();
    // The focus goes to the field at fault, so the owner can mend it at once.
    QLineEdit* field = m_folder_edit;
    // The checks run in order: password, expiry, then e-mail. The expiry and e-mail checks each
    // call share_form_error with that field's real text and fixed values for the other arguments,
    // so the first field whose own check fails gets the focus. For example, a password of "s" and
    // an expiry of "abc" focus the expiry edit.
    if (m_password_edit->text().trimmed().isEmpty()) {
        field = m_password_edit;
    } else if (!share_form_error("x", to_std(m_expiry_edit->text()), "", "x").empty()) {
        field = m_expiry_edit;
    } else if (!share_form_error("x", "", to_std(m_email_edit->text()), "x").empty()) {
        field = m_email_edit;
    }
    field->setFocus();
    // Selecting the whole text lets the owner retype the faulty value without clearing it first.
    field->selectAll();
}

} // namespace desktop
