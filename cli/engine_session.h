#pragma once

// What the file and job commands share: who the work is done for, and the
// progress line on a terminal.

#include "cli/command.h"
#include "store/accounts.h"

#include <string>

namespace cli {

/// The owner the command works for. Signed in only with the login password;
/// otherwise the account key is unusable and nothing may be bound to it.
struct EngineSession
{
    store::UserSession session;
    bool signed_in = false;
    /// Whether this command put the account key into the secret store, which
    /// it then clears again (the desktop keeps it there only while signed in).
    bool clear_secret_on_exit = false;

    EngineSession() = default;
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;
    ~EngineSession();
};

/// Signs the owner in when `--login-password-file FILE` is given; otherwise,
/// when `required`, asks for the login password on the terminal (UsageError
/// without one); otherwise works for the owner by name, not signed in.
void open_engine_session(EngineSession& out, ArgList& args, bool required);

/// Draws progress on standard error while it is a terminal, naming `label`.
void show_progress_for(const std::string& label);

} // namespace cli
