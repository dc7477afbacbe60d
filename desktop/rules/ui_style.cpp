/*
 * Holds the single Qt style sheet for the main window and its dialogs and hands it out as a view.
 * Rules pick widgets by type, by object name after "#", and by dynamic property in square
 * brackets: met on password requirements, mark on health marks and level on notice labels. Qt
 * applies property selectors when a widget is polished, so a changed property shows its new
 * colours only after that widget's style is repolished. desktop--DropListWidget is how Qt's sheet
 * syntax names the namespaced class desktop::DropListWidget, writing "::" as "--".
 */
#include "desktop/rules/ui_style.h"

namespace desktop {

namespace {

// Later rules win over earlier ones of equal specificity, so the general surface rules come first
// and the per-name refinements after them. Plain labels are transparent so that text sits on the
// card or page behind it instead of on a patch of the page colour; named labels paint their own.
// No font family is named: the system's font serves every language the catalogue has. Disabled
// entries keep a text contrast of at least 3:1, and the focused button shows a ring.
constexpr std::string_view STYLE_SHEET = R"css(
QWidget {
    background: #f6f1e8;
    color: #1a1a1a;
    font-size: 14px;
}
QLabel {
    background: transparent;
}
QMainWindow, QDialog {
    background: qradialgradient(cx: 0.15, cy: 0.08, radius: 1.2, fx: 0.15, fy: 0.08,
                                stop: 0 #fbf7f1, stop: 0.42 #f6f1e8, stop: 1 #efe4d3);
}
QFrame#HeroCard, QFrame#StatCard, QGroupBox, QTabWidget::pane, QListWidget, QPlainTextEdit, QLineEdit {
    background: rgba(255, 252, 247, 0.96);
    border: 1px solid #d8cfbe;
    border-radius: 18px;
}
QGroupBox {
    font-weight: 700;
    margin-top: 10px;
    padding-top: 16px;
    padding-bottom: 8px;
}
QGroupBox::title {
    subcontrol-origin: margin;
    subcontrol-position: top left;
    left: 16px;
    padding: 0 6px;
    color: #6a4f2f;
}
QGroupBox#AuthCard {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #fffaf2, stop: 1 #f5ecdf);
    border: 1px solid #d5c6b1;
}
QLabel#AuthSideCard {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #214350, stop: 1 #1d5c63);
    color: white;
    border-radius: 18px;
    padding: 10px 12px;
    font-weight: 700;
    font-size: 12px;
    min-width: 0px;
    min-height: 0px;
    max-width: 180px;
}
QLabel#HeroTitle {
    font-size: 34px;
    font-weight: 800;
    color: #3a2714;
}
QLabel#HeroSubtitle {
    color: #6a5a46;
    font-size: 16px;
}
QLabel#HeroHint {
    color: #7a6a55;
    max-width: 320px;
}
QGroupBox#AuthCard QLabel#HeroHint {
    color: #6a5a46;
}
QLabel#AccentBadge {
    background: #c96d32;
    color: white;
    border-radius: 16px;
    padding: 8px 12px;
    font-weight: 700;
}
QLabel#SoftBadge {
    background: #eadfcd;
    color: #5d4630;
    border-radius: 16px;
    padding: 8px 12px;
    font-weight: 700;
}
QLabel#StatValue {
    font-size: 26px;
    font-weight: 800;
    color: #3a2714;
}
QLabel#StatLabel {
    color: #8a7860;
    font-size: 12px;
}
QLabel#PasswordRequirement {
    color: #8b2f22;
    font-weight: 600;
}
QLabel#PasswordRequirement[met="true"] {
    color: #245437;
}
QLabel#HealthMark {
    border-radius: 9px;
    padding: 2px 8px;
    font-weight: 800;
    color: white;
    background: #2f6f45;
}
QLabel#HealthMark[mark="warn"] {
    background: #bd5f2e;
}
QLabel#HealthMark[mark="fail"] {
    background: #9a3d2e;
}
QLabel#StatusLabel {
    background: #213547;
    color: white;
    border-radius: 12px;
    padding: 10px 14px;
    font-weight: 700;
}
QLabel#NoticeLabel {
    border-radius: 12px;
    padding: 10px 14px;
    font-weight: 700;
    border: 1px solid #d8cfbe;
}
QLabel#NoticeLabel[level="info"] {
    background: #eef7ee;
    color: #245437;
    border: 1px solid #bad5bf;
}
QLabel#NoticeLabel[level="critical"] {
    background: #fff1ee;
    color: #8b2f22;
    border: 1px solid #e5b5ad;
}
QLabel#notice_level_label {
    border-radius: 12px;
    padding: 10px 14px;
    font-weight: 800;
    color: white;
}
QLabel#notice_level_label[level="info"] {
    background: #245437;
}
QLabel#notice_level_label[level="critical"] {
    background: #8b2f22;
}
QFrame#StatCard {
    min-height: 98px;
}
QPushButton {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 #1d5c63, stop: 1 #236c73);
    color: white;
    border: none;
    border-radius: 14px;
    padding: 13px 18px;
    font-weight: 700;
    min-height: 46px;
}
QPushButton:hover {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 #174d53, stop: 1 #1d5c63);
}
QPushButton:pressed {
    background: #0d3539;
}
QPushButton:disabled {
    background: #d5dcde;
    color: #4f5b5e;
}
QPushButton:focus {
    border: 3px solid #f0b27a;
    padding: 10px 15px;
}
QLineEdit, QListWidget, QPlainTextEdit {
    padding: 12px;
    selection-background-color: #c96d32;
}
QLineEdit:focus, QListWidget:focus, QPlainTextEdit:focus {
    border: 1px solid #b25f2d;
}
QLineEdit#AuthInput {
    min-height: 48px;
    font-size: 15px;
    border: 1px solid #ccb99e;
    background: #fffefb;
}
QLineEdit#AuthInput:focus {
    border: 1px solid #b25f2d;
}
QListWidget, QPlainTextEdit {
    min-height: 210px;
}
QListWidget {
    padding: 6px;
}
desktop--DropListWidget {
    min-height: 320px;
}
QProgressBar {
    min-height: 14px;
    background: #efe4d2;
    border-radius: 8px;
    border: 1px solid #dccfbf;
    text-align: center;
}
QProgressBar::chunk {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 #c96d32, stop: 1 #1d5c63);
    border-radius: 8px;
}
QTabBar::tab {
    background: #eadfcd;
    padding: 10px 10px;
    border-top-left-radius: 10px;
    border-top-right-radius: 10px;
    margin-right: 4px;
}
QTabBar::tab:selected {
    background: #fffdf8;
    font-weight: 700;
}
QMenuBar {
    background: transparent;
    border-bottom: 1px solid #d8cfbe;
    padding: 2px 6px;
}
QMenuBar::item {
    background: transparent;
    padding: 8px 12px;
    border-radius: 8px;
}
QMenuBar::item:selected {
    background: #eadfcd;
}
QMenu {
    background: #fffdf8;
    color: #1a1a1a;
    border: 1px solid #d8cfbe;
}
QMenu::item:selected {
    background: #eadfcd;
}
QMenu::item:disabled {
    color: #6b6b6b;
}
)css";

} // namespace

// The focused button gives up 3 pixels of padding on each side to make room for its 3-pixel ring:
// 13 and 18 become 10 and 15, so gaining focus does not resize the button. The descendant rule for
// HeroHint inside AuthCard is more specific than the plain HeroHint rule, so its colour wins
// there. QGroupBox takes its border from the shared surface rule and its weight and spacing from
// the rule that follows.
std::string_view main_window_style_sheet()
{
    // The sheet lives in static storage for the whole run, so the returned view never dangles.
    return STYLE_SHEET;
}

} // namespace desktop
