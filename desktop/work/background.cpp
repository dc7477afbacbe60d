/*
 * Runs the window's background side: the timers for inactivity locking, job refresh and coalesced
 * progress; the engine's process-wide progress callback, routed through a shared relay; the folder
 * watcher, whose arrivals are queued, filtered and encrypted one at a time on the background
 * runner; and the tray icon with background mode. A watcher arrival goes through
 * handle_watched_path and the queued watched_path_requested signal into queue_watched_path. That
 * drops the program's own writes and engine working files, then calls drain_watched_path_queue.
 * The drain starts at most one encryption and runs again when the runner settles or that job ends.
 * Each job brackets its write with begin_write and end_write on the shared ignore set, so the
 * engine's rename does not queue the same file again.
 */
#include "core/cipher_suite.h"
#include "core/environment.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "desktop/work/background_task.h"
#include "desktop/work/folder_watcher.h"
#include "engine/encryption.h"
#include "platform/structured_log.h"
#include "store/catalogue.h"
#include "store/settings.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <utility>

namespace desktop {

namespace fs = std::filesystem;

/// Hands engine progress from any thread to the window while the window exists. The engine's
/// callback is process-wide and may outlive the window; it reaches the window only through here.
struct ProgressRelay
{
    // Held both while the callback emits and while the window clears the pointer, so an emit
    // cannot run against a window being destroyed.
    std::mutex mutex;
    MainWindow* window = nullptr;
};

namespace {

constexpr int JOBS_REFRESH_MS = 1200;
constexpr int PROGRESS_COALESCE_MS = 120;
// Passed to end_write as the hold in seconds, so late watcher events for a file the program just
// wrote are still dropped for a while.
constexpr double OWN_WRITE_HOLD_SECONDS = 8.0;
constexpr int TRAY_MESSAGE_MS = 4000;
constexpr int WATCHER_STOP_WAIT_MS = 1000;
constexpr double WATCH_SETTLE_SECONDS = 2.0;
// A vault password field shorter than this counts as no password for watched files, and the owner
// is asked for one.
constexpr std::size_t MIN_WATCH_PASSWORD_LENGTH = 6;

// What a watched-file job needs from the window, read on the window thread when it starts.
struct WatchedFileSnapshot
{
    fs::path path;
    // Filled field by field with a cloned account key, so the job holds its own copy of the key
    // rather than the window's session.
    store::UserSession session;
    core::SecureBytes password;
    std::string algorithm;
    std::string watermark;
    fs::path vault_root;
    // Shared by every job of one burst so that a single key derivation serves them all; empty when
    // new_kdf_batch threw.
    std::optional<engine::KdfBatch> batch;
};

} // namespace

void MainWindow::create_background_timers()
{
    m_timeout_timer = new QTimer(this);
    m_timeout_timer->setObjectName("timeout_timer");
    // The check interval follows the timeout and is set again whenever the auto-lock dialog saves
    // a new timeout.
    m_timeout_timer->setInterval(inactivity_check_interval_ms(m_session_timeout_seconds));
    connect(m_timeout_timer, &QTimer::timeout, this, &MainWindow::check_session_timeout);
    m_timeout_timer->start();

    m_jobs_timer = new QTimer(this);
    m_jobs_timer->setObjectName("jobs_timer");
    m_jobs_timer->setInterval(JOBS_REFRESH_MS);
    connect(m_jobs_timer, &QTimer::timeout, this, &MainWindow::refresh_jobs_progress);
    m_jobs_timer->start();

    m_progress_ui_timer = new QTimer(this);
    m_progress_ui_timer->setObjectName("progress_ui_timer");
    m_progress_ui_timer->setSingleShot(true);
    m_progress_ui_timer->setInterval(PROGRESS_COALESCE_MS);
    // A progress tick only moves the bar: the jobs flag needs the database, which the jobs
    // timer reads at its own pace, so a busy store never stalls the window once per tick.
    connect(m_progress_ui_timer, &QTimer::timeout, this, &MainWindow::refresh_progress_display);

    // The open-session timers are connected by the preview and external-open operations.
    m_external_open_timer = new QTimer(this);
    m_external_open_timer->setObjectName("external_open_timer");
    m_external_open_timer->setSingleShot(true);
    m_preview_session_timer = new QTimer(this);
    m_preview_session_timer->setObjectName("preview_session_timer");
    m_preview_session_timer->setSingleShot(true);
}

void MainWindow::connect_worker_signals()
{
    connect(m_runner, &BackgroundRunner::busy_changed, this, &MainWindow::set_busy);
    connect(m_runner, &BackgroundRunner::refused, this, [this](const QString& running) {
        set_status(running.isEmpty() ? qtr("app_title") : running);
    });
    connect(m_runner, &BackgroundRunner::unhandled_error, this, [this](const QString& error) {
        show_notice_once("critical", qtr("app_title"), error, "bg-error:" + error);
    });
    connect(m_runner, &BackgroundRunner::settled, this, &MainWindow::drain_watched_path_queue);
    // Registering the type lets the update be copied into a queued signal when it is emitted from
    // a worker thread.
    qRegisterMetaType<engine::ProgressUpdate>("engine::ProgressUpdate");
    // AutoConnection calls the handler directly on the window thread and queues it when emitted
    // from any other thread.
    connect(this,
            &MainWindow::progress_update_requested,
            this,
            &MainWindow::handle_progress_update,
            Qt::AutoConnection);
    // Always queued, even from the window thread, so queue_watched_path runs later from the event
    // loop and never inside the emitting call.
    connect(this,
            &MainWindow::watched_path_requested,
            this,
            &MainWindow::queue_watched_path,
            Qt::QueuedConnection);
    // The engine callback keeps its own shared reference to the relay, so the relay outlives the
    // window and release_progress_relay only has to clear the pointer.
    m_progress_relay = std::make_shared<ProgressRelay>();
    m_progress_relay->window = this;
    engine::set_progress_callback([relay = m_progress_relay](const engine::ProgressUpdate& update) {
        const std::lock_guard lock(relay->mutex);
        if (relay->window != nullptr) {
            // Queued to the window thread when emitted from the worker.
            emit relay->window->progress_update_requested(update);
        }
    });
}

void MainWindow::release_progress_relay()
{
    // The engine's callback outlives this window (a later window or the CLI may still encrypt in
    // this process); it must find no window rather than a destroyed one.
    if (m_progress_relay) {
        const std::lock_guard lock(m_progress_relay->mutex);
        m_progress_relay->window = nullptr;
    }
}

void MainWindow::handle_progress_update(const engine::ProgressUpdate& update)
{
    // Only the latest update is kept, and an empty action shows as Working.
    m_progress_state = QVariantMap{
        {"action", to_qstring(update.action.empty() ? std::string("Working") : update.action)},
        {"processed", QVariant::fromValue<qulonglong>(update.processed)},
        {"total", QVariant::fromValue<qulonglong>(update.total)},
        {"percent", QVariant::fromValue<qulonglong>(update.percent)},
        {"speed", update.speed},
        {"eta_seconds", QVariant::fromValue<qulonglong>(update.eta_seconds)},
    };
    // The single-shot timer is started only when it is idle, so a flood of updates redraws at most
    // once per 120 ms and always shows the newest state.
    if (!m_progress_ui_timer->isActive()) {
        m_progress_ui_timer->start();
    }
}

void MainWindow::refresh_progress_display()
{
    // A progress tick changes only the progress line; the jobs themselves are read on the timer.
    refresh_jobs_view(/*read_store=*/false);
}

void MainWindow::refresh_jobs_progress()
{
    refresh_jobs_view(/*read_store=*/true);
}

void MainWindow::set_busy(bool active, const QString& message)
{
    if (!active) {
        // The task may have started, finished or left jobs: a dashboard kept from while it ran
        // would go on counting them until the list next changes.
        m_dashboard_cache_report.reset();
    }
    if (active && !message.isEmpty()) {
        set_status(message);
    }
    if (active) {
        setCursor(Qt::WaitCursor);
    } else {
        unsetCursor();
    }
    setAcceptDrops(!active);
    if (m_file_list != nullptr) {
        m_file_list->setAcceptDrops(!active);
    }
    // Skipped until the action buttons have been built.
    if (!m_action_buttons.empty()) {
        refresh_action_states();
    }
}

void MainWindow::shutdown_background_work()
{
    // With an idle runner there is nothing to pause and nothing to shut down.
    if (!m_runner->busy()) {
        return;
    }
    // The running encryption reads its job row after every chunk: a pause there ends it at the
    // next chunk boundary, resumable later, instead of leaving it cut off mid-write.
    if (m_session) {
        try {
            for (const store::Job& job : store::list_incomplete_jobs(m_session->username)) {
                if (job.status == store::JOB_RUNNING) {
                    store::set_job_status(job.id, store::JOB_PAUSED);
                }
            }
        } catch (const std::exception& error) {
            // A failure to pause is only logged; the runner is shut down either way.
            platform::log_event("warn", {{"message", std::string("Pausing jobs failed: ") + error.what()}});
        }
    }
    m_runner->shut_down();
}

void MainWindow::handle_watched_path(const QString& path)
{
    emit watched_path_requested(path);
}

void MainWindow::begin_own_write(const fs::path& path)
{
    // Normalised the same way queue_watched_path normalises arrivals, so entries in the ignore set
    // match the paths the watcher reports.
    m_ignore_watch_paths->begin_write(path.lexically_normal().string());
}

void MainWindow::end_own_write(const fs::path& path)
{
    m_ignore_watch_paths->end_write(path.lexically_normal().string(), wall_seconds(), OWN_WRITE_HOLD_SECONDS);
}

void MainWindow::queue_watched_path(const QString& path_text)
{
    const double now = wall_seconds();
    const fs::path raw = fs::path(to_std(path_text)).lexically_normal();
    // The first check is on the path as it was reported.
    if (m_ignore_watch_paths->should_drop(raw.string(), now)) {
        return;
    }
    if (is_engine_working_file(raw.string())) {
        return;
    }
    fs::path resolved;
    {
        const UnlockScope scope = unlocked_directory(active_container_folders());
        std::error_code ec;
        // weakly_canonical resolves links and dot segments in the part of the path that exists; on
        // error the normalised raw path is kept.
        resolved = fs::weakly_canonical(raw, ec);
        if (ec) {
            resolved = raw;
        }
    }
    // Checked again under the resolved name, since an own write recorded under one spelling of the
    // path may arrive under another.
    if (resolved != raw && m_ignore_watch_paths->should_drop(resolved.string(), now)) {
        return;
    }
    const QString text = to_qstring(resolved.string());
    // A path already waiting is not added twice, so a file reported several times during a burst
    // is encrypted once.
    if (std::find(m_pending_watched_paths.begin(), m_pending_watched_paths.end(), text) ==
        m_pending_watched_paths.end()) {
        m_pending_watched_paths.push_back(text);
    }
    drain_watched_path_queue();
}

void MainWindow::drain_watched_path_queue()
{
    if (m_pending_watched_paths.empty()) {
        // The burst is over: the next arrival starts a key-derivation batch of its own.
        m_watch_batch.reset();
        return;
    }
    // One job at a time: the runner's settled signal and the job's own callbacks drain the queue
    // again.
    if (has_background_task()) {
        return;
    }
    // Arrivals wait for a signed-in owner and a vault password; a sign-in or the password typed
    // into its field drains the queue again. The owner is asked for the password once, not per file.
    if (!m_session) {
        return;
    }
    if (core::as_text(vault_password_field()).size() < MIN_WATCH_PASSWORD_LENGTH) {
        if (m_watch_password_asked) {
            return;
        }
        m_watch_password_asked = true;
        const QString reason = to_qstring(tr_format(
            "watch_password_reason", {{"count", static_cast<long long>(m_pending_watched_paths.size())}}));
        if (!ensure_vault_password_usable(reason)) {
            set_status(
                to_qstring(tr_format("watch_waiting_for_password",
                                     {{"count", static_cast<long long>(m_pending_watched_paths.size())}})));
            return;
        }
        // Both may have changed while the password was being asked for, so they are checked again
        // before a job starts.
        if (has_background_task() || m_pending_watched_paths.empty()) {
            return;
        }
    }
    // The oldest path goes first; if the runner will not start its job, it goes back to the front.
    const QString path_text = m_pending_watched_paths.front();
    m_pending_watched_paths.erase(m_pending_watched_paths.begin());
    const fs::path path(to_std(path_text));
    bool is_file = false;
    {
        const UnlockScope scope = unlocked_directory(active_container_folders());
        std::error_code ec;
        is_file = fs::is_regular_file(path, ec);
    }
    // A path that is gone or is not a regular file is dropped. The next one is tried from the
    // event loop rather than by recursion.
    if (!is_file) {
        QTimer::singleShot(0, this, &MainWindow::drain_watched_path_queue);
        return;
    }

    std::shared_ptr<WatchedFileSnapshot> snapshot;
    if (m_session) {
        snapshot = std::make_shared<WatchedFileSnapshot>();
        snapshot->path = path;
        snapshot->session.user_id = m_session->user_id;
        snapshot->session.username = m_session->username;
        snapshot->session.account_key = m_session->account_key.clone();
        snapshot->password = vault_password_field();
        snapshot->algorithm = to_std(m_algorithm_edit->text());
        snapshot->watermark = to_std(m_watermark_edit->text());
        // active_container_folders lists the container root first and the vault root last, so
        // back() is the vault root.
        snapshot->vault_root = active_container_folders().back();
        // One password derivation for every file of a burst of arrivals.
        if (!m_watch_batch) {
            try {
                m_watch_batch = engine::new_kdf_batch();
            } catch (const std::exception&) {
                // Costs beyond the ceilings: the encryption itself reports them.
            }
        }
        snapshot->batch = m_watch_batch;
    }
    const std::vector<fs::path> folders = active_container_folders();
    // The job captures only the shared ignore set, the snapshot and a copy of the folder list,
    // never the window, so it reads no window state while running.
    auto work = [ignore = m_ignore_watch_paths, snapshot, folders] {
        if (!snapshot) {
            return false;
        }
        const UnlockScope scope(folders);
        // The engine replaces the file by renaming over it; that arrival is our own.
        const std::string own_write = snapshot->path.lexically_normal().string();
        ignore->begin_write(own_write);
        const bool encrypted = encrypt_existing_vault_file(snapshot->path,
                                                           snapshot->session,
                                                           core::as_text(snapshot->password),
                                                           snapshot->algorithm,
                                                           snapshot->watermark,
                                                           snapshot->vault_root,
                                                           snapshot->batch);
        // The hold starts when the encryption returns, whether it succeeded or not.
        ignore->end_write(own_write, wall_seconds(), OWN_WRITE_HOLD_SECONDS);
        return encrypted;
    };
    // The third callable receives the job's result and the fourth an error message; both drain the
    // queue again so the next file follows.
    const bool started = m_runner->run(
        qtr("import_files"),
        std::move(work),
        [this, name = path.filename().string()](bool encrypted) {
            refresh_after_vault_change();
            if (encrypted) {
                set_status(to_qstring(tr_format("watched_file_encrypted", {{"name", name}})));
            }
            drain_watched_path_queue();
        },
        [this](const QString& message) {
            set_status(message);
            drain_watched_path_queue();
        });
    // When the runner refuses, the path returns to the front of the queue, so the arrival order is
    // kept.
    if (!started) {
        m_pending_watched_paths.insert(m_pending_watched_paths.begin(), path_text);
    }
}

void MainWindow::start_watcher()
{
    // Stopping first means at most one observer runs, even when a restart fails.
    stop_watcher();
    refresh_active_container();
    // A container that must be mounted but is not leaves the window with no watcher at all.
    if (requires_mounted_container() && !is_vhd_mounted_for_external_open()) {
        return;
    }
    auto watcher = make_folder_watcher(WATCH_SETTLE_SECONDS);
    const bool started =
        watcher->start(m_vault_root, active_container_folders(), [this](const std::string& path) {
            handle_watched_path(QString::fromStdString(path));
        });
    // m_observer is set only on success, so watcher_running reports false after a failed start.
    if (started) {
        m_observer = std::move(watcher);
    }
}

void MainWindow::stop_watcher()
{
    if (m_observer) {
        m_observer->stop(WATCHER_STOP_WAIT_MS);
        m_observer.reset();
    }
}

bool MainWindow::watcher_running() const
{
    return m_observer && m_observer->running();
}

UnlockScope MainWindow::unlocked_directory(std::vector<fs::path> folders) const
{
    return UnlockScope(std::move(folders));
}

std::vector<fs::path> MainWindow::active_container_folders() const
{
    const std::lock_guard lock(m_container_mutex);
    // A copy taken under the lock, with the container root first and the vault root last.
    return {m_container_root, m_vault_root};
}

void MainWindow::touch_activity()
{
    m_last_activity = wall_seconds();
}

void MainWindow::check_session_timeout()
{
    if (!m_session) {
        return;
    }
    const double now = wall_seconds();
    // With a 15-minute timeout (900 s) and last activity 600 s ago, nothing happens; at 900 s or
    // more the window panic-locks and then tells the user.
    if (now - m_last_activity < m_session_timeout_seconds) {
        return;
    }
    panic_lock();
    MessageBox::information(this, qtr("session_timeout"), qtr("session_locked_inactive"));
}

void MainWindow::edit_auto_lock_settings()
{
    QDialog dialog(this);
    dialog.setObjectName("auto_lock_dialog");
    dialog.setWindowTitle(qtr("auto_lock_settings"));
    auto* form = new QFormLayout(&dialog);
    auto* choice = new QComboBox(&dialog);
    choice->setObjectName("auto_lock_timeout");
    for (const int minutes : auto_lock_choices()) {
        choice->addItem(QString("%1 minutes").arg(minutes), minutes);
    }
    choice->setCurrentIndex(static_cast<int>(auto_lock_preselected_index(m_session_timeout_seconds)));
    auto* caption = new QLabel("Timeout", &dialog);
    caption->setBuddy(choice);
    choice->setAccessibleName(caption->text());
    form->addRow(caption, choice);
    auto* save = new QPushButton(qtr("save_changes"), &dialog);
    save->setObjectName("save_changes");
    save->setAccessibleName(save->text());
    form->addRow(save);
    connect(save, &QPushButton::clicked, &dialog, [this, &dialog, choice] {
        const QVariant chosen = choice->currentData();
        // 15 minutes when the chosen entry carries no data.
        const int minutes = chosen.isValid() ? chosen.toInt() : 15;
        store::set_session_timeout_minutes(minutes);
        // Kept in seconds, so 15 minutes becomes 900.0, the unit check_session_timeout compares
        // against.
        m_session_timeout_seconds = minutes * 60.0;
        m_timeout_timer->setInterval(inactivity_check_interval_ms(m_session_timeout_seconds));
        dialog.accept();
    });
    MessageBox::exec_dialog(dialog);
}

namespace {

// Lets tests create the tray icon where the platform reports no system tray.
bool g_assume_system_tray = false;

} // namespace

void MainWindow::assume_system_tray_for_testing(bool assume)
{
    g_assume_system_tray = assume;
}

void MainWindow::setup_tray_icon()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable() && !g_assume_system_tray) {
        return;
    }
    m_tray_icon = new QSystemTrayIcon(windowIcon(), this);
    m_tray_icon->setObjectName("tray_icon");
    auto* menu = new QMenu(this);
    menu->setObjectName("tray_menu");
    menu->addAction("Open Tarnwick", this, &MainWindow::restore_from_tray);
    menu->addAction(qtr("panic_lock"), this, &MainWindow::panic_lock);
    menu->addAction(qtr("exit"), this, &MainWindow::exit_from_tray);
    m_tray_icon->setContextMenu(menu);
    connect(m_tray_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a double-click restores the window; the other ways back are the context menu's
        // actions.
        if (reason == QSystemTrayIcon::DoubleClick) {
            restore_from_tray();
        }
    });
}

