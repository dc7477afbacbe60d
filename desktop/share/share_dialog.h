#pragma once

#include <QDialog>
#include <QString>

#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace desktop {

/// The form of a new share package: recipient, e-mail, share password, expiry, note and the folder
/// to save in, and a selector of trusted recipients that fills the first two. Create checks the
/// form first: a fault is shown in the dialog, which stays open with everything typed; only a
/// sound form is accepted. Exit rejects. Owns no application state; the caller reads the fields
/// and clears the password when done.
class ShareDialog : public QDialog
{
    Q_OBJECT

public:
    /// `recipients` are (name, e-mail) pairs; without any the selector row is left out.
    /// `default_folder` prefills the folder to save in.
    ShareDialog(const std::vector<std::pair<QString, QString>>& recipients,
                const QString& default_folder,
                QWidget* parent = nullptr);

    QString recipient_name() const;
    QString recipient_email() const;
    QString share_password() const;
    QString expiry_days() const;
    QString delivery_note() const;
    QString save_folder() const;
    /// Empties the password field, so the typed password does not outlive the dialog's use.
    void clear_password();

    /// Accepts only a sound form; otherwise shows the fault and moves the focus to its field.
    void accept() override;

private:
    void choose_folder();

    QLineEdit* m_name_edit = nullptr;
    QLineEdit* m_email_edit = nullptr;
    QLineEdit* m_password_edit = nullptr;
    QLineEdit* m_expiry_edit = nullptr;
    QPlainTextEdit* m_note_edit = nullptr;
    QComboBox* m_trusted_combo = nullptr;
    QLineEdit* m_folder_edit = nullptr;
    QLabel* m_error_label = nullptr;
};

} // namespace desktop
