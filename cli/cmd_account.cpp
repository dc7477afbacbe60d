/*
 * Registers "account create". It refuses a blank user name or e-mail and refuses when any user
 * already exists. It reads the login password, confirmed when typed on a terminal, creates the
 * user and records the e-mail. It also marks onboarding as seen and prints the recovery code. The
 * setup function binds the options to a shared argument struct, which the returned runner reads
 * once parsing has filled it.
 */
#include "cli/command.h"
#include "cli/password_input.h"
#include "core/environment.h"
#include "store/secure_db.h"

#include <iostream>
#include <memory>

namespace {

struct CreateArgs
{
    std::string username;
    std::string email;
    cli::PasswordSource password;
};

int run_account_create(const CreateArgs& args)
{
    if (core::trim(args.username).empty()) {
        throw cli::UsageError("--username must not be blank");
    }
    if (core::trim(args.email).empty()) {
        throw cli::UsageError("--email must not be blank");
    }
    // The program works with one owner; a second account would never be used.
    if (store::has_users()) {
        throw core::Error("An owner account already exists: " + store::get_primary_username());
    }
    const core::SecureBytes password =
        cli::read_password(args.password, "Login password: ", cli::Confirm::OnTerminal);
    // An empty password is refused only after reading, since it may come from a file or stdin.
    if (password.empty()) {
        throw cli::UsageError("the password is empty");
    }

    std::string code = store::create_user(args.username, core::as_text(password));
    store::set_owner_email(args.email);
    store::set_config("onboarding_seen", "1");
    std::cerr << "Account created. This recovery code is shown once; keep it somewhere safe:\n";
    // The code alone goes to stdout, so a script can capture it apart from the notice on stderr;
    // the string is wiped after printing.
    std::cout << code << "\n";
    core::wipe(code);
    return 0;
}

cli::Runner setup_account_create(CLI::App& command)
{
    // Shared so the parsed values outlive this function and the runner sees what the parser wrote.
    auto args = std::make_shared<CreateArgs>();
    command.add_option("--username", args->username, "The owner's user name")->required()->type_name("USER");
    command.add_option("--email", args->email, "The owner's e-mail address")
        ->required()
        ->type_name("ADDRESS");
    cli::add_password_options(command, args->password, "login password");
    return [args] { return run_account_create(*args); };
}

const cli::CommandRegistration g_account_create{
    {"account",
     "create",
     "Create the owner account; print its recovery code",
     "  tarnwick-cli account create --username owner --email owner@example.org",
     &setup_account_create}};

} // namespace
