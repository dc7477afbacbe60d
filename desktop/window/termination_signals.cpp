/*
 * Turns SIGTERM, SIGHUP and SIGINT into single bytes on a non-blocking pipe. The handler only
 * writes the signal number to the write end; the program watches the read end and calls
 * read_termination_signal from its own loop. Install and remove share the two pipe ends and the
 * saved earlier actions through file-scope globals. Removal puts the earlier actions back before
 * it closes the ends, so these handlers are gone by the time the descriptors close. On Windows all
 * three calls do nothing.
 */
#include "desktop/window/termination_signals.h"

#ifndef _WIN32
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace desktop {

#ifndef _WIN32

namespace {

constexpr std::array<int, 3> SIGNALS{SIGTERM, SIGHUP, SIGINT};

// Written by the handler, so a plain int: the handler touches nothing else.
volatile sig_atomic_t g_write_end = -1;
int g_read_end = -1;
struct sigaction g_previous[SIGNALS.size()];

extern "C" void on_termination_signal(int number)
{
    // The write may set errno; restoring it keeps the interrupted code's errno as it was.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe drops the byte: one pending signal is enough to end the program.
    [[maybe_unused]] const ssize_t written = ::write(g_write_end, &byte, 1);
    errno = saved;
}

} // namespace

int install_termination_signal_pipe()
{
    // A repeated install returns the existing end without installing again, so g_previous still
    // holds the actions from before the first install.
    if (g_read_end >= 0) {
        return g_read_end;
    }
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0) {
        return -1;
    }
    for (const int fd : ends) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    g_read_end = ends[0];
    g_write_end = ends[1];
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        struct sigaction action
        {
        };
        action.sa_handler = on_termination_signal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets interrupted blocking calls resume instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGNALS[i], &action, &g_previous[i]);
    }
    return g_read_end;
}

void remove_termination_signal_pipe()
{
    if (g_read_end < 0) {
        return;
    }
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        ::sigaction(SIGNALS[i], &g_previous[i], nullptr);
    }
    ::close(g_write_end);
    ::close(g_read_end);
    g_write_end = -1;
    g_read_end = -1;
}

int read_termination_signal(int fd)
{
    unsigned char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    // On an empty non-blocking pipe the read returns -1 with EAGAIN; that, end of file and any
    // error all give 0.
    return got == 1 ? static_cast<int>(byte) : 0;
}

#else

int install_termination_signal_pipe()
{
    return -1;
}

void remove_termination_signal_pipe() {}

int read_termination_signal(int /*fd*/)
{
    return 0;
}

#endif

} // namespace desktop
