#include "cli/command.h"
#include "mail/mailer.h"

#include <iostream>

namespace {

constexpr std::string_view TEST_SUBJECT = "Tarnwick test";
constexpr std::string_view TEST_BODY = "This is a test security alert from Tarnwick.";

int print_result(const mail::MailResult& result)
{
    std::cout << (result.ok ? "ok: " : "failed: ") << result.message << "\n";
    return result.ok ? 0 : 1;
}

int run_mail_diagnostics(cli::ArgList& args)
{
    if (!args.positional().empty()) {
        throw cli::UsageError("mail diagnostics takes no arguments");
    }
    if (mail::uses_relay()) {
        std::cout << "mode: relay " << mail::resolve_relay_base_url() << "\n";
    } else {
        std::cout << "mode: direct (Resend API)\n";
    }
    return print_result(mail::get_mail_diagnostics());
}

int run_mail_test(cli::ArgList& args)
{
    const auto recipient = args.option("--to");
    if (!args.positional().empty()) {
        throw cli::UsageError("mail test takes no positional arguments");
    }
    if (!recipient) {
        throw cli::UsageError("--to ADDRESS is required");
    }
    return print_result(mail::send_security_email_detailed(*recipient, TEST_SUBJECT, TEST_BODY));
}

const cli::CommandRegistration g_mail_diagnostics{
    {"mail",
     "diagnostics",
     "mail diagnostics",
     "Show whether security mail can be delivered now (exit status 1 when it cannot).",
     &run_mail_diagnostics}};

const cli::CommandRegistration g_mail_test{{"mail",
                                            "test",
                                            "mail test --to ADDRESS",
                                            "Send the test security alert to ADDRESS and print the outcome.",
                                            &run_mail_test}};

} // namespace
