#pragma once

#include <QDialog>
#include <QString>

#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace desktop {

/// The first-run form that creates the owner account: owner e-mail, username, language, the login
/// password twice, and how sign-in codes arrive: an authenticator app (the default) or e-mail, which
/// can be chosen only once a test mail to the owner address went out (Send Test emits
/// send_test_requested(); the window sends it and reports with set_mail_test_result()). Create
/// Account emits create_requested(); the window checks and stores, then accepts the dialog or
/// leaves it open with its fields as typed. Restore Backup emits restore_requested(), for a vault
/// carried over from another machine. Owns no application state.
class SetupDialog : public QDialog
{
    Q_OBJECT

public:
    /// `language_code` is preselected; `mail_status` is shown as plain text.
    SetupDialog(const QString& language_code, const QString& mail_status, QWidget* parent = nullptr);

    QString email() const;
    QString username() const;
    /// The chosen language code; "en" when nothing is selected.
    QString language_code() const;
    QString password() const;
    QString repeated_password() const;
    /// Empties both password fields, so no copy of the password stays in a widget.
    void clear_passwords();
    /// True when sign-in codes are to come from an authenticator app.
    bool authenticator_chosen() const;
    /// The outcome of a test mail: when `sent`, e-mail codes may be chosen (and are selected);
    /// otherwise they may not. `status` replaces the mail status line.
    void set_mail_test_result(bool sent, const QString& status);

signals:
    /// Create Account was pressed.
    void create_requested();
    /// Restore Backup was pressed.
    void restore_requested();
    /// Mail Settings was pressed.
    void mail_settings_requested();
    /// Send Test was pressed.
    void send_test_requested();

private:
    QWidget* build_hero_card();
    QWidget* build_requirements_card();
    QWidget* build_form_card(const QString& language_code, const QString& mail_status);
    /// Create Account, Exit and Restore Backup, below the scrolled page.
    QWidget* build_button_bar();
    /// Marks each password requirement met or not for the passwords as typed.
    void update_requirements();
    /// The choice of how sign-in codes arrive, with the mail buttons and status.
    QWidget* build_codes_row(const QString& mail_status, QWidget* parent);

    QLineEdit* m_email_edit = nullptr;
    QLineEdit* m_username_edit = nullptr;
    QComboBox* m_language_combo = nullptr;
    QLineEdit* m_password_edit = nullptr;
    QLineEdit* m_repeat_edit = nullptr;
    QLabel* m_mail_status_label = nullptr;
    QRadioButton* m_authenticator_radio = nullptr;
    QRadioButton* m_mail_radio = nullptr;
    QPushButton* m_mail_settings_button = nullptr;
    QPushButton* m_send_test_button = nullptr;
    QPushButton* m_create_button = nullptr;
    QPushButton* m_exit_button = nullptr;
    QPushButton* m_restore_button = nullptr;
    std::vector<QLabel*> m_requirement_labels;
};

} // namespace desktop
