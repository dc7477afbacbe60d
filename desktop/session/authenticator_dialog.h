#pragma once

#include <QDialog>
#include <QImage>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

namespace desktop {

/// Enrolment of an authenticator app: the QR picture, the same secret as text for apps that take it
/// typed, and a field for the first code the app shows. Confirm emits confirm_requested(); the
/// caller checks the code and either accepts the dialog or calls show_error() and leaves it open.
/// Cancel rejects. Owns no application state.
class AuthenticatorDialog : public QDialog
{
    Q_OBJECT

public:
    /// `secret` is shown grouped in blocks of four; `qr` may be null when no picture could be made.
    AuthenticatorDialog(const QString& secret, const QImage& qr, QWidget* parent = nullptr);

    /// The code as typed.
    QString code() const;
    /// Shows why the code was refused and empties the field for the next one.
    void show_error(const QString& message);

signals:
    void confirm_requested();

private:
    QLineEdit* m_code_edit = nullptr;
    QLabel* m_error_label = nullptr;
};

} // namespace desktop
