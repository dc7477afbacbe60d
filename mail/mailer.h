#pragma once

// Security mail: delivery through the product's mail relay or directly through
// the Resend API, the diagnostics and readiness texts the desktop shows, and
// the offline authenticator codes that replace mailed codes.
//
// Delivery problems never raise: they come back as a MailResult whose message
// is meant for the owner (see mail/messages.h). What does raise is a problem of
// the program's own set-up: a ".env" file that is not UTF-8, or a store failure
// while the API key or test recipient is written back (core::Error, store::Error).

#include "mail/http_client.h"
#include "mail/mail_settings.h"
#include "mail/messages.h"
#include "mail/offline_totp.h"

#include <string>
#include <string_view>

namespace mail {

/// Outcome of a mail operation: whether it worked and a message for the owner.
struct MailResult
{
    bool ok = false;
    std::string message;
};

/// Whether mail can be delivered now. Relay mode asks the relay (one request,
/// at most 20 seconds); direct mode checks the key, sender and test recipient.
[[nodiscard]] MailResult get_mail_diagnostics();

/// Whether sign-in verification can work: always in air-gapped mode or with
/// offline authenticator codes on, otherwise exactly when mail diagnostics pass.
[[nodiscard]] MailResult get_mail_readiness();

/// Delivers one plain-text mail through the relay or the Resend API; blocks up
/// to 20 seconds. In direct mode the diagnostics gate the send, so a missing
/// key or sender, or the shared test sender, stops it before any request.
[[nodiscard]] MailResult
send_security_email_detailed(std::string_view recipient, std::string_view subject, std::string_view body);

/// The ok flag of send_security_email_detailed.
bool send_security_email(std::string_view recipient, std::string_view subject, std::string_view body);

/// True when mail goes through the relay: a relay base URL resolves to a
/// non-empty text and this process is not the relay service itself.
bool uses_relay();

namespace detail {

/// The direct-mode diagnostics on their own (used by both diagnostics and sends).
MailResult direct_diagnostics();

} // namespace detail

} // namespace mail
