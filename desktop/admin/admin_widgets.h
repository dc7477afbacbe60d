#pragma once

// The building blocks the owner's settings dialogs share.
#include <QString>

class QCheckBox;
class QFormLayout;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace desktop::admin_widgets {

/// A word-wrapped plain-text label named `name`.
QLabel* text_label(const QString& text, const QString& name, QWidget* parent);
/// A line edit named `name` holding `value`, added to `form` with `caption` as its buddy label.
QLineEdit* form_field(QFormLayout* form, const QString& caption, const QString& name, const QString& value);
/// A check box named `name`, added to `form` as a row of its own.
QCheckBox* form_check(QFormLayout* form, const QString& caption, const QString& name, bool checked);
/// A push button named `name` whose accessible name is its text.
QPushButton* named_button(const QString& text, const QString& name, QWidget* parent);
/// The card at the top of a dialog: a title and a line of copy.
QFrame* hero_card(const QString& title, const QString& copy, QWidget* parent);

} // namespace desktop::admin_widgets
