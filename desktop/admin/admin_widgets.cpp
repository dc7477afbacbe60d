/*
 * Factory helpers that build the widgets shared by the owner's dialogs. Each one creates a Qt
 * widget parented to the given widget, or to the form's parent widget, and sets its object name
 * and accessible name. It returns a raw pointer that the Qt parent owns and deletes.
 */
#include "desktop/admin/admin_widgets.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace desktop::admin_widgets {

QLabel* text_label(const QString& text, const QString& name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // Plain text, so translated or stored text is never read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLineEdit* form_field(QFormLayout* form, const QString& caption, const QString& name, const QString& value)
{
    // The field and its label are parented to the form's widget. addRow also places them under the
    // layout's widget.
    auto* field = new QLineEdit(value, form->parentWidget());
    field->setObjectName(name);
    auto* label = new QLabel(caption, form->parentWidget());
    // The buddy link lets the label's shortcut move focus to the field.
    label->setBuddy(field);
    field->setAccessibleName(caption);
    form->addRow(label, field);
    return field;
}

QCheckBox* form_check(QFormLayout* form, const QString& caption, const QString& name, bool checked)
{
    auto* box = new QCheckBox(caption, form->parentWidget());
    box->setObjectName(name);
    box->setChecked(checked);
    box->setAccessibleName(caption);
    form->addRow(box);
    return box;
}

QPushButton* named_button(const QString& text, const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setAccessibleName(text);
    return button;
}

// The card uses the fixed object names HeroCard, HeroTitle and HeroSubtitle, with 18 px left and
// right margins and 16 px top and bottom.
QFrame* hero_card(const QString& title, const QString& copy, QWidget* parent)
{
    auto* hero = new QFrame(parent);
    hero->setObjectName("HeroCard");
    auto* layout = new QVBoxLayout(hero);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->addWidget(text_label(title, "HeroTitle", hero));
    layout->addWidget(text_label(copy, "HeroSubtitle", hero));
    return hero;
}

} // namespace desktop::admin_widgets
