#pragma once

#include <string_view>

namespace desktop {

/// The introduction at the top of the share dialog. English in every interface language.
std::string_view share_intro_copy();

/// The opening instructions that start a share package's read-me, ending in an empty line. A
/// recipient-bound package also needs the recipient's e-mail address to open. English in every
/// interface language.
std::string_view share_opening_instructions(bool recipient_bound);

} // namespace desktop
