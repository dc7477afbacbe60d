#include "desktop/window/main_window.h"

#include "core/environment.h"
#include "desktop/admin/admin_controller.h"
#include "desktop/admin/health_controller.h"
#include "desktop/backup/backup_controller.h"
#include "desktop/notes/notes_controller.h"
#include "desktop/rules/ui_style.h"
#include "desktop/share/share_controller.h"
#include "desktop/text/qt_text.h"
#include "desktop/vault/vault_import.h"
#include "desktop/window/termination_signals.h"
#include "platform/structured_log.h"
#include "secrets/secret_store.h"
#include "store/catalogue.h"
#include "store/db.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr int WINDOW_WIDTH = 1500;
constexpr int WINDOW_HEIGHT = 940;
// The page scrolls, so the window may be smaller than its content: small enough for a 1280x720
// screen with a panel, or a laptop at twice the scale.
constexpr int WINDOW_MIN_WIDTH = 960;
constexpr int WINDOW_MIN_HEIGHT = 560;
// Share of the available screen a new window takes at most.
constexpr double WINDOW_SCREEN_SHARE = 0.92;
// Room left for the window manager's frame around a window as wide as the screen.
constexpr int WINDOW_FRAME_ALLOWANCE = 24;
constexpr int REFRESH_DEBOUNCE_MS = 160;
constexpr int STARTUP_ACTION_DELAY_MS = 300;

} // namespace

MainWindow::MainWindow(const QStringList& arguments, QWidget* parent)
    : QMainWindow(parent)
{
    setObjectName("main_window");
    m_runner = new BackgroundRunner([this] { return m_session_generation; }, this);
    // First, before any early return: the destructor and closing reach the share viewer's copy.
    m_notes = new NotesController(*this, this);
    m_share = new ShareController(*this, this);
    // First-run setup may already open the mail settings.
    m_admin = new AdminController(*this, this);
    m_health = new HealthController(*this, this);

    // The order matters: the store must hold its schema before anything reads a setting, and
    // the language must be known before the first text is placed.
    store::init_database();
    sync_mail_configuration();
    adopt_stored_language();
    m_backup = new BackupController(*this, this);

    if (!store::has_completed_setup()) {
        run_first_run_setup();
        if (m_startup_cancelled) {
            return;
        }
    }

    const fs::path icon_path = core::resource_dir() / "assets" / "tarnwick.ico";
    std::error_code ec;
    if (fs::is_regular_file(icon_path, ec)) {
        setWindowIcon(QIcon(QString::fromStdString(icon_path.string())));
    }

    setWindowTitle(qtr("app_title") + " " + program_version());
    const QSize available = screen()->availableGeometry().size();
    setMinimumSize(QSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT).boundedTo(available));
    QSize size = QSize(WINDOW_WIDTH, WINDOW_HEIGHT).boundedTo(available * WINDOW_SCREEN_SHARE);
    // A screen narrower than the design (a laptop) gives all of its width but the frame's: the
    // file list needs it.
    if (available.width() < WINDOW_WIDTH) {
        size.setWidth(available.width() - WINDOW_FRAME_ALLOWANCE);
    }
    resize(size);
    setStyleSheet(to_qstring(main_window_style_sheet()));

    m_open_temp_file.clear();
    m_open_target_file.clear();
    m_open_password.clear();
    m_open_watermark.clear();
    m_open_algorithm = "HYBRID";

    m_default_container_root = ensure_default_container();
    m_container_root = m_default_container_root;
    m_vault_root = m_container_root / "payload";
    {
        // Earlier releases shut the owner's folders (mode 000); the owner gets them back.
        const UnlockScope scope = unlocked_directory(active_container_folders());
        std::vector<fs::path> tracked;
        for (const store::TrackedFile& file : store::list_tracked_files()) {
            tracked.emplace_back(file.target_path);
        }
        if (const std::size_t opened = reopen_shut_folders(tracked, m_vault_root); opened > 0) {
            platform::log_event("folders_reopened", {{"count", std::to_string(opened)}});
        }
    }

    m_owner_email = to_qstring(store::get_owner_email());
    m_primary_username = to_qstring(store::get_primary_username());
    // An account key left in the secret store by a run that was killed must not outlive that
    // run's sign-in; a key that a running window placed stays with it.
    static_cast<void>(store::clear_stale_account_key());

    m_session_timeout_seconds = store::get_session_timeout_seconds();
    m_last_activity = wall_seconds();

    create_background_timers();
    m_refresh_timer = new QTimer(this);
    m_refresh_timer->setObjectName("refresh_timer");
    m_refresh_timer->setSingleShot(true);
    m_refresh_timer->setInterval(REFRESH_DEBOUNCE_MS);
    connect(m_refresh_timer, &QTimer::timeout, this, &MainWindow::perform_refresh_all);

    connect_worker_signals();
    setup_tray_icon();
    refresh_active_container(/*force=*/true);
    cleanup_stale_sensitive_temp_files();
    refresh_runtime_guard_state(/*force=*/true);

    register_action_handlers();
    register_auth_action_handlers();
    register_vault_action_handlers();
    register_owner_action_handlers();
    build_ui();
    build_menus();
    setAcceptDrops(true);
    connect(m_vault_password_edit, &QLineEdit::editingFinished, this, &MainWindow::vault_password_entered);
    // The end of the desktop session (log-out, shutdown) ends the program the orderly way.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
        end_of_desktop_session();
    });
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        shut_down_open_copies(/*ask=*/false);
        engine::forget_batch_masters();
    });

    start_watcher();
    apply_language_to_ui();
    refresh_all();
    take_over_leftover_copies();

    std::vector<std::string> startup_arguments;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        startup_arguments.push_back(to_std(arguments[i]));
    }
    m_startup_request = parse_startup_arguments(startup_arguments);
    if (m_startup_request) {
        QTimer::singleShot(STARTUP_ACTION_DELAY_MS, this, &MainWindow::run_startup_action);
    }
}

