#include "desktop/window/main_window.h"
#include "mail/mailer.h"
#include "platform/structured_log.h"

#include <exception>

namespace desktop {

void MainWindow::sync_mail_configuration()
{
    try {
        mail::sync_resend_configuration();
    } catch (const std::exception& error) {
        // The window still opens: mail settings can be repaired from inside it, and the copy
        // is attempted again at the next start. (A sealed key with no secret store ends here.)
        platform::log_event("mail_sync_failed", {{"error", error.what()}});
    }
}

} // namespace desktop
