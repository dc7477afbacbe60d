#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QPushButton;

namespace desktop {

/// The language choice: one drop-down list of the interface languages and a save button that
/// accepts the dialog. Owns no application state; the caller stores and applies the choice.
class LanguageDialog : public QDialog
{
    Q_OBJECT

public:
    /// Preselects `current_code`, or the first language when it is not one of them.
    explicit LanguageDialog(const QString& current_code, QWidget* parent = nullptr);

    /// The chosen language code; "en" when nothing is selected.
    QString selected_code() const;

private:
    QComboBox* m_language_combo = nullptr;
    QPushButton* m_save_button = nullptr;
};

} // namespace desktop
