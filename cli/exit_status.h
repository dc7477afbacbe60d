#pragma once

// What the program's exit status tells a script, and how an error becomes one.

#include "core/errors.h"

#include <exception>
#include <string_view>

namespace cli {

/// The documented exit statuses; scripts branch on them, so they never change.
enum class ExitStatus : int {
    Ok = 0,
    Failure = 1,
    Usage = 2,
    WrongPassword = 3,
    Integrity = 4,
    InputOutput = 5,
    Refused = 6,
    /// 128 + SIGINT, as shells report a program stopped by Ctrl-C.
    Interrupted = 130,
};

constexpr int code(ExitStatus status) noexcept
{
    return static_cast<int>(status);
}

/// A failure that knows its exit status (a missing input, a refused output).
class StatusError : public core::Error
{
public:
    StatusError(ExitStatus status, const std::string& message)
        : core::Error(message)
        , m_status(status)
    {}
    ExitStatus status() const noexcept { return m_status; }

private:
    ExitStatus m_status;
};

/// Bad command-line use; reported with a pointer to the command's help.
class UsageError : public StatusError
{
public:
    explicit UsageError(const std::string& message)
        : StatusError(ExitStatus::Usage, message)
    {}
};

/// The status for an error an engine, store or command raised. The engine's
/// kinds of failure are told apart by their exception type and, where one
/// type carries several, by their fixed message texts.
ExitStatus exit_status_for(const std::exception& error) noexcept;

/// As above for a bare message text (the engine's prompts report only text).
ExitStatus exit_status_for_message(std::string_view message) noexcept;

} // namespace cli
