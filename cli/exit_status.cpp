#include "cli/exit_status.h"

#include "core/container_format.h"
#include "engine/cipher_policy.h"
#include "engine/messages.h"
#include "engine/password_rules.h"

#include <array>
#include <filesystem>
#include <system_error>

namespace cli {

namespace {

// The store keeps these texts to itself; they are part of its interface all the same.
constexpr std::string_view INVALID_LOGIN_PASSWORD = "Invalid login password";

constexpr std::array<std::string_view, 3> WRONG_PASSWORD = {engine::INVALID_FILE_PASSWORD_MESSAGE,
                                                            engine::INVALID_FILE_PASSWORD_OR_SETTINGS_MESSAGE,
                                                            INVALID_LOGIN_PASSWORD};
constexpr std::array<std::string_view, 6> INTEGRITY = {
    engine::INTEGRITY_CHECK_FAILED_MESSAGE,
    engine::CORRUPTED_CHUNK_MESSAGE,
    engine::UNEXPECTED_END_MESSAGE,
    core::HEADER_TRUNCATED_MESSAGE,
    core::HEADER_TOO_LARGE_MESSAGE,
    core::FRAME_TOO_LARGE_MESSAGE,
};
constexpr std::array<std::string_view, 4> REFUSED = {
    engine::EXTENSION_NOT_ALLOWED_MESSAGE,
    engine::FILE_TOO_LARGE_MESSAGE,
    engine::PERMANENT_DECRYPT_DISABLED_MESSAGE,
    engine::PASSWORD_TOO_SHORT_MESSAGE,
};
// A header that cannot be read: the parser names the member and the problem.
constexpr std::array<std::string_view, 4> INTEGRITY_PREFIXES = {
    core::HEADER_DAMAGED_MESSAGE,
    "Encrypted header is not valid JSON",
    "Encrypted header lacks ",
    "Container member ",
};
// The engine's file layer reports an operating-system failure as
// "<verb> <file>: <reason>".
constexpr std::array<std::string_view, 6> INPUT_OUTPUT_PREFIXES = {
    "Cannot open ",
    "Cannot read ",
    "Cannot write ",
    "Cannot seek in ",
    "Cannot shorten ",
    "Cannot replace ",
};

template <std::size_t N> bool contains(const std::array<std::string_view, N>& texts, std::string_view message)
{
    for (std::string_view text : texts) {
        if (message == text) {
            return true;
        }
    }
    return false;
}

} // namespace

ExitStatus exit_status_for_message(std::string_view message) noexcept
{
    if (contains(WRONG_PASSWORD, message)) {
        return ExitStatus::WrongPassword;
    }
    if (contains(INTEGRITY, message)) {
        return ExitStatus::Integrity;
    }
    for (std::string_view prefix : INTEGRITY_PREFIXES) {
        if (message.substr(0, prefix.size()) == prefix) {
            return ExitStatus::Integrity;
        }
    }
    if (contains(REFUSED, message)) {
        return ExitStatus::Refused;
    }
    for (std::string_view prefix : INPUT_OUTPUT_PREFIXES) {
        if (message.substr(0, prefix.size()) == prefix) {
            return ExitStatus::InputOutput;
        }
    }
    return ExitStatus::Failure;
}

ExitStatus exit_status_for(const std::exception& error) noexcept
{
    if (const auto* known = dynamic_cast<const StatusError*>(&error)) {
        return known->status();
    }
    // A tag that does not verify where no password was asked for can only be
    // altered data; where one was, the engine has already said "Invalid file password".
    if (dynamic_cast<const core::AuthenticationError*>(&error) != nullptr) {
        const std::string_view message = error.what();
        return engine::is_invalid_file_password_message(message) ? ExitStatus::WrongPassword
                                                                 : ExitStatus::Integrity;
    }
    // Refused before any work until the owner allows the cost.
    if (dynamic_cast<const engine::CostlyKeyDerivationError*>(&error) != nullptr) {
        return ExitStatus::Refused;
    }
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) != nullptr) {
        return ExitStatus::InputOutput;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return system->code().category() == std::generic_category() ||
                       system->code().category() == std::system_category()
                   ? ExitStatus::InputOutput
                   : ExitStatus::Failure;
    }
    return exit_status_for_message(error.what());
}

} // namespace cli
