/*
 * Checks a typed password against six requirements in display order; each one carries a catalogue
 * key, a met flag and whether it is required.
 */
#include "desktop/rules/ui_password.h"

#include <algorithm>
#include <cstddef>

namespace desktop {

namespace {

constexpr std::size_t MIN_LENGTH = 6;
constexpr std::string_view PUNCTUATION = "!\"#$%&'()*+,-./:;<=>?@[\\]^_{|}";

std::size_t code_points(std::string_view text)
{
    // Counts every byte that is not a UTF-8 continuation byte, so 'héllo1' is seven bytes but six
    // characters and meets the length.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool has_any(std::string_view text, bool (*test)(char))
{
    // Captureless lambdas convert to the plain function pointer this takes.
    return std::any_of(text.begin(), text.end(), test);
}

} // namespace

std::vector<PasswordRequirement> password_requirements(std::string_view password, std::string_view repeated)
{
    // An empty password never counts as matching, even when the repeat is also empty.
    return {
        {"requirement_length", code_points(password) >= MIN_LENGTH, true},
        {"requirement_upper", has_any(password, [](char c) { return c >= 'A' && c <= 'Z'; }), false},
        {"requirement_lower", has_any(password, [](char c) { return c >= 'a' && c <= 'z'; }), false},
        {"requirement_digit", has_any(password, [](char c) { return c >= '0' && c <= '9'; }), false},
        {"requirement_special",
         has_any(password, [](char c) { return PUNCTUATION.find(c) != std::string_view::npos; }),
         false},
        {"requirement_match", !password.empty() && password == repeated, true},
    };
}

} // namespace desktop
