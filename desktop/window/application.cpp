#include "desktop/window/application.h"

#include "platform/crash_report.h"

#include <exception>

namespace desktop {

Application::Application(int& argc, char** argv)
    : QApplication(argc, argv)
{}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // Qt cannot unwind an exception through its event loop; recording it and carrying on
        // keeps the owner's window (and any open session) alive.
        platform::report_unhandled_exception(std::current_exception());
        return true;
    }
}

} // namespace desktop
