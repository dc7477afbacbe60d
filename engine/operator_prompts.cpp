/*
 * Sends the engine's messages and secret prompts to one process-wide handler, or to a console
 * handler when none is installed. The free functions fetch the handler under a mutex through
 * current() and call it after the lock is released. A handler replaced mid-call stays alive
 * through the shared pointer copy. The console form writes coloured lines and reads secrets from
 * the terminal with echo off, or else from standard input.
 */
#include "engine/operator_prompts.h"

#include "core/environment.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <termios.h>
#include <unistd.h>

namespace engine {

namespace {

bool shows_colours(int fd)
{
    // Colour needs a terminal, NO_COLOR giving no value, and TERM set to something other than
    // "dumb"; an unset TERM means plain text.
    const auto term = core::env_text("TERM");
    return ::isatty(fd) != 0 && !core::env_text("NO_COLOR") && term && *term != "dumb";
}

void print_line(std::FILE* stream, std::string_view colour, std::string_view title, std::string_view text)
{
    // The line is built whole so the reset code comes before the newline and one write carries it
    // all.
    const bool colour_on = shows_colours(::fileno(stream));
    std::string line;
    if (colour_on) {
        line += colour;
    }
    line.append(title).append(": ").append(text);
    if (colour_on) {
        line += "\033[0m";
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

class ConsolePrompts final : public OperatorPrompts
{
public:
    void show_info(std::string_view title, std::string_view text) override
    {
        print_line(stdout, "\033[32m", title, text);
    }

    void show_error(std::string_view title, std::string_view text) override
    {
        print_line(stderr, "\033[31m", title, text);
    }

    core::SecureBytes prompt_secret(std::string_view /*title*/, std::string_view prompt) override
    {
        const std::string shown = std::string(prompt) + " ";
        // O_NOCTTY stops this open from making /dev/tty the controlling terminal; O_CLOEXEC keeps
        // it out of child processes.
        const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        termios saved{};
        if (tty >= 0 && ::tcgetattr(tty, &saved) == 0) {
            termios quiet = saved;
            // Echo goes off, but ECHONL still echoes the Enter so the cursor leaves the prompt
            // line.
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;
            // TCSAFLUSH drops keystrokes typed before the prompt, so they never become part of the
            // secret.
            if (::tcsetattr(tty, TCSAFLUSH, &quiet) == 0) {
                (void)!::write(tty, shown.data(), shown.size());
                core::SecureBytes answer = read_secret_line(tty);
                ::tcsetattr(tty, TCSAFLUSH, &saved);
                ::close(tty);
                return answer;
            }
        }
        if (tty >= 0) {
            ::close(tty);
        }
        // No terminal that can hide the answer: a plain prompt instead.
        std::fwrite(shown.data(), 1, shown.size(), stderr);
        std::fflush(stderr);
        return read_secret_line(STDIN_FILENO);
    }
};

std::mutex g_prompts_mutex;
std::shared_ptr<OperatorPrompts> g_prompts;

std::shared_ptr<OperatorPrompts> current()
{
    std::lock_guard lock(g_prompts_mutex);
    // With no handler installed, the shared console instance answers.
    return g_prompts ? g_prompts : console_operator_prompts();
}

} // namespace

core::SecureBytes read_secret_line(int fd)
{
    core::SecureBytes line;
    std::uint8_t byte = 0;
    while (true) {
        const ssize_t n = ::read(fd, &byte, 1);
        // A signal interrupting the read retries instead of cutting the line short.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || byte == '\n') {
            break;
        }
        line.push_back(byte);
    }
    // Handles CRLF input: "abc\r\n" yields "abc".
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::shared_ptr<OperatorPrompts> console_operator_prompts()
{
    // Built once on first use, with thread-safe initialisation; every call returns the same
    // instance.
    static const std::shared_ptr<OperatorPrompts> console = std::make_shared<ConsolePrompts>();
    return console;
}

void set_operator_prompts(std::shared_ptr<OperatorPrompts> prompts)
{
    std::lock_guard lock(g_prompts_mutex);
    g_prompts = std::move(prompts);
}

void show_info(std::string_view title, std::string_view text)
{
    current()->show_info(title, text);
}

void show_error(std::string_view title, std::string_view text)
{
    current()->show_error(title, text);
}

core::SecureBytes prompt_secret(std::string_view title, std::string_view prompt)
{
    return current()->prompt_secret(title, prompt);
}

} // namespace engine
