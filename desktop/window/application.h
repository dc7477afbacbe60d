#pragma once

#include <QApplication>

namespace desktop {

/// The Qt application of the program. An exception that escapes an event handler is handed to the
/// crash reporter as an unhandled error and the event counts as handled, so the window stays open
/// instead of the exception unwinding through Qt's event loop.
class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace desktop
