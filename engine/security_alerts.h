#pragma once

#include <string_view>

namespace engine {

/// Mails a security alert (a wrong password, a blocked address, a failed
/// sign-in) to the owner's stored e-mail address; does nothing when none is
/// stored. Blocks while the mail is delivered (up to the mail time limit).
/// A delivery failure is not reported: the alert never fails its caller for
/// that. A fault of the program's own set-up (a store error, an unreadable
/// ".env" file) is thrown as it comes.
void notify_security_event(std::string_view subject, std::string_view body);

} // namespace engine
