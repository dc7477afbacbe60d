#pragma once

#include "core/secure_memory.h"

#include <QDialog>
#include <QString>

class QPlainTextEdit;
class QPushButton;

namespace desktop {

/// The list of the owner's notes or stored secrets in clear, with "Add / Update", delete and
/// close buttons. The text is set once from wiped storage and emptied whenever the dialog closes
/// (accepted, rejected or closed by a lock), so no value outlives the dialog in a widget. Owns no
/// application state: the buttons only emit signals.
class SecretListDialog : public QDialog
{
    Q_OBJECT

public:
    /// `name` prefixes the object names of the dialog and its widgets (for tests and screen
    /// readers); `delete_caption` and `close_caption` are the translated captions.
    SecretListDialog(const QString& title,
                     const QString& name,
                     const QString& delete_caption,
                     const QString& close_caption,
                     QWidget* parent = nullptr);

    /// Shows `text` (UTF-8) in the read-only list; the temporary copy made for the widget is
    /// overwritten before it is dropped.
    void set_list_text(const core::SecureBytes& text);
    /// The list as shown (tests read it to check what the owner sees).
    QString list_text() const;

    void done(int result) override;

signals:
    void add_requested();
    void delete_requested();

private:
    void clear_list();

    QPlainTextEdit* m_list = nullptr;
    QPushButton* m_add_button = nullptr;
    QPushButton* m_delete_button = nullptr;
    QPushButton* m_close_button = nullptr;
};

} // namespace desktop
