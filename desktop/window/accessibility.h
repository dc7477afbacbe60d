#pragma once

class QWidget;

namespace desktop {

/// Gives every input under `root` the accessible name of the visible label that is its buddy, and
/// every button the name of its caption (or, for a button without text, its tooltip). Screen
/// readers announce these names, and tests drive the window by them. Call again after texts
/// change, such as after a language switch.
void apply_accessible_names(QWidget* root);

} // namespace desktop
