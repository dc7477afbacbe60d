#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>

namespace desktop {

/**
 * One piece of long work for the window's worker thread. Moved to the worker before it starts;
 * `run` calls the function there (which keeps its own result), keeps its failure, hands itself back to the
 * thread that made it (so that thread can release it) and emits `finished`. A failure counts as
 * a failure even when its message is empty. The function must not touch widgets.
 */
class BackgroundTask : public QObject
{
    Q_OBJECT

public:
    using Work = std::function<void()>;

    explicit BackgroundTask(Work work);

    /// Runs the work on the current thread; emits `finished` whatever happened.
    void run();

    bool failed() const { return m_failed; }
    const QString& error_message() const { return m_error_message; }

signals:
    void finished();

private:
    Work m_work;
    QThread* m_home = nullptr;
    QString m_error_message;
    bool m_failed = false;
};

} // namespace desktop