MainWindow::~MainWindow()
{
    // Destroying a running QThread ends the program; the worker and the watcher go first.
    if (m_file_scan.valid()) {
        m_file_scan.wait();
    }
    shutdown_background_work();
    stop_watcher();
    share().discard_share_view_copy();
    if (!m_shutdown_done) {
        // Ended without a close (a test, or a failed start-up): nothing plain stays, and edits are
        // kept for the next start rather than lost.
        clear_preview_widgets();
        try {
            static_cast<void>(clear_temp_root_keeping_edits(external_temp_root()));
        } catch (...) {
        }
    }
    if (m_signal_notifier != nullptr) {
        delete m_signal_notifier;
        m_signal_notifier = nullptr;
        remove_termination_signal_pipe();
    }
    release_progress_relay();
}

QLabel* MainWindow::stat_value_label(const QString& key) const
{
    const auto it = m_stat_values.find(key);
    return it == m_stat_values.end() ? nullptr : it->second;
}

QString MainWindow::algorithm_field() const
{
    return m_algorithm_edit->text();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_background_mode_enabled && m_tray_icon != nullptr) {
        event->ignore();
        hide();
        m_tray_icon->show();
        return;
    }
    // Asked only with the window on screen: a signal or the end of the desktop session has no one
    // to answer, and a window in the tray is not where the owner looks.
    if (!shut_down_open_copies(/*ask=*/isVisible() && !m_quitting)) {
        event->ignore();
        return;
    }
    shutdown_background_work();
    stop_watcher();
    share().discard_share_view_copy();
    if (m_tray_icon != nullptr) {
        m_tray_icon->hide();
    }
    static_cast<void>(store::clear_account_key(to_std(m_primary_username)));
    request_auto_unmount();
    event->accept();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (has_background_task() || local_paths_from_mime(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event)
{
    if (has_background_task() || local_paths_from_mime(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    if (has_background_task()) {
        event->ignore();
        return;
    }
    const QStringList paths = local_paths_from_mime(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    handle_dropped_files(paths);
    event->acceptProposedAction();
}

void MainWindow::adopt_stored_language()
{
    m_language_code = to_qstring(store::get_app_language());
    set_current_language(to_std(m_language_code));
}

QString MainWindow::program_version()
{
    return QStringLiteral(TARNWICK_VERSION);
}

} // namespace desktop
