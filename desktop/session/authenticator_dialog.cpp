/*
 * Builds the modal dialog that enrols an authenticator app: an intro, the QR image, the same
 * secret as grouped, selectable text, a code field with an error line, and confirm and cancel
 * buttons. Confirm does not close the dialog; it emits confirm_requested, after which the owner
 * reads code() and either closes the dialog or calls show_error, which shows the message and
 * clears the field for another try. Cancel rejects the dialog.
 */
#include "desktop/session/authenticator_dialog.h"

#include "desktop/rules/ui_auth.h"
#include "desktop/text/qt_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace desktop {

namespace {

constexpr int MIN_WIDTH = 520;

QLabel* plain_label(const QString& text, const QString& name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // Plain text keeps translated strings and the secret from being read as rich-text markup;
    // every label from this helper wraps unless the caller turns that off.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

AuthenticatorDialog::AuthenticatorDialog(const QString& secret, const QImage& qr, QWidget* parent)
    : QDialog(parent)
{
    setObjectName("authenticator_dialog");
    setWindowTitle(qtr("offline_secret_title"));
    setModal(true);
    setMinimumWidth(MIN_WIDTH);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->addWidget(plain_label(qtr("authenticator_enrol_copy"), "authenticator_intro_label", this));

    auto* picture = new QLabel(this);
    picture->setObjectName("authenticator_qr_label");
    picture->setAccessibleName(qtr("authenticator_qr_name"));
    picture->setAlignment(Qt::AlignCenter);
    // A null image leaves the picture label empty, and the typed secret below remains the way to
    // enrol.
    if (!qr.isNull()) {
        picture->setPixmap(QPixmap::fromImage(qr));
    }
    layout->addWidget(picture);
    // The same secret as text, for apps that take it typed (and for a reader of the screen).
    auto* secret_label =
        plain_label(to_qstring(tr_format("authenticator_secret_line",
                                         {{"secret", group_secret_for_reading(to_std(secret))}})),
                    "authenticator_secret_label",
                    this);
    secret_label->setWordWrap(false);
    secret_label->setAlignment(Qt::AlignCenter);
    secret_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(secret_label);

    auto* code_row = new QHBoxLayout();
    auto* caption = plain_label(qtr("authenticator_code_label"), "authenticator_code_caption", this);
    caption->setWordWrap(false);
    m_code_edit = new QLineEdit(this);
    m_code_edit->setObjectName("authenticator_code_line_edit");
    m_code_edit->setMaxLength(16);
    m_code_edit->setAccessibleName(caption->text());
    // The buddy ties the caption to the field, so a mnemonic in the caption's text moves focus to
    // the code field.
    caption->setBuddy(m_code_edit);
    code_row->addWidget(caption);
    code_row->addWidget(m_code_edit, 1);
    layout->addLayout(code_row);
    m_error_label = plain_label({}, "authenticator_error_label", this);
    // The error line starts empty and hidden; only show_error fills and shows it.
    m_error_label->hide();
    layout->addWidget(m_error_label);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* confirm = new QPushButton(qtr("authenticator_confirm"), this);
    confirm->setObjectName("authenticator_confirm_button");
    confirm->setAccessibleName(confirm->text());
    confirm->setDefault(true);
    auto* cancel = new QPushButton(qtr("cancel"), this);
    cancel->setObjectName("authenticator_cancel_button");
    cancel->setAccessibleName(cancel->text());
    // Cancel must not become the default when focused, so Enter keeps triggering confirm.
    cancel->setAutoDefault(false);
    buttons->addWidget(confirm);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(confirm, &QPushButton::clicked, this, &AuthenticatorDialog::confirm_requested);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_code_edit->setFocus();
}

QString AuthenticatorDialog::code() const
{
    // Returns the text as typed, neither trimmed nor checked.
    return m_code_edit->text();
}

void AuthenticatorDialog::show_error(const QString& message)
{
    m_error_label->setText(message);
    m_error_label->show();
    // Clearing and refocusing the field after a refused code lets the user type the next code
    // straight away.
    m_code_edit->clear();
    m_code_edit->setFocus();
}

} // namespace desktop
