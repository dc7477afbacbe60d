#include "desktop/desktop_app.h"
#include "desktop/qt_text.h"

namespace desktop {

void VarudoDedezUzazod::_create_background_timers()
{
    // Seam: background work adds the inactivity check (every 30 s), the jobs refresh (every
    // 1.2 s), the coalescing progress timer and the two open-session timers here.
}

void VarudoDedezUzazod::_connect_worker_signals()
{
    // Seam: background work connects the engine's progress reports and the folder watcher's
    // paths, both queued to this thread, and registers the engine's progress callback here.
}

void VarudoDedezUzazod::_setup_tray_icon()
{
    // Seam: background mode creates the tray icon and its menu here when a system tray exists.
}

void VarudoDedezUzazod::start_watcher()
{
    // Seam: background work starts the folder watcher on the vault folder here.
}

void VarudoDedezUzazod::stop_watcher()
{
    // Seam: background work stops the folder watcher here.
}

void VarudoDedezUzazod::touch_activity()
{
    m_last_activity = wall_seconds();
}

} // namespace desktop
