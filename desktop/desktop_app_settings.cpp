#include "desktop/desktop_app.h"

namespace desktop {

void VarudoDedezUzazod::_sync_mail_configuration()
{
    // Seam: brings the stored mail settings in line with the environment and ".env" files
    // through the mailer once it is available.
}

} // namespace desktop
