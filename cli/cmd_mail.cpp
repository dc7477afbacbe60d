/*
 * Registers two mail subcommands. Each prints a single ok or failed line from a MailResult and
 * exits 0 or 1. Diagnostics first states whether mail goes through a relay, and to which base
 * address, or is sent directly.
 */
#include "cli/command.h"
#include "cli/printable.h"
#include "mail/mailer.h"

#include <iostream>
#include <memory>

namespace {

// The test always sends this fixed subject and body, so only the recipient varies.
constexpr std::string_view TEST_SUBJECT = "Tarnwick test";
constexpr std::string_view TEST_BODY = "This is a test security alert from Tarnwick.";

int print_result(const mail::MailResult& result)
{
    // The message may quote a mail service's answer.
    std::cout << (result.ok ? "ok: " : "failed: ") << cli::printable(result.message) << "\n";
    // Failure maps to exit status 1, which scripts can test for, as the diagnostics example says.
    return result.ok ? 0 : 1;
}

int run_mail_diagnostics()
{
    // The mode is printed before the check, so it still shows when the check fails.
    if (mail::uses_relay()) {
        std::cout << "mode: relay " << mail::resolve_relay_base_url() << "\n";
    } else {
        std::cout << "mode: direct (Resend API)\n";
    }
    return print_result(mail::get_mail_diagnostics());
}

cli::Runner setup_mail_diagnostics(CLI::App& /*command*/)
{
    return [] { return run_mail_diagnostics(); };
}

cli::Runner setup_mail_test(CLI::App& command)
{
    auto recipient = std::make_shared<std::string>();
    // Parsing fails when no --to is given.
    command.add_option("--to", *recipient, "The address to send to")->required()->type_name("ADDRESS");
    return [recipient] {
        return print_result(mail::send_security_email_detailed(*recipient, TEST_SUBJECT, TEST_BODY));
    };
}

const cli::CommandRegistration g_mail_diagnostics{
    {"mail",
     "diagnostics",
     "Show whether security mail can be sent now",
     "  tarnwick-cli mail diagnostics    (exit status 1 when it cannot)",
     &setup_mail_diagnostics}};

const cli::CommandRegistration g_mail_test{{"mail",
                                            "test",
                                            "Send the test security alert",
                                            "  tarnwick-cli mail test --to owner@example.org",
                                            &setup_mail_test}};

} // namespace
