/*
 * Builds a modal picker of the interface languages from LANGUAGE_OPTIONS, each item showing its
 * label and carrying its code as item data; Save only accepts the dialog, and the caller reads
 * selected_code() afterwards.
 */
#include "desktop/admin/language_dialog.h"

#include "desktop/text/catalogue.h"

#include <QComboBox>
#include <QFormLayout>
#include <QPushButton>

namespace desktop {

namespace {

QString qt_text(std::string_view text)
{
    // A string_view need not end in a terminator, so its length is passed explicitly and the bytes
    // are read as UTF-8.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

LanguageDialog::LanguageDialog(const QString& current_code, QWidget* parent)
    : QDialog(parent)
{
    setObjectName("language_dialog");
    setWindowTitle(qt_text(tr_text("language")));
    setModal(true);

    auto* form = new QFormLayout(this);
    m_language_combo = new QComboBox(this);
    m_language_combo->setObjectName("language_combo_box");
    for (const auto& option : LANGUAGE_OPTIONS) {
        m_language_combo->addItem(qt_text(option.label), qt_text(option.code));
    }
    // findData gives -1 for a code not in the list, so an unknown or empty code falls back to the
    // first option.
    const int current = m_language_combo->findData(current_code);
    m_language_combo->setCurrentIndex(current >= 0 ? current : 0);
    form->addRow(qt_text(tr_text("language")), m_language_combo);

    m_save_button = new QPushButton(qt_text(tr_text("save")), this);
    m_save_button->setObjectName("save_button");
    form->addRow(m_save_button);
    connect(m_save_button, &QPushButton::clicked, this, &QDialog::accept);
}

QString LanguageDialog::selected_code() const
{
    const QString code = m_language_combo->currentData().toString();
    // An empty list or an item without a code yields DEFAULT_LANGUAGE instead of an empty string.
    return code.isEmpty() ? qt_text(DEFAULT_LANGUAGE) : code;
}

} // namespace desktop
