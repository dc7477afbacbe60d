#include "cli/command.h"
#include "cli/password_input.h"
#include "core/qr_code.h"
#include "core/secure_memory.h"
#include "mail/offline_totp.h"
#include "store/accounts.h"

#include <iostream>
#include <memory>

namespace {

struct UriArgs
{
    std::string user;
    cli::PasswordSource password;
    bool qr = false;
};

/// Prints the authenticator enrolment URI. The URI carries the shared secret,
/// so the owner's login password is asked first, as for any other sign-in.
int run_totp_uri(const UriArgs& args)
{
    const core::SecureBytes password =
        cli::read_password(args.password, "Login password: ", cli::Confirm::No);
    const std::string username =
        store::normalize_username(args.user.empty() ? store::get_primary_username() : args.user);

    // A command that only looks something up keeps the account key to itself.
    const store::UserSession session =
        store::authenticate_user(username, core::as_text(password), store::KeyPlacement::ProcessOnly);
    std::string uri = mail::offline_totp_uri(session.username);
    if (args.qr) {
        // The code for a phone's camera, then the URI for an app that takes it typed or pasted.
        std::cout << core::render_qr_half_blocks(core::encode_qr(uri));
    }
    std::cout << uri << "\n";
    core::wipe(uri);
    return 0;
}

cli::Runner setup_totp_uri(CLI::App& command)
{
    auto args = std::make_shared<UriArgs>();
    command.add_option("--user", args->user, "The account (default: the owner)")->type_name("NAME");
    cli::add_password_options(command, args->password, "login password");
    command.add_flag("--qr", args->qr, "Also draw the URI as a QR code with Unicode blocks");
    return [args] { return run_totp_uri(*args); };
}

const cli::CommandRegistration g_totp_uri{{"totp",
                                           "uri",
                                           "Print the otpauth:// URI, after the login password",
                                           "  tarnwick-cli totp uri --qr -f ~/.login-pw",
                                           &setup_totp_uri}};

} // namespace
