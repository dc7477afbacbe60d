/*
 * Installs last-chance crash logging: a std::terminate handler and handlers for the fatal signals
 * each write one "crash" record through log_event and then let the process end. Both paths share
 * g_fatal_reported, so only the first fatal event of a process is recorded.
 * report_unhandled_exception writes the same record for a caught exception without touching that
 * flag. All three paths get their traceback from current_stack_trace. The terminate path chains to
 * the handler it replaced. The signal path restores the default action and raises the signal
 * again.
 */
#include "platform/crash_report.h"

#include "platform/structured_log.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <memory>
#include <typeinfo>
#include <vector>

namespace platform {
namespace {

std::terminate_handler g_previous_terminate = nullptr;
// std::abort at the end of on_terminate raises SIGABRT; this flag is already set by then, so the
// signal handler skips a second record for the same crash.
std::atomic<bool> g_fatal_reported{false};
// Makes later calls to install_crash_reporting return early, so g_previous_terminate is never
// overwritten with on_terminate itself, which would make the chain call itself.
std::atomic<bool> g_installed{false};

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::string demangle(const char* name)
{
    int status = 0;
    // The buffer comes from malloc, hence std::free. A non-zero status or a null result falls back
    // to the raw name.
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                    &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// backtrace_symbols gives "binary(mangled+0x12) [0xaddr]"; show the readable name.
std::string demangle_frame(const char* frame)
{
    std::string text(frame);
    const auto open = text.find('(');
    const auto plus = text.find('+', open == std::string::npos ? 0 : open);
    // A line with no parenthesis, no plus, or nothing between them ("app(+0x12)" for a frame
    // without a symbol) is kept as it is. For "app(_ZN3foo3barEv+0x12) [0x40]" the result is
    // "app(foo::bar()+0x12) [0x40]".
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) {
        return text;
    }
    const std::string mangled = text.substr(open + 1, plus - open - 1);
    return text.substr(0, open + 1) + demangle(mangled.c_str()) + text.substr(plus);
}

void write_crash(const std::string& type, const std::string& message, const std::string& trace) noexcept
{
    log_event("crash", {{"error_type", type}, {"error", message}, {"traceback", trace}});
}

void describe_exception(std::exception_ptr error, std::string& type, std::string& message)
{
    // Rethrowing is how the dynamic type is reached. A thrown int lands in the catch-all, and the
    // ABI query names it "int".
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        type = demangle(typeid(e).name());
        message = e.what();
    } catch (...) {
        const std::type_info* info = abi::__cxa_current_exception_type();
        type = info != nullptr ? demangle(info->name()) : "unknown";
        message = "non-standard exception";
    }
}

[[noreturn]] void on_terminate()
{
    if (!g_fatal_reported.exchange(true)) {
        std::string type = "std::terminate";
        std::string message = "terminate called without an active exception";
        if (auto error = std::current_exception()) {
            describe_exception(error, type, message);
        }
        write_crash(type, message, current_stack_trace());
    }
    // The replaced handler normally ends the process itself; abort covers one that returns.
    if (g_previous_terminate != nullptr) {
        g_previous_terminate();
    }
    std::abort();
}

void on_fatal_signal(int sig)
{
    // Best effort: formatting allocates, which a signal handler should avoid,
    // but a record of the crash is worth the risk on a path that ends anyway.
    if (!g_fatal_reported.exchange(true)) {
        const char* name = sig == SIGSEGV   ? "SIGSEGV"
                           : sig == SIGBUS  ? "SIGBUS"
                           : sig == SIGFPE  ? "SIGFPE"
                           : sig == SIGILL  ? "SIGILL"
                           : sig == SIGABRT ? "SIGABRT"
                                            : "signal";
        write_crash(name,
                    std::string("Fatal signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")",
                    current_stack_trace());
    }
    // Raising the signal again under the default action ends the process the way the signal would
    // have ended it without this handler.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

std::string current_stack_trace()
{
    void* frames[64];
    // At most 64 frames, counting this function and any handler frames above the fault.
    const int count = ::backtrace(frames, 64);
    // All the strings come back in one malloc'd block, so a single free releases them. If the call
    // fails, every frame prints as "?".
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
    std::string out = "Traceback (most recent call first):\n";
    for (int i = 0; i < count; ++i) {
        out.append("  ");
        out.append(symbols ? demangle_frame(symbols.get()[i]) : std::string("?"));
        out.push_back('\n');
    }
    return out;
}

void report_unhandled_exception(std::exception_ptr error) noexcept
{
    try {
        std::string type = "unknown";
        std::string message;
        if (error) {
            describe_exception(error, type, message);
        }
        write_crash(type, message, current_stack_trace());
    } catch (...) {
        // Reporting must never become a second failure.
    }
}

void install_crash_reporting()
{
    if (g_installed.exchange(true)) {
        return;
    }
    // Logging is set up before any handler can fire, so an early crash has a log to write to.
    setup_structured_logging();
    // The replaced handler is kept so on_terminate can chain to it.
    g_previous_terminate = std::set_terminate(on_terminate);
    // A stack overflow is reported too: the handler runs on a stack of its
    // own, not on the one that just ran out. Kept for the life of the process.
    static std::vector<char> alternate(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    stack_t stack{};
    stack.ss_sp = alternate.data();
    stack.ss_size = alternate.size();
    (void)::sigaltstack(&stack, nullptr);
    struct sigaction action
    {
    };
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK runs the handler on the alternate stack. SA_RESETHAND restores the default action
    // on entry, so a fault inside the handler ends the process instead of re-entering it.
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (const int sig : FATAL_SIGNALS) {
        ::sigaction(sig, &action, nullptr);
    }
}

} // namespace platform
