#pragma once

#include <array>
#include <string_view>

namespace desktop {

/// The side-card text of the first-run setup's hero card, one line per point. English in every
/// interface language.
std::string_view auth_sidecard_text();

/// The four requirement badges of the first-run setup, in display order. English in every
/// interface language.
std::array<std::string_view, 4> setup_requirement_badges();

/// The hint above the first-run account form. English in every interface language.
std::string_view create_account_hint();

} // namespace desktop
