#pragma once

// Password rules shared by the window and the engine, and the identifiers of
// recipient-bound share packages.

#include "core/secure_memory.h"

#include <string>
#include <string_view>

namespace engine {

inline constexpr std::size_t PASSWORD_MIN_LENGTH = 6;
inline constexpr std::string_view PASSWORD_TOO_SHORT_MESSAGE = "Password must be at least 6 characters long";

/// Throws core::Error(PASSWORD_TOO_SHORT_MESSAGE) for a password of fewer
/// than 6 characters, counted as Unicode code points of its UTF-8 text.
void validate_password_minimum(std::string_view password);

/// True when the password has at least 6 characters, an ASCII capital, an
/// ASCII small letter, an ASCII digit and one of the 30 printable ASCII
/// punctuation characters other than the grave accent and the tilde. Letters
/// and digits outside ASCII count for nothing.
[[nodiscard]] bool is_strong_password(std::string_view password);

/**
 * The container password of a share package. With a recipient address
 * (trimmed, ASCII lower-cased, not empty) it is the lower-case hex SHA-256 of
 * "<package password>|<address>", so the package opens only with both;
 * without one it is the package password unchanged.
 */
core::SecureBytes derive_recipient_package_password(std::string_view package_password,
                                                    std::string_view recipient_email = {});

/// The recipient fingerprint stored with a package: lower-case hex SHA-256 of
/// the trimmed, ASCII lower-cased address (64 characters).
std::string hash_recipient_identifier(std::string_view recipient_email);

} // namespace engine
