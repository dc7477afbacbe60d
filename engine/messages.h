#pragma once

// Texts of the engine's errors. The window recognises some of them by their
// exact wording (a wrong password by "invalid file password" in any case), so
// they are part of the interface: change none of them lightly.

#include <string_view>

namespace engine {

inline constexpr std::string_view EXTENSION_NOT_ALLOWED_MESSAGE =
    "This file extension is not allowed by admin policy";
inline constexpr std::string_view FILE_TOO_LARGE_MESSAGE =
    "This file is larger than the maximum size allowed by admin policy";
inline constexpr std::string_view ENCRYPTION_PAUSED_MESSAGE = "Encryption paused by operator";
inline constexpr std::string_view ENCRYPTION_CANCELLED_MESSAGE = "Encryption cancelled by operator";
/// The source kept changing while it was encrypted; it was left as it was.
inline constexpr std::string_view SOURCE_CHANGED_MESSAGE =
    "The file changed while it was being encrypted and was left unencrypted";

inline constexpr std::string_view INVALID_FILE_PASSWORD_MESSAGE = "Invalid file password";
/// A wrong password on a container that does not record its key-derivation
/// costs: the password may be right and the settings changed since.
inline constexpr std::string_view INVALID_FILE_PASSWORD_OR_SETTINGS_MESSAGE =
    "Invalid file password, or the key-derivation settings differ from those the file was written with";
/// Whether an error message reports a wrong file password (with or without the hint).
constexpr bool is_invalid_file_password_message(std::string_view message) noexcept
{
    return message == INVALID_FILE_PASSWORD_MESSAGE || message == INVALID_FILE_PASSWORD_OR_SETTINGS_MESSAGE;
}
/// The start of CostlyKeyDerivationError's message; the cost, time and memory follow.
inline constexpr std::string_view COSTLY_KDF_MESSAGE =
    "The file asks for key derivation far costlier than this installation uses";
inline constexpr std::string_view INTEGRITY_CHECK_FAILED_MESSAGE = "Encrypted file integrity check failed";
/// A container without header signature or sealed private metadata, opened in strict mode.
inline constexpr std::string_view UNSIGNED_IN_STRICT_MODE_MESSAGE =
    "This container is unsigned; strict zero-knowledge mode opens only signed containers";
inline constexpr std::string_view CORRUPTED_CHUNK_MESSAGE = "Corrupted encrypted chunk";
inline constexpr std::string_view UNEXPECTED_END_MESSAGE = "Unexpected end of file";
inline constexpr std::string_view TEMPORARY_FILE_MISSING_MESSAGE = "Temporary file is missing";
inline constexpr std::string_view UNSUPPORTED_OR_ENCRYPTED_MESSAGE =
    "This file is unsupported or already encrypted";
inline constexpr std::string_view PERMANENT_DECRYPT_DISABLED_MESSAGE =
    "Permanent decrypt is disabled by strict zero-knowledge mode";
inline constexpr std::string_view NO_ENCRYPTED_FILES_MESSAGE =
    "No encrypted files were found in this directory";

/// Subject and body start of the alert mailed after a wrong file password.
inline constexpr std::string_view WRONG_PASSWORD_ALERT_SUBJECT = "Tarnwick alert";
inline constexpr std::string_view WRONG_PASSWORD_ALERT_BODY = "Invalid file password attempt detected for ";

} // namespace engine
