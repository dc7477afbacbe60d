#pragma once

// The password requirements the first-run form shows while the owner types.
#include <string_view>
#include <vector>

namespace desktop {

/// One requirement of a login password and whether the typed text meets it.
struct PasswordRequirement
{
    /// Catalogue key of its caption.
    std::string_view caption_key;
    bool met = false;
    /// True when the account cannot be created without it; the others make the password strong.
    bool required = false;
};

/// The requirements in display order: at least 6 characters (counted as Unicode code points), an
/// ASCII capital, an ASCII small letter, an ASCII digit, a punctuation character (the printable
/// ASCII ones except the grave accent and the tilde), and both fields alike. Met together, the
/// first five are the engine's strong password.
std::vector<PasswordRequirement> password_requirements(std::string_view password, std::string_view repeated);

} // namespace desktop
