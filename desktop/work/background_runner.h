#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

class QThread;

namespace desktop {

class BackgroundTask;

/**
 * The window's one background worker. Work runs on a thread of its own, at most one task at a
 * time; its result comes back to the window thread typed, to `on_done`, or its failure to
 * `on_error`. A task started under one session whose result arrives under another delivers
 * nothing: `on_stale` runs instead (the session generation is read through the function given at
 * construction). Window thread only; the work itself must not touch widgets.
 */
class BackgroundRunner : public QObject
{
    Q_OBJECT

public:
    /// `generation` returns the current session generation.
    BackgroundRunner(std::function<quint64()> generation, QObject* parent);
    ~BackgroundRunner() override;

    /**
     * Starts `work` on the worker with `message` as the busy message. False, and the request
     * dropped, while another task runs (`refused` then repeats the running task's message at most
     * once per 1.2 s). Afterwards, on the window thread: `on_done` with the result of `work` (no
     * argument when it returns nothing), or `on_error` with the failure message (when there is
     * no `on_error`, `unhandled_error` is emitted); neither when the session changed meanwhile,
     * `on_stale` then.
     */
    template <typename Work, typename Done>
    bool run(const QString& message,
             Work work,
             Done on_done,
             std::function<void(const QString&)> on_error = {},
             std::function<void()> on_stale = {})
    {
        using Result = std::invoke_result_t<Work&>;
        if constexpr (std::is_void_v<Result>) {
            return start(
                message, std::move(work), std::move(on_done), std::move(on_error), std::move(on_stale));
        } else {
            auto result = std::make_shared<std::optional<Result>>();
            return start(
                message,
                [result, work = std::move(work)]() mutable { result->emplace(work()); },
                [result, on_done = std::move(on_done)]() mutable { on_done(std::move(**result)); },
                std::move(on_error),
                std::move(on_stale));
        }
    }

    /// True while a task runs.
    bool busy() const { return !m_tasks.empty(); }
    /// The running task's message; empty when none runs.
    const QString& message() const { return m_message; }
    /// Waits (bounded) for the running task before the window goes; a task still running after
    /// the limit is left to end on its own and release itself. Nothing is delivered.
    void shut_down();

signals:
    /// A task started (`active`, with its message) or ended.
    void busy_changed(bool active, const QString& message);
    /// A request was refused while a task ran; carries the running task's message.
    void refused(const QString& running_message);
    /// A task failed and had no error callback.
    void unhandled_error(const QString& message);
    /// A task's result was delivered or dropped as stale (not after a failure): queued work may go on.
    void settled();

private:
    struct Task
    {
        QThread* thread = nullptr;
        BackgroundTask* task = nullptr;
        std::function<void()> deliver;
        std::function<void(const QString&)> on_error;
        std::function<void()> on_stale;
        /// The session generation the task was started under.
        quint64 generation = 0;
    };

    bool start(const QString& message,
               std::function<void()> work,
               std::function<void()> deliver,
               std::function<void(const QString&)> on_error,
               std::function<void()> on_stale);
    /// Removes a finished task and delivers its outcome.
    void finish(QThread* thread);

    std::function<quint64()> m_generation;
    std::map<QThread*, Task> m_tasks;
    QString m_message;
    double m_refusal_shown_at = 0;
};

} // namespace desktop
