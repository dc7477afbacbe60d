#pragma once

// Termination signals (SIGTERM as at log-out, SIGHUP when the terminal goes, SIGINT) turned into
// bytes on a pipe, so that the window's event loop, not the signal handler, ends the program: a
// handler may do almost nothing safely, and plain copies must be relocked and wiped first.

namespace desktop {

/// Installs handlers for SIGTERM, SIGHUP and SIGINT that only write the signal's number as one
/// byte into a pipe, and returns the pipe's read end (non-blocking, closed on exec); -1 where the
/// pipe cannot be made or the system has no such signals. A second call returns the same end.
int install_termination_signal_pipe();

/// Puts back the handlers that were there before and closes the pipe.
void remove_termination_signal_pipe();

/// The number of one signal waiting in the pipe `fd`, or 0 when none is waiting.
int read_termination_signal(int fd);

} // namespace desktop
