#include "cli/command.h"
#include "cli/password_input.h"
#include "core/environment.h"
#include "store/secure_db.h"

#include <iostream>

namespace {

int run_account_create(cli::ArgList& args)
{
    const std::optional<std::string> username = args.option("--username");
    const std::optional<std::string> email = args.option("--email");
    const core::SecureBytes password =
        cli::read_password(args, "--password-file", "--password-stdin", "Password: ");
    if (!args.positional().empty()) {
        throw cli::UsageError("unexpected arguments (passwords are never taken as arguments)");
    }
    if (!username || core::trim(*username).empty()) {
        throw cli::UsageError("--username is required");
    }
    if (!email || core::trim(*email).empty()) {
        throw cli::UsageError("--email is required");
    }
    if (password.empty()) {
        throw cli::UsageError("the password is empty");
    }
    // The program works with one owner; a second account would never be used.
    if (store::has_users()) {
        throw core::Error("An owner account already exists: " + store::get_primary_username());
    }

    std::string code = store::create_user(*username, core::as_text(password));
    store::set_owner_email(*email);
    store::set_config("onboarding_seen", "1");
    std::cerr << "Account created. This recovery code is shown once; keep it somewhere safe:\n";
    std::cout << code << "\n";
    core::wipe(code);
    return 0;
}

const cli::CommandRegistration g_account_create{
    {"account",
     "create",
     "account create --username USER --email ADDRESS [--password-file FILE | --password-stdin]",
     "Create the owner account and print its recovery code once.",
     &run_account_create}};

} // namespace
