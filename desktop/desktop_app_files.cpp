#include "desktop/desktop_app.h"
#include "desktop/qt_text.h"

#include <exception>

namespace desktop {

void VarudoDedezUzazod::handle_dropped_files(const QStringList& paths)
{
    touch_activity();
    try {
        require_session();
        // Seam: the import area starts the background import of `paths` here.
        static_cast<void>(paths);
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        _show_dialog("critical", qtr("drag_drop"), message, "drag-drop:" + message);
    }
}

void VarudoDedezUzazod::_run_startup_action()
{
    // Seam: the import area handles a remembered "encrypt" request and the open-session area an
    // "open" request; each takes the request out of m_startup_request when it runs.
    if (m_startup_request && m_startup_request->action == "open") {
        _handle_startup_file_open();
    }
}

} // namespace desktop
