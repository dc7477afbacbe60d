/*
 * Builds the first-run owner form as a scrolled page of three cards above a fixed button bar, and
 * keeps its own widgets consistent. Typing a password re-marks every requirement label. A
 * test-mail result enables and selects the mail choice, and editing the address undoes that. The
 * buttons only emit signals, leaving checks, storage and mail to the caller. Construction order
 * matters: build_form_card creates the email field before build_codes_row connects to it, and
 * update_requirements runs only once all cards exist.
 */
#include "desktop/session/setup_dialog.h"

#include "desktop/rules/ui_auth.h"
#include "desktop/rules/ui_password.h"
#include "desktop/rules/ui_style.h"
#include "desktop/text/catalogue.h"
#include "desktop/text/qt_text.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace desktop {

namespace {

constexpr int DIALOG_WIDTH = 980;
constexpr int DIALOG_HEIGHT = 760;
constexpr int DIALOG_MIN_WIDTH = 900;
constexpr int DIALOG_MIN_HEIGHT = 700;
constexpr std::string_view EXAMPLE_OWNER_EMAIL = "owner@example.com";

// Plain text format shows the text literally, never as rich text. Wrapping is off unless asked
// for.
QLabel* plain_label(const QString& text, const QString& object_name, QWidget* parent, bool wrap = false)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(object_name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

} // namespace

SetupDialog::SetupDialog(const QString& language_code, const QString& mail_status, QWidget* parent)
    : QDialog(parent)
{
    setObjectName("setup_dialog");
    setWindowTitle(qtr("initial_setup"));
    setModal(true);
    // The dialog runs before the main window exists, so it carries the window's style itself.
    setStyleSheet(to_qstring(main_window_style_sheet()));
    resize(DIALOG_WIDTH, DIALOG_HEIGHT);
    setMinimumSize(DIALOG_MIN_WIDTH, DIALOG_MIN_HEIGHT);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("setup_scroll_area");
    // A resizable scroll widget makes the page follow the viewport's width, so wrapped labels
    // reflow instead of widening the page.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Every text of the page wraps; only its height may need scrolling.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto* page = new QWidget(scroll);
    page->setObjectName("setup_page_widget");
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(22, 18, 22, 22);
    layout->setSpacing(14);
    // The cards appear top to bottom in this order. The form card also builds the codes row, which
    // needs the email field made earlier in the same function.
    layout->addWidget(build_hero_card());
    layout->addWidget(build_requirements_card());
    layout->addWidget(build_form_card(language_code, mail_status));
    layout->addStretch(1);
    scroll->setWidget(page);
    // The buttons stay below the scrolled page, on screen however small it is.
    outer->addWidget(build_button_bar());
    setProperty("fits_screen", true);
    // Marks every requirement for the empty fields once. The textChanged connections only fire on
    // later edits.
    update_requirements();

    // The tab chain runs from the scrolled form into the button bar, and ends at Restore Backup
    // even though that button sits leftmost in the bar.
    setTabOrder(m_email_edit, m_username_edit);
    setTabOrder(m_username_edit, m_language_combo);
    setTabOrder(m_language_combo, m_password_edit);
    setTabOrder(m_password_edit, m_repeat_edit);
    setTabOrder(m_repeat_edit, m_authenticator_radio);
    setTabOrder(m_authenticator_radio, m_mail_radio);
    setTabOrder(m_mail_radio, m_mail_settings_button);
    setTabOrder(m_mail_settings_button, m_send_test_button);
    setTabOrder(m_send_test_button, m_create_button);
    setTabOrder(m_create_button, m_exit_button);
    setTabOrder(m_exit_button, m_restore_button);
    m_email_edit->setFocus();
}

QWidget* SetupDialog::build_hero_card()
{
    auto* hero = new QFrame(this);
    hero->setObjectName("HeroCard");
    auto* row = new QHBoxLayout(hero);
    row->setContentsMargins(22, 18, 22, 18);
    auto* left = new QVBoxLayout();
    left->addWidget(plain_label(qtr("create_title"), "HeroTitle", hero, /*wrap=*/true));
    left->addWidget(plain_label(qtr("create_copy"), "HeroSubtitle", hero, /*wrap=*/true));
    row->addLayout(left, 1);
    auto* side = plain_label(to_qstring(auth_sidecard_text()), "AuthSideCard", hero, /*wrap=*/true);
    side->setAlignment(Qt::AlignCenter);
    // Wide enough that each of its short lines stays on one line instead of one word a line
    // (the window's style sheet lets the card shrink, which its own sheet overrides).
    side->setStyleSheet("QLabel#AuthSideCard { min-width: 170px; }");
    row->addWidget(side);
    return hero;
}

QWidget* SetupDialog::build_requirements_card()
{
    auto* card = new QGroupBox(qtr("password_requirements"), this);
    card->setObjectName("requirements_group_box");
    auto* layout = new QVBoxLayout(card);
    layout->addWidget(plain_label(qtr("password_requirements_copy"), "HeroSubtitle", card, /*wrap=*/true));
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(6);
    int index = 0;
    // Empty passwords are passed only to learn the list and its captions. There is one label per
    // requirement, two per grid row: index 0 goes to (0,0), index 1 to (0,1), and index 2 to
    // (1,0). update_requirements pairs labels with requirements by this same index.
    for (const auto& requirement : password_requirements({}, {})) {
        auto* label = plain_label({}, "PasswordRequirement", card);
        label->setProperty("caption_key", to_qstring(requirement.caption_key));
        grid->addWidget(label, index / 2, index % 2);
        m_requirement_labels.push_back(label);
        ++index;
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    layout->addWidget(plain_label(qtr("password_requirements_legend"), "HeroHint", card, /*wrap=*/true));
    return card;
}

void SetupDialog::update_requirements()
{
    const std::string password = m_password_edit->text().toStdString();
    const std::string repeated = m_repeat_edit->text().toStdString();
    const auto requirements = password_requirements(password, repeated);
    // Walks the shorter of the two lists, so if the counts differ the extra labels are left
    // unchanged rather than read past the end.
    for (std::size_t i = 0; i < requirements.size() && i < m_requirement_labels.size(); ++i) {
        const auto& requirement = requirements[i];
        QLabel* label = m_requirement_labels[i];
        const QString caption = qtr(requirement.caption_key);
        const QString state = qtr(requirement.met ? "requirement_met" : "requirement_unmet");
        // A mark a reader sees at a glance; the words say the same for a screen reader.
        label->setText((requirement.met ? QStringLiteral("\u2713  ") : QStringLiteral("\u2717  ")) + caption +
                       (requirement.required ? QStringLiteral(" *") : QString()));
        label->setAccessibleName(caption + ": " + state);
        // The "met" property feeds the style sheet. Unpolish and polish make Qt re-evaluate
        // property selectors, which it does not do when a property merely changes.
        label->setProperty("met", requirement.met);
        label->style()->unpolish(label);
        label->style()->polish(label);
    }
}

QWidget* SetupDialog::build_form_card(const QString& language_code, const QString& mail_status)
{
    auto* card = new QGroupBox(qtr("create_account"), this);
    card->setObjectName("AuthCard");
    auto* grid = new QGridLayout(card);
    grid->setContentsMargins(24, 22, 24, 22);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    // Stretching only column 1 gives the fields the spare width and keeps the captions narrow.
    grid->setColumnStretch(1, 1);
    grid->addWidget(
        plain_label(to_qstring(create_account_hint()), "HeroSubtitle", card, /*wrap=*/true), 0, 0, 1, 2);

    // Row 0 holds the hint across both columns, so the fields start at row 1.
    int row = 1;
    // Every field gets its visible label as buddy: that is what a screen reader announces.
    const auto add_row = [&](const QString& caption, const QString& label_name, QWidget* field) {
        auto* label = plain_label(caption, label_name, card);
        label->setBuddy(field);
        field->setAccessibleName(caption);
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row, 1);
        ++row;
    };

    m_email_edit = new QLineEdit(card);
    m_email_edit->setObjectName("owner_email_line_edit");
    m_email_edit->setPlaceholderText(to_qstring(EXAMPLE_OWNER_EMAIL));
    add_row(qtr("owner_email"), "owner_email_label", m_email_edit);

    // The username starts filled in as "admin"; whatever is in the field when Create is pressed is
    // what username() returns.
    m_username_edit = new QLineEdit("admin", card);
    m_username_edit->setObjectName("username_line_edit");
    add_row(qtr("username"), "username_label", m_username_edit);

    m_language_combo = new QComboBox(card);
    m_language_combo->setObjectName("language_combo_box");
    for (const auto& option : LANGUAGE_OPTIONS) {
        m_language_combo->addItem(to_qstring(option.label), to_qstring(option.code));
    }
    // An unknown language code falls back to the "en" entry. If that is missing too, findData
    // gives -1, nothing is selected, and language_code() returns DEFAULT_LANGUAGE.
    const int current = m_language_combo->findData(language_code);
    m_language_combo->setCurrentIndex(current >= 0 ? current : m_language_combo->findData("en"));
    add_row(qtr("language"), "language_label", m_language_combo);

    m_password_edit = new QLineEdit(card);
    m_password_edit->setObjectName("login_password_line_edit");
    m_password_edit->setEchoMode(QLineEdit::Password);
    add_row(qtr("login_password"), "login_password_label", m_password_edit);

    m_repeat_edit = new QLineEdit(card);
    m_repeat_edit->setObjectName("repeat_password_line_edit");
    m_repeat_edit->setEchoMode(QLineEdit::Password);
    add_row(qtr("repeat_password"), "repeat_password_label", m_repeat_edit);

    auto* codes_caption = plain_label(qtr("sign_in_codes"), "sign_in_codes_label", card);
    // Top alignment keeps the caption level with the first radio button of the taller codes
    // widget.
    grid->addWidget(codes_caption, row, 0, Qt::AlignTop);
    grid->addWidget(build_codes_row(mail_status, card), row, 1);
    ++row;

    // Either field changing re-marks every requirement label.
    connect(m_password_edit, &QLineEdit::textChanged, this, &SetupDialog::update_requirements);
    connect(m_repeat_edit, &QLineEdit::textChanged, this, &SetupDialog::update_requirements);
    return card;
}

QWidget* SetupDialog::build_button_bar()
{
    auto* bar = new QWidget(this);
    bar->setObjectName("dialog_button_bar");
    auto* buttons = new QHBoxLayout(bar);
    buttons->setContentsMargins(22, 8, 22, 12);
    m_create_button = new QPushButton(qtr("create_account"), bar);
    m_create_button->setObjectName("create_account_button");
    m_create_button->setAccessibleName(m_create_button->text());
    // As the default button, Create is pressed by Enter in any field.
    m_create_button->setDefault(true);
    m_exit_button = new QPushButton(qtr("exit"), bar);
    m_exit_button->setObjectName("exit_button");
    m_exit_button->setAccessibleName(m_exit_button->text());
    // A machine without an owner may be taking over a vault rather than starting one.
    m_restore_button = new QPushButton(qtr("restore_backup"), bar);
    m_restore_button->setObjectName("restore_backup_button");
    m_restore_button->setAccessibleName(m_restore_button->text());
    m_restore_button->setAutoDefault(false);
    // The layout order puts Restore on the left, a stretch, then Create and Exit on the right.
    buttons->addWidget(m_restore_button);
    buttons->addStretch(1);
    buttons->addWidget(m_create_button);
    buttons->addWidget(m_exit_button);

    connect(m_create_button, &QPushButton::clicked, this, &SetupDialog::create_requested);
    // Exit rejects the dialog directly; the caller gets no signal, only the rejected result.
    connect(m_exit_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_restore_button, &QPushButton::clicked, this, &SetupDialog::restore_requested);
    return bar;
}

QWidget* SetupDialog::build_codes_row(const QString& mail_status, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName("sign_in_codes_widget");
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // A secret shown here and confirmed with a code can never lock the owner out; mail can, until
    // a test proved it reaches the owner.
    m_authenticator_radio = new QRadioButton(qtr("codes_by_authenticator"), box);
    m_authenticator_radio->setObjectName("codes_by_authenticator_radio");
    m_authenticator_radio->setAccessibleName(m_authenticator_radio->text());
    // The authenticator is selected and mail is disabled from the start, so authenticator_chosen()
    // stays true until a test succeeds.
    m_authenticator_radio->setChecked(true);
    column->addWidget(m_authenticator_radio);
    m_mail_radio = new QRadioButton(qtr("codes_by_mail"), box);
    m_mail_radio->setObjectName("codes_by_mail_radio");
    m_mail_radio->setAccessibleName(m_mail_radio->text());
    m_mail_radio->setEnabled(false);
    m_mail_radio->setToolTip(qtr("codes_by_mail_needs_test"));
    // The mail choice and what makes it possible share a line.
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(m_mail_radio);
    buttons->addStretch(1);
    m_mail_settings_button = new QPushButton(qtr("mail_title"), box);
    m_mail_settings_button->setObjectName("setup_mail_settings_button");
    m_mail_settings_button->setAccessibleName(m_mail_settings_button->text());
    m_mail_settings_button->setAutoDefault(false);
    m_send_test_button = new QPushButton(qtr("send_test"), box);
    m_send_test_button->setObjectName("setup_send_test_button");
    m_send_test_button->setAccessibleName(m_send_test_button->text());
    m_send_test_button->setAutoDefault(false);
    buttons->addWidget(m_mail_settings_button);
    buttons->addWidget(m_send_test_button);
    column->addLayout(buttons);
    m_mail_status_label = plain_label(mail_status, "mail_status_label", box, /*wrap=*/true);
    m_mail_status_label->setAccessibleName(qtr("mail_title"));
    m_mail_status_label->setAccessibleDescription(mail_status);
    column->addWidget(m_mail_status_label);

    connect(m_mail_settings_button, &QPushButton::clicked, this, &SetupDialog::mail_settings_requested);
    connect(m_send_test_button, &QPushButton::clicked, this, &SetupDialog::send_test_requested);
    // The test proved one address: another one must be tested again.
    connect(m_email_edit, &QLineEdit::textEdited, this, [this] {
        if (m_mail_radio->isEnabled()) {
            set_mail_test_result(false, qtr("codes_by_mail_needs_test"));
        }
    });
    return box;
}

bool SetupDialog::authenticator_chosen() const
{
    // True whenever the mail choice is not checked, which includes every state before a successful
    // test.
    return !m_mail_radio->isChecked();
}

void SetupDialog::set_mail_test_result(bool sent, const QString& status)
{
    // A failure disables and unchecks mail and checks the authenticator again, so a failed test
    // after an earlier success falls back to the authenticator.
    m_mail_radio->setEnabled(sent);
    m_mail_radio->setChecked(sent);
    m_authenticator_radio->setChecked(!sent);
    m_mail_status_label->setText(status);
    m_mail_status_label->setAccessibleDescription(status);
}

QString SetupDialog::email() const
{
    return m_email_edit->text();
}

QString SetupDialog::username() const
{
    return m_username_edit->text();
}

QString SetupDialog::language_code() const
{
    const QString code = m_language_combo->currentData().toString();
    // An empty item data, including no selection, gives DEFAULT_LANGUAGE.
    return code.isEmpty() ? to_qstring(DEFAULT_LANGUAGE) : code;
}

QString SetupDialog::password() const
{
    return m_password_edit->text();
}

QString SetupDialog::repeated_password() const
{
    return m_repeat_edit->text();
}

void SetupDialog::clear_passwords()
{
    // Clearing triggers textChanged, so the requirement labels are re-marked for empty fields.
    m_password_edit->clear();
    m_repeat_edit->clear();
}

} // namespace desktop
