#include "cli/engine_session.h"

#include "cli/password_input.h"
#include "engine/progress.h"

#include <cstdio>
#include <unistd.h>

namespace cli {

EngineSession::~EngineSession()
{
    if (clear_secret_on_exit) {
        static_cast<void>(store::clear_account_key(session.username));
    }
}

void open_engine_session(EngineSession& out, ArgList& args, bool required)
{
    const std::string username = store::get_primary_username();
    const std::optional<std::string> login_file = args.option("--login-password-file");
    core::SecureBytes login;
    if (login_file) {
        ArgList file_args({"--login-password-file", *login_file});
        login = read_password(file_args, "--login-password-file", "", "");
    } else if (required) {
        login = read_hidden_line("Login password: ");
    } else {
        out.session.username = username;
        return;
    }
    const bool key_was_stored = store::account_key_may_be_placed(username);
    out.session = store::authenticate_user(username, core::as_text(login));
    out.signed_in = true;
    out.clear_secret_on_exit = !key_was_stored;
}

void show_progress_for(const std::string& label)
{
    if (::isatty(STDERR_FILENO) == 0) {
        engine::set_progress_callback([](const engine::ProgressUpdate&) {});
        return;
    }
    engine::set_progress_callback([label](const engine::ProgressUpdate& update) {
        const std::string line = "\r" + label + ": " + engine::format_progress(update) + "\033[K" +
                                 (update.processed >= update.total ? "\n" : "");
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
}

} // namespace cli
