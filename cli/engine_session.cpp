/*
 * Signs the owner in for a command, draws the progress line, and turns the first Ctrl-C into a
 * pause of the running job. InterruptPause's constructor opens a pipe, starts a watcher thread and
 * installs the SIGINT handler. The handler only sets g_interrupted and writes 'i' to the pipe; the
 * watcher then marks the running job of the path given to set_source as paused in the store. The
 * destructor restores the old handler, sends 's' to stop the watcher and joins it. All of this
 * lives in file-scope globals shared by every instance.
 */
#include "cli/engine_session.h"

#include "cli/password_input.h"
#include "cli/progress_text.h"
#include "cli/secret_input.h"
#include "engine/progress.h"
#include "store/catalogue.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace cli {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
// The pipe's read and write ends, -1 while no InterruptPause holds them; the destructor tests the
// write end to know whether anything was set up.
int g_wake[2] = {-1, -1};
std::mutex g_source_mutex;
std::filesystem::path g_source;
std::thread g_watcher;
struct sigaction g_previous_int;

// Only write(2), which may be called from a signal handler, is used here; both results are ignored
// because nothing can be done about a failed write at this point.
extern "C" void pause_on_interrupt(int)
{
    g_interrupted = 1;
    constexpr char NOTE[] =
        "\ntarnwick-cli: pausing after the current chunk (Ctrl-C again to stop at once)\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, NOTE, sizeof NOTE - 1);
    const char wake = 'i';
    [[maybe_unused]] const ssize_t woken = ::write(g_wake[1], &wake, 1);
}

// The job row is the engine's only pause channel, and the engine reads it
// after every chunk. The store cannot be used from a signal handler, so a
// thread woken by the handler writes the row.
void pause_running_job()
{
    std::lock_guard lock(g_source_mutex);
    if (g_source.empty()) {
        return;
    }
    std::error_code ec;
    const std::string source = std::filesystem::canonical(g_source, ec).string();
    // The path is made canonical before comparing it with each job's source_path; on error ec is
    // set and an empty path comes back instead of an exception.
    for (const store::Job& job : store::list_incomplete_jobs()) {
        if (job.source_path == source && job.status == store::JOB_RUNNING) {
            store::set_job_status(job.id, store::JOB_PAUSED);
        }
    }
}

void watch_for_interrupt()
{
    char wake = 0;
    while (true) {
        const ssize_t n = ::read(g_wake[0], &wake, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An 's' from the destructor, end of file or a read error ends the thread; an interrupted
        // read was retried above.
        if (n <= 0 || wake != 'i') {
            return;
        }
        // An exception escaping a thread's function would call std::terminate, so a store failure
        // is only reported.
        try {
            pause_running_job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tarnwick-cli: cannot pause the job: %s\n", e.what());
        }
    }
}

} // namespace

void add_login_option(CLI::App& command, std::string& login_file)
{
    command.add_option("--login-password-file", login_file, "Sign in with the login password in FILE")
        ->type_name("FILE");
}

void open_engine_session(EngineSession& out, const std::string& login_file, bool ask)
{
    const std::string username = store::get_primary_username();
    core::SecureBytes login;
    if (!login_file.empty()) {
        login = read_secret_file(login_file);
    } else if (ask) {
        login = read_hidden_line("Login password: ");
    } else {
        // Without a password only the name is filled in and signed_in stays false.
        out.session.username = username;
        return;
    }
    // The key stays in this process: no exit, not even a kill, can leave it
    // in the secret store, and a signed-in window's key there is left alone.
    out.session = store::authenticate_user(username, core::as_text(login), store::KeyPlacement::ProcessOnly);
    out.signed_in = true;
}

void show_progress_for(const std::string& label, bool quiet)
{
    // Whether to draw is fixed when the callback is installed; with draw false the callback is
    // still installed and simply returns.
    const bool draw = !quiet && ::isatty(STDERR_FILENO) != 0;
    engine::set_progress_callback([label, draw](const engine::ProgressUpdate& update) {
        if (!draw) {
            return;
        }
        // "\r" returns to the start of the line and "\033[K" clears what a longer earlier line
        // left behind; once processed reaches total the line is closed with a newline.
        const std::string line = "\r" + label + ": " + format_progress_line(update) + "\033[K" +
                                 (update.processed >= update.total ? "\n" : "");
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
}

InterruptPause::InterruptPause()
{
    g_interrupted = 0;
    // On failure neither watcher nor handler is installed, Ctrl-C keeps its previous behaviour,
    // and the destructor does nothing.
    if (::pipe2(g_wake, O_CLOEXEC) != 0) {
        g_wake[0] = g_wake[1] = -1;
        return;
    }
    g_watcher = std::thread(watch_for_interrupt);
    struct sigaction action = {};
    action.sa_handler = pause_on_interrupt;
    sigemptyset(&action.sa_mask);
    // The second Ctrl-C meets the default action and ends the program.
    action.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &action, &g_previous_int);
}

InterruptPause::~InterruptPause()
{
    if (g_wake[1] < 0) {
        return;
    }
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    // Any byte other than 'i' makes the watcher return; the handler was restored first, so no
    // later Ctrl-C writes to the pipe after it is closed.
    const char stop = 's';
    [[maybe_unused]] const ssize_t written = ::write(g_wake[1], &stop, 1);
    g_watcher.join();
    ::close(g_wake[0]);
    ::close(g_wake[1]);
    g_wake[0] = g_wake[1] = -1;
    std::lock_guard lock(g_source_mutex);
    g_source.clear();
}

bool InterruptPause::requested() noexcept
{
    return g_interrupted != 0;
}

void InterruptPause::set_source(const std::filesystem::path& source)
{
    std::lock_guard lock(g_source_mutex);
    g_source = source;
}

} // namespace cli
