#include "desktop/application.h"
#include "desktop/desktop_app.h"
#include "engine/cipher_policy.h"
#include "platform/app_runtime.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    platform::install_crash_reporting();
    // Qt's own dialogs everywhere: they follow the window's style sheet and the test seams.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    desktop::Application app(argc, argv);
    try {
        platform::setup_structured_logging();
        // A key-derivation setting that is not a number would write files that never open again.
        engine::initialize_engine();
        desktop::VarudoDedezUzazod window(QCoreApplication::arguments());
        if (window.startup_cancelled()) {
            return 0;
        }
        // SIGTERM (as at log-out), SIGHUP and SIGINT end the program the orderly way.
        window.watch_termination_signals();
        window.show();
        return QCoreApplication::exec();
    } catch (const std::exception& error) {
        // Only construction can get here (event handlers are guarded by the application), and
        // without a store there is nothing to show.
        std::fprintf(stderr, "tarnwick: %s\n", error.what());
        return 1;
    }
}
