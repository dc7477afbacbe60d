/*
 * Sets accessible names on the labelled inputs and the buttons under a widget, using captions with
 * their shortcut ampersands stripped by a local helper. A label names its buddy input, and a
 * button takes its own caption or, if that is empty, its tooltip.
 */
#include "desktop/window/accessibility.h"

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

namespace desktop {

namespace {

QString spoken(const QString& caption)
{
    // "&" marks a keyboard shortcut in a caption; a screen reader should not read it out.
    QString text = caption;
    // "&&" is a literal ampersand, so it is parked as a control character while single markers are
    // removed. For example, "Save && &Exit" becomes "Save \1 Exit" and then "Save & Exit".
    text.replace("&&", QString(QChar(0x1)));
    text.remove('&');
    text.replace(QChar(0x1), '&');
    return text.simplified();
}

} // namespace

void apply_accessible_names(QWidget* root)
{
    if (root == nullptr) {
        return;
    }
    for (QLabel* label : root->findChildren<QLabel*>()) {
        QWidget* buddy = label->buddy();
        if (buddy != nullptr && !label->text().trimmed().isEmpty()) {
            buddy->setAccessibleName(spoken(label->text()));
        }
    }
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        const QString caption = spoken(button->text());
        if (!caption.isEmpty()) {
            button->setAccessibleName(caption);
        } else if (!button->toolTip().isEmpty()) {
            button->setAccessibleName(spoken(button->toolTip()));
        }
    }
}

} // namespace desktop
