/*
 * Checks passwords against the length and character-class rules, and derives a share package's
 * container password and recipient fingerprint from the same trimmed, lower-cased address, so an
 * address typed with other case or surrounding spaces gives the same results.
 */
#include "engine/password_rules.h"

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/environment.h"
#include "core/errors.h"

#include <algorithm>

namespace engine {

namespace {

// For "é" (two bytes, the second with top bits 10) the count is 1; invalid UTF-8 is counted the
// same way, one per byte that is not a continuation byte.
std::size_t count_code_points(std::string_view text)
{
    // Every UTF-8 sequence has exactly one byte that is not a continuation byte.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

bool is_special(unsigned char c)
{
    // The ranges stop short of 96 and 126, so the grave accent and tilde are not special; space
    // (32) and DEL (127) fall outside as well.
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 95) || (c >= 123 && c <= 125);
}

std::string clean_address(std::string_view email)
{
    return core::to_lower_ascii(core::trim(email));
}

} // namespace

void validate_password_minimum(std::string_view password)
{
    if (count_code_points(password) < PASSWORD_MIN_LENGTH) {
        throw core::Error(std::string(PASSWORD_TOO_SHORT_MESSAGE));
    }
}

bool is_strong_password(std::string_view password)
{
    bool upper = false;
    bool lower = false;
    bool digit = false;
    bool special = false;
    // Classes are tested byte by byte, so the bytes of a multi-byte character (all 128 or above)
    // never set a flag, though the character still counts towards the length.
    for (const char ch : password) {
        const auto c = static_cast<unsigned char>(ch);
        upper = upper || (c >= 'A' && c <= 'Z');
        lower = lower || (c >= 'a' && c <= 'z');
        digit = digit || (c >= '0' && c <= '9');
        special = special || is_special(c);
    }
    return count_code_points(password) >= PASSWORD_MIN_LENGTH && upper && lower && digit && special;
}

core::SecureBytes derive_recipient_package_password(std::string_view package_password,
                                                    std::string_view recipient_email)
{
    const std::string address = clean_address(recipient_email);
    // An address that is blank after trimming takes the no-recipient path, so the result is the
    // package password itself.
    if (address.empty()) {
        return core::secure_from(package_password);
    }
    core::SecureBytes joined = core::secure_from(package_password);
    joined.push_back('|');
    joined.insert(joined.end(), address.begin(), address.end());
    core::Bytes digest = core::sha256(core::view(joined));
    std::string hex = core::to_hex(digest);
    core::SecureBytes out = core::secure_from(hex);
    // The raw digest and the hex text are cleansed before returning, so the password-derived value
    // is left only in the returned secure buffer.
    core::detail::cleanse(digest.data(), digest.size());
    core::wipe(hex);
    return out;
}

std::string hash_recipient_identifier(std::string_view recipient_email)
{
    return core::to_hex(core::sha256(core::as_bytes(clean_address(recipient_email))));
}

} // namespace engine
