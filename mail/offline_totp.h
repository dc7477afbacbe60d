#pragma once

// Sign-in codes from an authenticator app (time-based one-time passwords with
// HMAC-SHA1, 30-second steps and 6 digits), and the names of the two kinds of
// code the window chooses between.

#include "core/crypto.h"
#include "core/secure_memory.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace mail {

inline constexpr std::string_view VERIFICATION_MAIL_CODE = "mail_code";
inline constexpr std::string_view VERIFICATION_OFFLINE_TOTP = "offline_totp";

/// Issuer shown by authenticator apps, and the first half of the account label.
inline constexpr std::string_view TOTP_ISSUER = "Tarnwick";
inline constexpr int TOTP_STEP_SECONDS = 30;
inline constexpr int TOTP_DIGITS = 6;
/// Random bytes in a new secret (32 base32 characters).
inline constexpr std::size_t TOTP_SECRET_BYTES = 20;

/// The stored authenticator secret, normalised (blanks removed, upper case).
/// Draws and stores a new one (20 random bytes in base32) when none is stored.
/// WARNING: the result is a secret; show it only for enrolment, never log it.
/// Throws store::Error when a new secret cannot be stored.
std::string ensure_offline_totp_secret();

/// The otpauth:// enrolment URI for the account name (trimmed; "owner" when
/// empty). Creates the secret when needed. The URI carries the secret.
std::string offline_totp_uri(std::string_view account_name);

/// A fresh secret (20 random bytes in base32), not stored: enrolment shows it
/// and stores it only once the owner has typed a code made from it.
/// WARNING: the result is a secret; show it only for enrolment, never log it.
std::string new_offline_totp_secret();
/// The otpauth:// enrolment URI of `secret` for the account name (as above).
std::string offline_totp_uri_for(std::string_view secret, std::string_view account_name);
/// True when `entered` is the code of `secret` for a step within `window`
/// steps of now. Throws core::Error when `secret` is not valid base32.
[[nodiscard]] bool offline_totp_matches(std::string_view secret, std::string_view entered, int window = 1);
/// Stores `secret` (normalised) as the authenticator secret, replacing an
/// earlier one. Throws store::Error when it cannot be stored.
void store_offline_totp_secret(std::string_view secret);

/// True when `entered` (blanks allowed anywhere) is the code of a step within
/// `window` steps of now. Anything but six ASCII digits is false without
/// further work. Creates the secret when none exists. Throws core::Error when
/// the stored secret is not valid base32.
[[nodiscard]] bool verify_offline_totp(std::string_view entered, int window = 1);
/// verify_offline_totp for a sign-in or an action: a code is good once. The
/// step it matched is remembered in the setting `offline_totp_last_step`, and
/// that step and every earlier one are refused afterwards. Throws like
/// verify_offline_totp, and store::Error when the step cannot be stored.
[[nodiscard]] bool accept_offline_totp(std::string_view entered, int window = 1);
/// The purpose of sign-in codes; accept_offline_totp without a purpose means it.
inline constexpr std::string_view OFFLINE_TOTP_SIGN_IN = "login";
/// accept_offline_totp for one purpose (a short key such as "file_access"): a step is good once
/// per purpose, so the code that signed the owner in still opens a file, but never opens a
/// second one. The step is remembered in `offline_totp_last_step` for sign-in and in
/// `offline_totp_last_step_` + purpose otherwise.
[[nodiscard]] bool accept_offline_totp(std::string_view entered, std::string_view purpose, int window = 1);

namespace detail {

/// RFC 4648 base32 in upper case without "=" fill.
std::string base32_encode(core::ByteView bytes);
/// Decodes base32 in either case; "=" fill is optional. Throws core::Error
/// for characters outside the alphabet or a length no encoding can have.
core::SecureBytes base32_decode(std::string_view text);
/// Trimmed, every blank removed, upper-cased.
std::string normalize_totp_secret(std::string_view secret);
/// The six-digit code of the step holding `unix_seconds`.
std::string totp_code(core::ByteView key, std::int64_t unix_seconds);
/// Percent-encodes everything but ASCII letters, digits and "_.-~/", byte by
/// byte of the UTF-8 text, with upper-case hex digits.
std::string percent_encode(std::string_view text);

} // namespace detail

} // namespace mail
