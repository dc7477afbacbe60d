#pragma once

#include <QDialog>
#include <QString>

#include <utility>
#include <vector>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace desktop {

/// The form of a new share package: recipient, e-mail, share password, expiry and note, and a
/// selector of trusted recipients that fills the first two. Create accepts, Exit rejects. Owns no
/// application state; the caller reads the fields and clears the password when done.
class ShareDialog : public QDialog
{
    Q_OBJECT

public:
    /// `recipients` are (name, e-mail) pairs; without any the selector row is left out.
    explicit ShareDialog(const std::vector<std::pair<QString, QString>>& recipients,
                         QWidget* parent = nullptr);

    QString recipient_name() const;
    QString recipient_email() const;
    QString share_password() const;
    QString expiry_days() const;
    QString delivery_note() const;
    /// Empties the password field, so the typed password does not outlive the dialog's use.
    void clear_password();

private:
    QLineEdit* m_name_edit = nullptr;
    QLineEdit* m_email_edit = nullptr;
    QLineEdit* m_password_edit = nullptr;
    QLineEdit* m_expiry_edit = nullptr;
    QPlainTextEdit* m_note_edit = nullptr;
    QComboBox* m_trusted_combo = nullptr;
};

} // namespace desktop
