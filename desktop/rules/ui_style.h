#pragma once

#include <string_view>

namespace desktop {

/// The one style sheet of the main window. Set on the window, it reaches every widget and dialog
/// parented to it. Widgets opt into the named rules through their object names ("HeroCard",
/// "StatCard", "AuthCard", "StatValue", "StatusLabel", "NoticeLabel", ...), and the notice bar
/// switches colours through its `level` property ("info" or "critical").
std::string_view main_window_style_sheet();

} // namespace desktop
