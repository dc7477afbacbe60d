#pragma once

// What the file and job commands share: who the work is done for, the
// progress line on a terminal, and Ctrl-C during an encryption.

#include "store/accounts.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <filesystem>
#include <string>

namespace cli {

/// The owner the command works for. Signed in only with the login password;
/// otherwise the account key is unusable and nothing may be bound to it.
struct EngineSession
{
    store::UserSession session;
    bool signed_in = false;

    EngineSession() = default;
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;
};

/// Declares --login-password-file FILE on `command`.
void add_login_option(CLI::App& command, std::string& login_file);

/// Signs the owner in with the first line of `login_file` when it is not
/// empty, or with a password asked on the terminal when `ask` is true;
/// otherwise works for the owner by name, not signed in. The account key is
/// kept in this process only, never placed in the secret store.
void open_engine_session(EngineSession& out, const std::string& login_file, bool ask = false);

/// Draws progress on standard error while it is a terminal and `quiet` is
/// false, naming `label`.
void show_progress_for(const std::string& label, bool quiet);

/**
 * While it lives, the first Ctrl-C asks the running encryption of `source`
 * to pause after its current chunk (the job stays resumable); a second one
 * ends the program at once, which the job also survives.
 */
class InterruptPause
{
public:
    InterruptPause();
    InterruptPause(const InterruptPause&) = delete;
    InterruptPause& operator=(const InterruptPause&) = delete;
    ~InterruptPause();

    /// Whether Ctrl-C was pressed while this lived.
    static bool requested() noexcept;
    /// The file whose job is paused on request.
    static void set_source(const std::filesystem::path& source);
};

} // namespace cli
