#include "desktop/desktop_app.h"

namespace desktop {

void VarudoDedezUzazod::_cleanup_stale_sensitive_temp_files()
{
    // Seam: the open-session area removes decrypted copies that an earlier run left in the
    // guarded temporary areas here.
}

} // namespace desktop
