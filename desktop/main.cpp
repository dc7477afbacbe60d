#include "desktop/text/catalogue.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/application.h"
#include "desktop/window/main_window.h"
#include "desktop/window/single_instance.h"
#include "engine/cipher_policy.h"
#include "platform/app_runtime.h"
#include "store/accounts.h"
#include "store/db.h"

#include <QCoreApplication>
#include <QMessageBox>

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
        desktop::SingleInstance instance(store::get_app_dir());
        if (!instance.acquire()) {
            if (instance.hand_over(QCoreApplication::arguments().mid(1))) {
                return 0;
            }
            desktop::set_current_language(store::get_app_language());
            QMessageBox::critical(nullptr, desktop::qtr("app_title"), desktop::qtr("instance_not_answering"));
            return 1;
        }
        desktop::MainWindow window(QCoreApplication::arguments());
        if (window.startup_cancelled()) {
            return 0;
        }
        QObject::connect(&instance,
                         &desktop::SingleInstance::arguments_received,
                         &window,
                         &desktop::MainWindow::receive_hand_off);
        instance.deliver_waiting();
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
