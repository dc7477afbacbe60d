#pragma once

// How the engine talks to the owner in the middle of its work (only when it
// resumes interrupted jobs). The console forms are the default; a windowed
// program installs its own handler so the same prompts become dialogs.

#include "core/secure_memory.h"

#include <memory>
#include <string_view>

namespace engine {

/// One way of reaching the owner. Called on the engine's calling thread.
class OperatorPrompts
{
public:
    virtual ~OperatorPrompts() = default;
    virtual void show_info(std::string_view title, std::string_view text) = 0;
    virtual void show_error(std::string_view title, std::string_view text) = 0;
    /// The owner's answer, or empty when the owner gave none.
    virtual core::SecureBytes prompt_secret(std::string_view title, std::string_view prompt) = 0;
};

/**
 * The console: show_info prints "title: text" on standard output (green on
 * a colour terminal), show_error the same on standard error (red), and
 * prompt_secret shows the prompt and one blank on the terminal and reads a
 * line without echo; without a terminal it prompts on standard error and
 * reads a line from standard input. The title of a prompt is not shown.
 */
std::shared_ptr<OperatorPrompts> console_operator_prompts();

/// Replaces the process-wide handler; nullptr restores the console. Thread-safe.
void set_operator_prompts(std::shared_ptr<OperatorPrompts> prompts);

/**
 * Reads one line from `fd` byte by byte, straight into wiped storage: no
 * stdio buffer keeps a copy, and nothing past the line is consumed from an
 * input shared with others. The newline, and a carriage return before it,
 * are dropped; end of input or a read error ends the line.
 */
core::SecureBytes read_secret_line(int fd);

/// Process-wide forms through the installed handler.
void show_info(std::string_view title, std::string_view text);
void show_error(std::string_view title, std::string_view text);
core::SecureBytes prompt_secret(std::string_view title, std::string_view prompt);

} // namespace engine
