#include "desktop/work/background_task.h"

#include <exception>
#include <utility>

namespace desktop {

BackgroundTask::BackgroundTask(Work work)
    : m_work(std::move(work))
    , m_home(QThread::currentThread())
{}

void BackgroundTask::run()
{
    try {
        m_work();
    } catch (const std::exception& error) {
        m_failed = true;
        m_error_message = QString::fromUtf8(error.what());
    } catch (...) {
        // No exception may leave the worker: it would end the program. An unknown failure is
        // still a failure, with no message to show.
        m_failed = true;
    }
    // Only the owning thread may push an object elsewhere; give it back before the worker
    // ends, so the window's thread can delete it from its own event loop.
    moveToThread(m_home);
    emit finished();
}

} // namespace desktop
