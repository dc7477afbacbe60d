#pragma once

#include "core/secure_memory.h"
#include "desktop/rules/ui_notes.h"

#include <QDialog>
#include <QString>

#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace desktop {

/// The list of the owner's notes or stored secrets, each value masked until the owner reveals
/// it, with Reveal, Copy, "Add / Update", delete and close buttons. Values are kept in wiped
/// storage and dropped whenever the dialog closes (accepted, rejected or closed by a lock), so
/// none outlives the dialog. Owns no application state: add and delete only emit signals.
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

    /// The records to list, newest first; `empty_text` is shown when there are none.
    void set_entries(std::vector<SecretListEntry> entries, const QString& empty_text);
    /// The list as shown: per record its heading line and, on the next line, its value as shown
    /// (masked unless revealed), records separated by an empty line.
    QString list_text() const;
    /// Shows or masks the value of the record in `row`.
    void set_revealed(int row, bool revealed);

    void done(int result) override;

signals:
    void add_requested();
    void delete_requested();

private:
    void clear_list();
    void show_row(int row);
    void update_buttons();
    void toggle_current();
    void copy_current();

    std::vector<SecretListEntry> m_entries;
    std::vector<bool> m_revealed;
    QListWidget* m_list = nullptr;
    QLabel* m_copied_label = nullptr;
    QPushButton* m_reveal_button = nullptr;
    QPushButton* m_copy_button = nullptr;
    QPushButton* m_add_button = nullptr;
    QPushButton* m_delete_button = nullptr;
    QPushButton* m_close_button = nullptr;
};

} // namespace desktop
