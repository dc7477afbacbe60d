#include "desktop/desktop_app.h"

namespace desktop {

void VarudoDedezUzazod::_run_first_run_setup()
{
    // Seam: the first-run setup dialog (owner account, e-mail, language, mail settings) runs
    // here and sets m_startup_cancelled when the owner cancels it. Until it exists the window
    // opens signed out.
}

} // namespace desktop
