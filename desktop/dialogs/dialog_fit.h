#pragma once

class QDialog;

namespace desktop {

/// Object names of what fit_dialog_to_screen() builds, so that tests and styles can find them.
inline constexpr const char* DIALOG_SCROLL_AREA_NAME = "dialog_scroll_area";
inline constexpr const char* DIALOG_BUTTON_BAR_NAME = "dialog_button_bar";

/// Makes a built dialog usable on a small or scaled screen: its content goes into a vertical
/// scroll area and its closing row of buttons (the last row of the dialog's layout made only of
/// buttons) stays below it, always visible. The dialog opens as large as its content needs, never
/// larger than the screen. A dialog that already keeps its buttons outside a scroll area marks
/// itself with the property "fits_screen" and is only sized. Safe to call again.
void fit_dialog_to_screen(QDialog& dialog);

} // namespace desktop
