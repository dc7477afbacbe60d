#include "cli/command.h"
#include "cli/password_input.h"
#include "mail/offline_totp.h"
#include "store/accounts.h"

#include <iostream>
#include <memory>

namespace {

struct UriArgs
{
    std::string user;
    cli::PasswordSource password;
};

/// Prints the authenticator enrolment URI. The URI carries the shared secret,
/// so the owner's login password is asked first, as for any other sign-in.
int run_totp_uri(const UriArgs& args)
{
    const core::SecureBytes password =
        cli::read_password(args.password, "Login password: ", cli::Confirm::No);
    const std::string username =
        store::normalize_username(args.user.empty() ? store::get_primary_username() : args.user);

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

cli::Runner setup_totp_uri(CLI::App& command)
{
    auto args = std::make_shared<UriArgs>();
    command.add_option("--user", args->user, "The account (default: the owner)")->type_name("NAME");
    cli::add_password_options(command, args->password, "login password");
    return [args] { return run_totp_uri(*args); };
}

const cli::CommandRegistration g_totp_uri{{"totp",
                                           "uri",
                                           "Print the otpauth:// URI, after the login password",
                                           "  tarnwick-cli totp uri -f ~/.login-pw | qrencode -t ansiutf8",
                                           &setup_totp_uri}};

} // namespace
