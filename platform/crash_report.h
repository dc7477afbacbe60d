#pragma once

#include <exception>
#include <string>

namespace platform {

/// Installs the last-chance handlers: an uncaught C++ exception (std::terminate)
/// and the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) write a
/// "crash" record with error_type, error and traceback to the structured log,
/// then fall through to the default handling, which ends the program.
void install_crash_reporting();

/// Writes the "crash" record for an exception that a boundary could not handle
/// but that need not end the program (the window's event dispatch uses this).
void report_unhandled_exception(std::exception_ptr error) noexcept;

/// The current thread's stack as text, one frame per line, demangled where possible.
std::string current_stack_trace();

} // namespace platform
