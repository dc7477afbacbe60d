#include "engine/security_alerts.h"

#include "core/environment.h"
#include "mail/mailer.h"
#include "store/accounts.h"

namespace engine {

void notify_security_event(std::string_view subject, std::string_view body)
{
    const std::string owner_email = store::get_owner_email();
    if (core::trim(owner_email).empty()) {
        return;
    }
    // The result is deliberately dropped: whoever raised the alert is in the
    // middle of refusing something, and a mail outage must not change that.
    static_cast<void>(mail::send_security_email(owner_email, subject, body));
}

} // namespace engine
