#include "desktop/work/background_runner.h"

#include "desktop/rules/ui_watch.h"
#include "desktop/text/qt_text.h"
#include "desktop/work/background_task.h"
#include "engine/batch_keys.h"
#include "platform/structured_log.h"

#include <QDeadlineTimer>
#include <QThread>

namespace desktop {

namespace {

// How long closing the window waits for a paused task to notice the pause; a chunk is at most
// 64 MiB, which even slow storage finishes well within this.
constexpr int WORKER_JOIN_LIMIT_MS = 15000;

} // namespace

BackgroundRunner::BackgroundRunner(std::function<quint64()> generation, QObject* parent)
    : QObject(parent)
    , m_generation(std::move(generation))
{}

BackgroundRunner::~BackgroundRunner()
{
    // The window shuts the worker down itself; this only keeps a forgotten task from aborting
    // the program, and says nothing to a window that is going away.
    blockSignals(true);
    shut_down();
}

bool BackgroundRunner::start(const QString& message,
                             std::function<void()> work,
                             std::function<void()> deliver,
                             std::function<void(const QString&)> on_error,
                             std::function<void()> on_stale)
{
    if (busy()) {
        const double now = wall_seconds();
        if (busy_notice_due(now, m_refusal_shown_at)) {
            emit refused(m_message);
            m_refusal_shown_at = now;
        }
        return false;
    }
    auto* thread = new QThread(this);
    thread->setObjectName("background_worker");
    auto* task = new BackgroundTask(std::move(work));
    task->moveToThread(thread);
    connect(thread, &QThread::started, task, &BackgroundTask::run);
    connect(task, &BackgroundTask::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, this, [this, thread] { finish(thread); });

    Task record;
    record.thread = thread;
    record.task = task;
    record.deliver = std::move(deliver);
    record.on_error = std::move(on_error);
    record.on_stale = std::move(on_stale);
    record.generation = m_generation();
    m_tasks.emplace(thread, std::move(record));
    m_message = message;
    emit busy_changed(true, message);
    thread->start();
    return true;
}

void BackgroundRunner::finish(QThread* thread)
{
    const auto it = m_tasks.find(thread);
    if (it == m_tasks.end()) {
        return;
    }
    Task record = std::move(it->second);
    m_tasks.erase(it);
    m_message.clear();
    emit busy_changed(false, {});
    const bool failed = record.task->failed();
    const QString error = record.task->error_message();
    record.task->deleteLater();
    record.thread->deleteLater();

    if (record.generation != m_generation()) {
        // The owner signed out (or in again) while the task ran: its result belongs to a
        // session that is over and must neither act nor show anything. A master the work
        // derived after the session ended is dropped with it.
        engine::forget_batch_masters();
        if (record.on_stale) {
            record.on_stale();
        }
        emit settled();
        return;
    }
    if (failed) {
        if (record.on_error) {
            record.on_error(error);
        } else {
            emit unhandled_error(error);
        }
        return;
    }
    if (record.deliver) {
        record.deliver();
    }
    emit settled();
}

void BackgroundRunner::shut_down()
{
    if (m_tasks.empty()) {
        return;
    }
    auto tasks = std::move(m_tasks);
    m_tasks.clear();
    m_message.clear();
    for (auto& [thread, record] : tasks) {
        disconnect(thread, &QThread::finished, this, nullptr);
        if (thread->wait(QDeadlineTimer(WORKER_JOIN_LIMIT_MS))) {
            delete record.task;
            delete thread;
            continue;
        }
        // Still running after the limit: let it end on its own and clean up after itself.
        // Destroying it now would abort the whole program.
        platform::log_event("warn", {{"message", "Background task still running at close"}});
        thread->setParent(nullptr);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        connect(record.task, &BackgroundTask::finished, record.task, &QObject::deleteLater);
    }
    emit busy_changed(false, {});
}

} // namespace desktop
