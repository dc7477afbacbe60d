#include "cli/command.h"
#include "cli/password_input.h"
#include "mail/offline_totp.h"
#include "store/accounts.h"

#include <iostream>

namespace {

/// Prints the authenticator enrolment URI. The URI carries the shared secret,
/// so the owner's login password is asked first, as for any other sign-in.
int run_totp_uri(cli::ArgList& args)
{
    const auto user = args.option("--user");
    const core::SecureBytes password =
        cli::read_password(args, "--password-file", "--password-stdin", "Login password: ");
    if (!args.positional().empty()) {
        throw cli::UsageError("totp uri takes no positional arguments");
    }
    const std::string username = store::normalize_username(user ? *user : store::get_primary_username());

    // Signing in leaves the account key in the secret store for the desktop's
    // session; a command that only looks something up must not leave it behind.
    const bool key_was_stored = store::account_key_may_be_placed(username);
    const store::UserSession session = store::authenticate_user(username, core::as_text(password));
    if (!key_was_stored) {
        static_cast<void>(store::clear_account_key(session.username));
    }
    std::cout << mail::offline_totp_uri(session.username) << "\n";
    return 0;
}

const cli::CommandRegistration g_totp_uri{
    {"totp",
     "uri",
     "totp uri [--user NAME] [--password-file FILE | --password-stdin]",
     "After the login password, print the otpauth:// URI that enrols an authenticator app.",
     &run_totp_uri}};

} // namespace