void MainWindow::enable_background_mode()
{
    // A hidden window comes back only through the tray. Without one, hiding it would leave a
    // signed-in program that nobody can reach.
    if (m_tray_icon == nullptr || (!QSystemTrayIcon::isSystemTrayAvailable() && !g_assume_system_tray)) {
        show_notice_once(
            "critical", qtr("background_mode"), qtr("background_mode_needs_tray"), "background-no-tray");
        return;
    }
    m_background_mode_enabled = true;
    m_tray_icon->show();
    m_tray_icon->showMessage(
        qtr("app_title"),
        "Background protection is active. Tarnwick is still watching the vault from the system tray.",
        QSystemTrayIcon::Information,
        TRAY_MESSAGE_MS);
    hide();
    set_status("Background mode enabled. The watcher will continue while the app stays minimized.");
    platform::log_event("background_mode_enabled");
}

void MainWindow::restore_from_tray()
{
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::exit_from_tray()
{
    // Cleared before close() and restored if the close is refused, so a cancelled exit leaves
    // background mode as it was.
    m_background_mode_enabled = false;
    // The same orderly way out as every other; a hidden window asks nothing.
    if (!close()) {
        m_background_mode_enabled = true;
        return;
    }
    // The icon is hidden explicitly once the window has agreed to close, before the event loop is
    // told to quit.
    if (m_tray_icon != nullptr) {
        m_tray_icon->hide();
    }
    QCoreApplication::quit();
}

} // namespace desktop
