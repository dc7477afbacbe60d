#pragma once

// The desktop program's one main window and what it is built from.
#include "core/secure_memory.h"
#include "desktop/open/open_copy_files.h"
#include "desktop/rules/ui_actions.h"
#include "desktop/rules/ui_startup.h"
#include "desktop/rules/ui_watch.h"
#include "desktop/vault/unlock_scope.h"
#include "desktop/window/drop_list_widget.h"
#include "desktop/window/notice_bar.h"
#include "desktop/work/background_runner.h"
#include "desktop/work/folder_watcher.h"
#include "engine/batch_keys.h"
#include "engine/cipher_policy.h"
#include "engine/integrity.h"
#include "engine/operator_prompts.h"
#include "engine/progress.h"
#include "platform/runtime_guard.h"
#include "store/accounts.h"
#include "store/catalogue.h"
#include "store/settings.h"

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QAction;
class QFileSystemWatcher;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPoint;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QSplitter;
class QSystemTrayIcon;
class QTabWidget;
class QThread;
class QTimer;

Q_DECLARE_METATYPE(engine::ProgressUpdate)

namespace core {
struct EncryptionMetadata;
} // namespace core

namespace desktop {

class SetupDialog;
class NotesController;
class ShareController;
class BackupController;
class AdminController;
class HealthController;
struct ProgressRelay;
struct ImportSnapshot;
struct SearchRequest;
struct SearchOutcome;
struct OpenJob;

/// An authenticator secret the owner has proved to hold: a code made from it came back.
struct AuthenticatorEnrolment
{
    core::SecureBytes secret;
    core::SecureBytes code;
};

/// The fields of a file's sealed metadata that the file information shows, as read when the file
/// was opened with its password in this session.
struct SealedFields
{
    QString watermark;
    QString created;
};

/// One row of the vault file list: what it shows and the file it stands for.
struct FileListEntry
{
    QString display;
    QString path;
    /// A tracked file no longer on disk: listed until the owner removes it from the list.
    bool missing = false;
};

/// The main window. It owns the desktop's state (the signed-in session, the open file, the
/// container paths, the notice bar's history) and every widget, timer and menu. All members are
/// used on the window's thread only.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    /// Builds the window in its fixed start-up order: store, mail settings, language, first-run
    /// setup, icon and style, container, owner fields, timers, runtime-guard snapshot, widgets and
    /// menus, language, first refresh, start-up path. `arguments` are the process arguments,
    /// program name first. Throws core::Error or store::Error when the store cannot be prepared.
    explicit MainWindow(const QStringList& arguments, QWidget* parent = nullptr);
    ~MainWindow() override;

    /// True when the owner cancelled first-run setup: the program ends with status 0 without
    /// showing the window.
    bool startup_cancelled() const { return m_startup_cancelled; }

    // --- Status line and notices -------------------------------------------------------------

    /// Shows `text` in the status line and writes the log event "status" with it.
    void set_status(const QString& text);
    /// Shows the notice bar ("Title: text") in the colours and with the word of `level` ("info" or
    /// "critical") in place of the status line, and keeps it in the history. It stays until the
    /// owner dismisses it or starts the next action; a newer notice replaces it.
    void show_notice(const QString& level, const QString& title, const QString& text);
    /// Shows a notice unless the same de-duplication key was shown less than `cooldown_seconds`
    /// ago. The key defaults to level, title and text joined by colons. Notices always appear in
    /// the main window, whatever `parent` says.
    void show_notice_once(const QString& level,
                          const QString& title,
                          const QString& text,
                          const QString& dedupe_key = {},
                          double cooldown_seconds = 1.6,
                          QWidget* parent = nullptr);
    /// The owner starts an action: the last result gives way, and a message the owner caused
    /// again is shown again however soon.
    void begin_owner_action();
    /// The bar below the page that shows the status line, results and errors.
    NoticeBar& notice_bar() const { return *m_notice_bar; }

    // --- Guards --------------------------------------------------------------------------------

    /// Throws core::Error unless someone is signed in and the vault is reachable.
    void require_session();
    /// Throws core::Error when strict zero-knowledge mode is on and the runtime guard reports a
    /// risk or the settings signature is not valid. Without strict mode it never throws.
    void ensure_runtime_safe_for_sensitive_ops();
    /// Takes a new runtime-guard snapshot (a fresh evaluation when `force`) and verifies the
    /// settings signature again.
    void refresh_runtime_guard_state(bool force = false);
    /// Refreshes the runtime state; "Runtime guarded" when all is well, else the risk text.
    QString runtime_note_text();

    // --- Language ------------------------------------------------------------------------------

    /// Sets every translated text of the window in the current language.
    void apply_language_to_ui();
    /// The modal language dialog; saving stores, applies and announces the new language.
    void edit_language_settings();

    // --- Views and actions -----------------------------------------------------------------------

    /// Requests a full refresh; it runs once, 160 ms after the last request.
    void refresh_all();
    /// The full refresh itself.
    void perform_refresh_all();
    /// Fills the selection summary of the quick-action panel for `path`, or for the selected rows.
    void refresh_quick_actions_summary(const QString& path = {});
    /// Recomputes which toolbar buttons and menu entries are visible, then their enablement.
    void apply_action_visibility();
    /// Recomputes which toolbar and quick-action buttons and menu entries are enabled.
    void refresh_action_states();

    // --- Files and activity ----------------------------------------------------------------------

    /// Imports local files dropped onto the window or the file list.
    void handle_dropped_files(const QStringList& paths);
    /// Records owner activity for the inactivity lock.
    void touch_activity();

    // --- Background work, folder watcher, session timers, tray, action registry, container --

    /// Enters (with a status message) or leaves the busy state.
    void set_busy(bool active, const QString& message = {});
    /// Keeps the latest progress report and schedules a jobs view refresh (at most every 120 ms).
    void handle_progress_update(const engine::ProgressUpdate& update);
    /// Hands a settled path from the watcher to the window thread; callable from any thread.
    void handle_watched_path(const QString& path);
    /// Queues a watched path unless it is ignored, an engine working file or queued already.
    void queue_watched_path(const QString& path);
    /// Starts the encryption of the next queued path when no task runs.
    void drain_watched_path_queue();
    /// Starts (or restarts) the folder watcher on the vault folder.
    void start_watcher();
    /// Stops the folder watcher, waiting at most 1 s for its thread.
    void stop_watcher();
    /// Locks the session when it was inactive for the allowed time (checked by a timer).
    void check_session_timeout();
    /// The modal auto-lock dialog: 5, 15, 30 or 60 minutes of allowed inactivity.
    void edit_auto_lock_settings();
    /// Keeps the program running from the tray; refused, with a critical notice, when the desktop
    /// has no tray to bring the window back from.
    void enable_background_mode();
    void restore_from_tray();
    void exit_from_tray();
    /// Signs out at once: the session, the account key in the secret store and pending codes go,
    /// the watcher restarts on a fresh state.
    void panic_lock();
    /// Whether a feature switch (`allow_external_open`, `allow_share_exports`,
    /// `allow_backup_exports`) is on.
    bool feature_switch_on(const QString& key, const QString& default_value = "1") const;
    /// Throws core::Error with `feature_blocked_by_policy` when the switch is off.
    void ensure_feature_allowed(const QString& key, const QString& title_key) const;
    /// Opens the given folders (empty ones skipped) until the returned scope ends, counted
    /// across threads.
    [[nodiscard]] UnlockScope unlocked_directory(std::vector<std::filesystem::path> folders) const;
    /// The container and vault folders of the active container, for an unlock scope.
    std::vector<std::filesystem::path> active_container_folders() const;
    /// Keeps the watcher away from `path` while the program writes it; the entry expires 8 s
    /// after `end_own_write`. Any thread.
    void begin_own_write(const std::filesystem::path& path);
    void end_own_write(const std::filesystem::path& path);
    /// Imports are copied into the container's workspace first.
    bool container_only_enabled() const;
    bool auto_unmount_enabled() const;
    /// Shows the file context menu at `position` (list coordinates) and runs the chosen entry.
    void show_file_context_menu(const QPoint& position);
    /// The file context menu for the current selection; the caller owns it.
    QMenu* build_file_context_menu();
    /// Begins a signed-in session (a new session generation).
    void begin_session(store::UserSession session);
    /// Ends the signed-in session (a new session generation); nothing when nobody is signed in.
    void end_session();
    /// Starts a new session generation: work begun under the old one shows nothing on return.
    void advance_session_generation();
    /// True when `generation` is still the current session generation.
    bool session_is_current(quint64 generation) const;
    quint64 session_generation() const { return m_session_generation; }

    bool watcher_running() const;
    const std::vector<QString>& pending_watched_paths() const { return m_pending_watched_paths; }
    double session_timeout_seconds() const { return m_session_timeout_seconds; }
    bool background_mode_enabled() const { return m_background_mode_enabled; }
    bool has_tray_icon() const { return m_tray_icon != nullptr; }
    /// Windows built after this call behave as on a desktop with a system tray, whatever the
    /// platform reports (the headless test platform has none).
    static void assume_system_tray_for_testing(bool assume);
    const std::filesystem::path& vault_root() const { return m_vault_root; }
    const std::filesystem::path& container_root() const { return m_container_root; }
    const QVariantMap& progress_state() const { return m_progress_state; }
    /// Whether the operation of an action key exists in this version.
    bool action_available(const QString& key) const { return m_action_handlers.contains(key); }
    /// Runs the operation of `key` at the action boundary: failures become a critical notice.
    void trigger_action(const QString& key);
    /// Brings the mail settings in line with the environment and the ".env" files.
    void sync_mail_configuration();

    // --- State read by other parts of the desktop and by tests ---------------------------------

    QString language_code() const { return m_language_code; }
    bool is_signed_in() const { return m_session.has_value(); }
    /// The signed-in session; empty while signed out.
    const std::optional<store::UserSession>& session() const { return m_session; }
    /// False during first-run setup, before the window has built its widgets.
    bool has_widgets() const { return m_tabs != nullptr; }
    /// The settings signature as last checked.
    const store::ConfigSignatureResult& config_signature_state() const { return m_config_signature_state; }
    /// True while a background task runs.
    bool has_background_task() const { return m_runner->busy(); }
    /// The one background worker.
    BackgroundRunner& runner() const { return *m_runner; }
    /// The start-up request taken from the command line, when its path existed.
    const std::optional<StartupRequest>& startup_request() const { return m_startup_request; }
    /// A later start's arguments (without the program name): the window comes forward and runs
    /// its request after any that waits already.
    void receive_hand_off(const QStringList& arguments);
    /// Takes the selected files that are gone from the disk off the list (their records only).
    void remove_missing_from_list();
    /// A preview shows only while its file is the one selected.
    void clear_preview_of_unselected_file();
    const platform::RuntimeGuardSnapshot& runtime_guard_state() const { return m_runtime_guard_state; }
    /// Toolbar buttons with their action keys, in creation order.
    const std::vector<std::pair<QPushButton*, QString>>& action_buttons() const { return m_action_buttons; }
    /// Quick-action buttons with their action keys, in creation order.
    const std::vector<std::pair<QPushButton*, QString>>& quick_action_buttons() const
    {
        return m_quick_action_buttons;
    }
    /// The value label of a stat card ("files", "paused", "corrupted", "mail", "secret", "session").
    QLabel* stat_value_label(const QString& key) const;

    // --- Owner setup, sign-in and verification (session/sign_in.cpp) --------------------------

    /// The first-run setup dialog. Returns once the account exists; when the owner leaves the
    /// dialog without creating it, startup_cancelled() turns true and nothing is stored.
    void run_initial_setup();
    /// Sign-in: owner e-mail, login password, then a mailed or authenticator code. Reports every
    /// failure itself (notice or question) and never throws.
    void login();
    /// Replaces the login password with the recovery code. Reports failures in a message box.
    void recover_password();
    /// Signs the owner out the safe way (the panic lock) and says so on the status line.
    void sign_out();
    /// The Device Trust dialog; signed out it shows `please_log_in_first`.
    void manage_device_trust();
    /// The trimmed, lower-cased address of the e-mail field. Throws core::Error
    /// (`unauthorized_email`) and mails the "Blocked login attempt" alert when it is not the owner's.
    QString validate_login_email();
    /// "mail_code" or "offline_totp". Throws core::Error with the mail message when mail cannot be
    /// delivered and no authenticator secret exists that the owner could have enrolled.
    QString verification_mode();
    /// False in production; otherwise whether `mail_dev_fallback` is "1".
    bool local_mail_fallback_enabled();
    /// Issues a verification code: mails a fresh code and returns it, or returns the offline marker
    /// in authenticator mode (showing the enrolment secret once when it was just created).
    QString issue_mail_code(const QString& subject, const QString& purpose);
    /// Returns when `entered` is right for `expected` (a mailed code or the offline marker);
    /// throws core::Error naming `purpose` otherwise. An authenticator code is accepted once per
    /// `use` (sign-in, file access, external access, decryption).
    void verify_pending_code(const QString& entered,
                             const QString& expected,
                             double expiry,
                             const QString& purpose,
                             const QString& use = QStringLiteral("login"));
    /// Issues, asks for and checks a fresh code for one guarded action; the prompt's title says
    /// which code it wants and names `action` (for example "preview photo.png"). Throws
    /// core::Error on a cancel (`login_cancelled`) or a wrong, expired or replayed code.
    void require_email_verification_for_action(const QString& subject,
                                               const QString& purpose,
                                               const QString& action = {});
    /// Asks for the code `expected` (a mailed code or the offline marker) to do `action`; nullopt
    /// when the owner cancels.
    std::optional<QString> ask_code(const QString& expected, const QString& action);
    /// Asks the owner e-mail and login password before a deletion; audits each outcome.
    /// The prompts are titled `title_key` and audited under `audit_action`.
    void require_delete_credentials(const QString& title_key = "delete_file",
                                    const std::string& audit_action = "delete_auth");
    /// The vault password of the main window in its one normalised form (see
    /// normalize_vault_password), after the minimum check and, for a weak one, the owner's consent.
    /// Shows dialogs: window thread only.
    core::SecureBytes validate_vault_password();
    /// The vault password field in its normalised form, without any check; empty when nothing
    /// is typed.
    core::SecureBytes vault_password_field() const;
    /// The text of the algorithm field ("HYBRID" unless a policy chose another).
    QString algorithm_field() const;
    /// Throws core::Error (`tpm_required_message`) when the policy requires TPM-backed secrets and
    /// the secret store offers none.
    void ensure_device_secret_policy();
    /// Host name, operating-system name and architecture joined by "|".
    QString this_device_fingerprint() const;
    /// Mails and asks about a device not yet recorded; records it when the owner trusts it.
    void register_device_trust();
    /// A mail-delivery message in the interface language.
    QString localized_mail_message(const QString& message) const;
    /// Mail readiness and its message, fetched again when `force`, when empty or when older than
    /// `max_age` seconds.
    std::pair<bool, QString> get_cached_mail_diagnostics(bool force = false, double max_age = 15.0);
    /// Drops a pending sign-in (the session awaiting its code, the code, its expiry).
    void reset_login_verification();
    /// True while a sign-in waits for its code.
    bool has_pending_login() const { return m_pending_login_session.has_value(); }
    /// The owner address and account name as the window holds them.
    QString owner_email() const { return m_owner_email; }

    // --- Vault views, jobs and the management centre (vault/views.cpp, work/jobs.cpp) --------

    /// Refills the vault list from the vault folder and the tracked files; determines the
    /// active container first when `select_container`.
    void refresh_file_list(bool select_container = true);
    /// As refresh_file_list, but the folder walk and the file checks run on a worker and the
    /// rows are filled on this thread when they are done (a large vault takes longer to check
    /// than the window may stand still). A request while one runs is served once it ends.
    void refresh_file_list_in_background(bool select_container = true);
    /// True while a background refresh of the vault list has not filled the list yet.
    bool file_list_scan_pending() const { return m_file_scan.valid() || m_file_scan_again; }
    /// Refills the list from the latest entries and the filter text.
    void apply_file_filter();
    /// Shows freshly scanned entries: the rows, the file count, the details and the actions.
    void show_file_list(std::vector<FileListEntry> entries);
    /// Shows the one row that says the vault's disk must be attached; false when it need not be.
    bool show_disk_required_row();
    /// The file information tab for the selected row (cached by size, time and inode).
    void refresh_file_info();
    /// The newest 30 audit records.
    void refresh_audit();
    /// The dashboard box and the stat cards.
    void refresh_dashboard(bool select_container = true);
    /// The jobs tab. Reads the store only when `read_store`; a progress tick only updates the
    /// progress line and bar.
    void refresh_jobs_view(bool read_store = true);
    /// The management tab.
    void refresh_management_summary();
    /// The lighter refresh after a watched file was encrypted.
    void refresh_after_vault_change();
    /// The path of the selected current row. Throws core::Error (`select_vault_file`).
    QString selected_vault_file() const;
    /// The paths of all selected rows. Throws core::Error (`select_multiple_vault_files`).
    QStringList selected_vault_files() const;
    /// Lower-case hex SHA-256 of the file, cached by size and modification time; "-" when the
    /// file cannot be read.
    QString cached_sha256(const QString& path);
    /// The job chosen by the owner among the unfinished ones, or nullopt.
    std::optional<std::int64_t> choose_job_id(const QString& title);
    void pause_job_dialog();
    void cancel_job_dialog();
    void retry_job_dialog();
    void resume_jobs();
    void pause_job_by_id(std::int64_t job_id);
    void cancel_job_by_id(std::int64_t job_id);
    void retry_job_by_id(std::int64_t job_id);
    /// The modal central-management dialog.
    void open_central_management();

    // --- Import, deletion, tags, collections and search (vault/files.cpp) ----------------

    /// Imports one file on the calling thread after the session and password checks.
    QString import_one(const QString& path);
    /// The end of a background import on the window thread.
    void finish_import_paths(const QStringList& imported);
    void import_files();
    void handle_startup_encrypt();
    void run_scan_import_wizard();
    void delete_selected_file();
    void bulk_delete_selected_files();
    void edit_selected_tags();
    void add_selected_to_collection();
    void run_secure_search();
    /// The search itself on the calling thread (the worker); reads only `request`.
    static SearchOutcome run_secure_search_sync(const SearchRequest& request);
    void finish_secure_search(const QString& query, const QStringList& results);
    /// Shows every file again after a secure search narrowed the list to its hits.
    void clear_search_filter();
    /// Stops the running secure search before its next file.
    void cancel_secure_search();
    /// Whether the file list shows only the hits of a secure search.
    bool search_filter_active() const { return m_search_filter_active; }
    /// The encryption of a file that appeared in the watched vault folder, with what was taken
    /// from the window when the job started. False, without a message, when nobody could sign
    /// for it, the file is not a regular file, the password is too short or the engine declined.
    static bool encrypt_existing_vault_file(const std::filesystem::path& path,
                                            const store::UserSession& session,
                                            std::string_view password,
                                            const std::string& algorithm,
                                            const std::string& watermark,
                                            const std::filesystem::path& vault_root,
                                            const std::optional<engine::KdfBatch>& batch = std::nullopt);
    // --- Open sessions, preview and lockout (open/open_copies.cpp); external open, relock,
    // --- decryption, versions and the panic lock (open/external_open.cpp) -------------------------

    /// Decrypts the selected file into a new session folder on the worker and previews it (text
    /// and image copies are removed at once, a PDF copy when its preview expires). With
    /// `keep_copy` the copy is kept for another program and nothing is shown. Reports failures.
    void open_selected(bool keep_copy = false);
    /// Hands a decrypted copy to the system's default program, relocked after the time-out.
    void open_external();
    /// Hands the open copy over: a fresh code (unless `code_checked`: the open that made the
    /// copy asked for it), then the default program; the relock timers start once it runs.
    void launch_external_open_ready(bool code_checked = false);
    /// The relock timer's handler: relocks the open copy once the time-out has passed and no
    /// other program holds it open (a warning comes 15 seconds before), or removes a copy that
    /// cannot be relocked.
    void auto_relock_open_file();
    /// The copy `copy` handed out is in the default program's hands: relock timer, warning
    /// timer, audit entry and status.
    void external_program_started(const QString& copy);
    /// The default program could not take `copy`: an unchanged copy is removed, an edited one
    /// relocked; the notice says why.
    void external_program_failed(const QString& copy, const QString& detail);
    /// Relocks saves that reached the folders of copies relocked earlier, each as a new version.
    void check_relocked_copies();
    /// Folders of relocked copies still watched for late saves.
    std::vector<std::filesystem::path> relocked_copy_folders() const;
    /// Encrypts the open copy back into its vault file (the old content kept as a version); an
    /// unchanged copy is securely deleted without a new version. Reports failures (the copy then
    /// stays open) and returns false for them.
    bool relock_current();
    /// Decrypts the selected vault file for good, on the worker. Reports failures.
    void decrypt_selected_file();
    /// Lets the owner pick one of the selected file's saved versions and puts it back.
    void restore_version_dialog();
    /// Shows the copy in the preview area; true when the copy must stay on disk (a PDF view
    /// reads from its file).
    bool preview_temp_file(const QString& temp_file);
    /// Empties the preview area; a PDF document is closed and detached from its view first.
    void clear_preview_widgets();
    /// The preview timer's handler: removes a PDF preview's copy and clears the preview.
    void expire_preview_session();
    /// Asks the owner (titled with `title_key`'s text) whether `target`, whose key derivation
    /// costs far more than this installation's, may be opened anyway; names the time and memory.
    bool allow_costly_file(const QString& title_key,
                           const QString& target,
                           const std::string& cost,
                           const core::KdfCost& estimate);
    /// Shows the failure of an open, external open or decryption job (wrong passwords counted).
    void handle_open_error(const QString& target, const QString& error, const QString& title_key = "preview");
    /// Throws core::Error (`file_open_locked`, `device_open_locked`) while a lock runs.
    void check_file_not_locked(const QString& path) const;
    /// Counts a wrong password for the file (globally and for this device), audits it and
    /// alerts the owner by mail after a short pause. Blocks the window thread for the pause.
    void handle_wrong_file_password(const QString& path, const QString& details = {});
    /// Throws core::Error (`relock_before_opening_other`) while another file is open; forgets a
    /// session whose copy has disappeared.
    void ensure_no_active_open_session(const QString& target = {});
    /// Stops both open-session timers and removes the open copy with its session folder.
    void cleanup_open_temp_artifacts();
    /// Securely deletes a copy and its session folder.
    void remove_copy(const QString& path);
    /// Forgets the open session (the copy on disk is the caller's); clears the preview on request.
    void reset_open_session_state(bool clear_preview = false);
    /// Encrypts the open copy `copy` over `target` with the open session's password, watermark
    /// and algorithm, as the program's own write. Needs a session; throws what the engine throws.
    void reencrypt_open_copy(const std::filesystem::path& copy, const std::filesystem::path& target);
    /// Encrypts `copy` over `target` as the program's own write, keeping the copy's folder.
    void reencrypt_copy_into(const std::filesystem::path& copy,
                             const std::filesystem::path& target,
                             const core::SecureBytes& password,
                             const QString& watermark,
                             const QString& algorithm);
    /// Keeps watching the folder of the handed-out copy that was just relocked (as `sha256`).
    void watch_relocked_copy(const std::filesystem::path& copy,
                             const std::filesystem::path& target,
                             const std::string& sha256);
    /// Relocks late saves still waiting (at panic lock and quit) and stops watching; returns the
    /// names of vault files whose late save could not be relocked.
    QStringList relock_late_saves_and_forget(bool wipe_unsaved);
    /// The guarded temporary root of open sessions and scratch folders, hardened.
    std::filesystem::path external_temp_root();
    int external_open_timeout() const;
    int preview_timeout() const;
    /// Removes decrypted copies older than 15 minutes that an earlier run left behind.
    void cleanup_stale_sensitive_temp_artifacts();
    /// The start-up "open" request: a folder filters the list, a file is previewed after its
    /// password and a fresh code, without a sign-in.
    void handle_startup_file_open();
    /// The open copy and its vault file; empty when no file is open.
    const QString& open_temp_file() const { return m_open_temp_file; }
    /// Treats the program as built without Qt PDF (tests of that build on this one).
    void set_pdf_preview_available_for_testing(bool available) { m_pdf_preview_available = available; }

    // --- Container disk (vault/container.cpp) ---------------------------------------------

    /// The Container Prep dialog: image path and size, the mount status, and creating, mounting
    /// and unmounting the disk. Signed out it only says to sign in first.
    void edit_container_prep_settings();
    /// Stores a checked image path and size (clamped to 1-512, 8 when empty). Throws core::Error
    /// and stores nothing when the path has no disk-image suffix or the size is no whole number.
    void save_container_settings(const QString& path_text, const QString& size_text);
    /// The configured image path, trimmed; empty when none.
    QString configured_vhd_path() const;
    /// "TarnwickVault.securecontainer" on the mounted disk (created with its payload), or empty.
    std::filesystem::path resolve_mounted_vhd_container_root();
    /// Forgets the cached answer of the mount check.
    void invalidate_vhd_mount_cache();
    /// Wipes the session folders on the disk, detaches it and makes the default container active;
    /// true when the disk is no longer attached.
    bool detach_container_disk();
    // --- Admin and health areas (admin/) ------------------------------------------------------

    /// The owner's settings dialogs: policy, Production Mode, mail, file rules, recovery hub.
    AdminController& admin() const { return *m_admin; }
    /// The health check, log viewer, diagnostics bundle, update check and walkthrough.
    HealthController& health() const { return *m_health; }
    /// The program's one version number, as the build sets it.
    static QString program_version();
    /// True when someone is signed in; otherwise shows `please_log_in_first` titled `title_key`.
    bool require_owner_for(const QString& title_key);
    // --- Area controllers ------------------------------------------------------------------

    /// Secure notes and the password vault.
    NotesController& notes() const { return *m_notes; }
    /// Share packages, trusted recipients and the share viewer.
    ShareController& share() const { return *m_share; }

    // --- Backups, settings files and reports (backup/) -------------------------------------

    /// The backup area: settings export and import, backup and restore, reports.
    BackupController& backup() const { return *m_backup; }
    /// The signed-in owner's user name; nullopt signed out.
    std::optional<std::string> signed_in_username() const
    {
        return m_session ? std::optional<std::string>(m_session->username) : std::nullopt;
    }
    /// The owner's user name as the store held it at start or as setup made it.
    const QString& primary_username() const { return m_primary_username; }
    /// Takes the language the store holds now as the program's language.
    void adopt_stored_language();

signals:
    /// Carries one engine progress report to the window thread.
    void progress_update_requested(const engine::ProgressUpdate& update);
    /// Carries one settled watched path to the window thread.
    void watched_path_requested(const QString& path);

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Construction steps whose work belongs to other areas of the desktop. Each is a named seam:
    // the area that owns the work fills it in.
    /// Runs the first-run setup dialog; sets m_startup_cancelled when the owner cancels.
    void run_first_run_setup();
    /// Prepares the default container (folders, migration, locks) and returns its root.
    std::filesystem::path ensure_default_container();
    /// Selects the active container, probing an attached disk when `force` or when one is required.
    void refresh_active_container(bool force = false);
    /// True when a container disk is configured and its image file exists.
    bool requires_mounted_container() const;
    /// Whether the configured container disk is mounted; the answer is kept for 4 s.
    bool is_vhd_mounted_for_external_open();
    /// Starts the automatic detach of the container disk when that is enabled and it is attached.
    void request_auto_unmount();
    /// Registers the Container Prep dialog with the action registry.
    void register_container_action_handlers();
    /// Creates the inactivity, jobs, progress and open-session timers and starts the repeating ones.
    void create_background_timers();
    /// Connects the progress and watched-path signals and registers the engine's progress callback.
    void connect_worker_signals();
    void release_progress_relay();
    /// Creates the tray icon when the desktop offers a system tray.
    void setup_tray_icon();
    /// Removes decrypted temporary files that an earlier run left behind.
    void cleanup_stale_sensitive_temp_files();
    /// Runs the remembered start-up action ("open" or "encrypt") once.
    void run_startup_action();

    // Owner setup and sign-in internals (session/sign_in.cpp).
    /// Registers sign-in, recovery and device trust with the action registry.
    void register_auth_action_handlers();
    /// One press of Create Account; true when the account now exists.
    bool create_owner_account(SetupDialog& dialog);
    /// The end of a failed sign-in: pending state and account key gone, alert, message shown.
    void finish_failed_login(const QString& message);
    /// Makes the checked pending session the active one.
    void activate_pending_session(const QString& email);
    /// Where a sign-in becomes active.
    void on_signed_in();

    // Widget tree.
    void build_ui();
    QWidget* build_hero_card();
    QWidget* build_stat_cards();
    QWidget* build_auth_card();
    QWidget* build_vault_controls();
    QWidget* build_action_toolbar();
    QWidget* build_splitter();
    /// Scrolls the page so that `widget` (a part of it) starts near the top of the view.
    void scroll_page_to(QWidget* widget);
    QWidget* build_left_pane();
    QWidget* build_search_bar(QWidget* parent);
    /// The running search's progress, on the window thread.
    void show_search_progress(int done, int total);
    /// Hides the running search's progress and Cancel.
    void end_search_progress();
    QWidget* build_middle_pane();
    QWidget* build_right_pane();
    void build_menus();
    /// Builds one stat card (caption over value); returns the frame and its value label.
    std::pair<QFrame*, QLabel*> create_stat_card(const QString& caption, const QString& value);
    /// The zero-knowledge badge's text and tooltip from the stored posture and controls.
    void apply_zero_knowledge_badge();
    /// The owner badge: the owner e-mail, or "not configured".
    void apply_owner_badge();
    /// The sign-in card as the session stands: the sign-in form while signed out, who is signed
    /// in and the sign-out button while signed in.
    void apply_auth_card_state();

    // Actions.
    /// The operations the window can start now, by action key.
    void register_action_handlers();

    // Background work, watcher, timers and tray.
    /// Pauses a running encryption and waits (bounded) for the worker before the window goes.
    void shutdown_background_work();
    /// The latest unfinished-jobs flag and the progress bar from the last progress report.
    void refresh_jobs_progress();
    /// The progress bar from the last progress report; no store or file access.
    void refresh_progress_display();
    /// What the visibility rule reads from policy, the container and the runtime guard.
    ActionPolicy action_policy();
    /// Drops pending verification codes and the half-finished sign-in.
    void drop_pending_verification();
    /// Registers the view, job and file operations with the action registry.
    void register_vault_action_handlers();
    /// Installs the window's versions of the engine's operator prompts.
    void install_operator_prompts();
    /// Checks the session and the vault password (which may ask about a weak one) and takes what
    /// an import needs from the window.
    std::shared_ptr<ImportSnapshot> take_import_snapshot();
    /// Starts a background import of `paths`; false when it was not started.
    bool start_background_import(const QStringList& paths, const QString& message, const QString& title_key);
    /// Rebuilds the rows of the jobs list.
    void rebuild_job_rows(const std::vector<store::Job>& jobs);

    quint64 m_session_generation = 0;
    std::vector<QString> m_pending_watched_paths;
    // The key-derivation batch of the arrivals being encrypted; ends when the queue empties.
    std::optional<engine::KdfBatch> m_watch_batch;
    /// Shared with task code, which may end after the window when a close times out.
    std::shared_ptr<WatchIgnoreList> m_ignore_watch_paths = std::make_shared<WatchIgnoreList>();
    std::unique_ptr<FolderWatcher> m_observer;
    std::shared_ptr<ProgressRelay> m_progress_relay;
    QVariantMap m_progress_state;
    QTimer* m_timeout_timer = nullptr;
    QTimer* m_jobs_timer = nullptr;
    QTimer* m_progress_ui_timer = nullptr;
    QTimer* m_external_open_timer = nullptr;
    QTimer* m_preview_session_timer = nullptr;
    /// Guards the active container and vault folders, which task code reads.
    mutable std::mutex m_container_mutex;
    QString m_pending_login_code;
    QString m_pending_delete_code;
    double m_pending_login_expiry = 0;
    double m_pending_delete_expiry = 0;
    std::optional<store::UserSession> m_pending_login_session;

    // Start-up and state.
    bool m_startup_cancelled = false;
    QString m_language_code;
    std::optional<store::UserSession> m_session;
    BackupController* m_backup = nullptr;
    QString m_open_temp_file;
    QString m_open_target_file;
    core::SecureBytes m_open_password;
    QString m_open_watermark;
    QString m_open_algorithm;
    std::filesystem::path m_default_container_root;
    std::filesystem::path m_container_root;
    std::filesystem::path m_vault_root;
    QString m_owner_email;
    QString m_primary_username;
    std::vector<FileListEntry> m_all_vault_files;
    double m_session_timeout_seconds = 15 * 60;
    double m_last_activity = 0;
    BackgroundRunner* m_runner = nullptr;
    bool m_jobs_have_rows = false;
    bool m_background_mode_enabled = false;
    std::optional<StartupRequest> m_startup_request;
    std::deque<StartupRequest> m_later_start_requests;
    QSystemTrayIcon* m_tray_icon = nullptr;
    platform::RuntimeGuardSnapshot m_runtime_guard_state;
    store::ConfigSignatureResult m_config_signature_state;
    std::map<QString, std::function<void()>> m_action_handlers;
    AdminController* m_admin = nullptr;
    HealthController* m_health = nullptr;

    // Sign-in state (session/sign_in.cpp); the pending code fields sit with the lock state.
    bool m_login_running = false;
    std::pair<bool, QString> m_mail_diag_cache{false, QString()};
    double m_mail_diag_cache_at = 0;

    // Timers.
    QTimer* m_refresh_timer = nullptr;

    // Widgets the window updates after construction.
    QLabel* m_hero_title_label = nullptr;
    QLabel* m_hero_subtitle_label = nullptr;
    QLabel* m_owner_badge_label = nullptr;
    QLabel* m_runtime_note_label = nullptr;
    QLabel* m_zero_knowledge_badge_label = nullptr;
    std::map<QString, QLabel*> m_stat_values;
    QGroupBox* m_auth_card = nullptr;
    QLabel* m_auth_heading_label = nullptr;
    QLabel* m_auth_access_badge_label = nullptr;
    QLabel* m_auth_flow_badge_label = nullptr;
    QLabel* m_auth_note_label = nullptr;
    QLabel* m_auth_side_card_label = nullptr;
    QLabel* m_owner_email_caption_label = nullptr;
    QLabel* m_password_caption_label = nullptr;
    QLineEdit* m_owner_email_edit = nullptr;
    QLineEdit* m_password_edit = nullptr;
    QPushButton* m_sign_in_button = nullptr;
    QPushButton* m_recovery_button = nullptr;
    QLabel* m_signed_in_label = nullptr;
    QPushButton* m_sign_out_button = nullptr;
    QPushButton* m_card_panic_lock_button = nullptr;
    /// Local time the current session began, "HH:mm".
    QString m_signed_in_since;
    QGroupBox* m_vault_controls_box = nullptr;
    QLabel* m_vault_password_caption_label = nullptr;
    QLabel* m_algorithm_caption_label = nullptr;
    QLabel* m_watermark_caption_label = nullptr;
    QLineEdit* m_vault_password_edit = nullptr;
    QLineEdit* m_algorithm_edit = nullptr;
    QLineEdit* m_watermark_edit = nullptr;
    QGroupBox* m_action_toolbar_box = nullptr;
    std::vector<std::pair<QPushButton*, QString>> m_action_buttons;
    NoticeBar* m_notice_bar = nullptr;
    QSplitter* m_splitter = nullptr;
    QLabel* m_files_section_label = nullptr;
    QLineEdit* m_filter_edit = nullptr;
    // The secure search's bar above the file list: its progress and Cancel while it runs, then
    // what narrowed the list and Clear Search.
    QWidget* m_search_bar = nullptr;
    QLabel* m_search_label = nullptr;
    QProgressBar* m_search_progress = nullptr;
    QPushButton* m_cancel_search_button = nullptr;
    QPushButton* m_clear_search_button = nullptr;
    std::shared_ptr<std::atomic<bool>> m_search_cancel;
    bool m_search_filter_active = false;
    QStringList m_search_hit_paths;
    DropListWidget* m_file_list = nullptr;
    QLabel* m_drag_hint_label = nullptr;
    QLabel* m_preview_section_label = nullptr;
    QLabel* m_preview_info_label = nullptr;
    QGroupBox* m_quick_panel = nullptr;
    QLabel* m_selected_name_label = nullptr;
    QLabel* m_extension_badge_label = nullptr;
    QLabel* m_risk_status_label = nullptr;
    QPushButton* m_remove_from_list_button = nullptr;
    /// The vault file whose content the preview pane shows, empty when it shows none.
    QString m_previewed_target;
    QLabel* m_session_status_label = nullptr;
    std::vector<std::pair<QPushButton*, QString>> m_quick_action_buttons;
    QPlainTextEdit* m_text_preview = nullptr;
    QLabel* m_image_preview_label = nullptr;
    QWidget* m_pdf_view = nullptr;
    QTabWidget* m_tabs = nullptr;
    QLabel* m_dashboard_heading_label = nullptr;
    QLabel* m_jobs_heading_label = nullptr;
    QLabel* m_file_info_heading_label = nullptr;
    QLabel* m_audit_heading_label = nullptr;
    QLabel* m_management_heading_label = nullptr;
    QLabel* m_jobs_summary_label = nullptr;
    QProgressBar* m_progress_bar = nullptr;
    std::vector<std::pair<QMenu*, QString>> m_menus;
    std::vector<std::pair<QAction*, MenuEntry>> m_menu_actions;

    // Vault views (vault/views.cpp, work/jobs.cpp).
    /// Cached values with the token ("size:mtime_ns:inode") they were computed for.
    std::map<QString, std::pair<QString, QString>> m_sha256_cache;
    std::map<QString, std::pair<QString, QString>> m_file_info_cache;
    std::optional<engine::IntegrityReport> m_dashboard_cache_report;
    QString m_dashboard_cache_signature;
    double m_dashboard_cache_at = 0;
    QString m_audit_cache_text;
    QString m_management_cache_text;
    QString m_dashboard_cache_text;
    QString m_jobs_signature;
    QString m_jobs_counts_line;
    std::vector<store::Job> m_listed_jobs;
    /// Counts list refreshes, so the filter knows whether the rows match the entries.
    quint64 m_list_generation = 0;
    /// The running background scan of the vault list, and whether another was asked for.
    std::future<void> m_file_scan;
    bool m_file_scan_again = false;
    bool m_file_scan_again_selects_container = false;
    std::shared_ptr<engine::OperatorPrompts> m_operator_prompts;
    // Open sessions (open/open_copies.cpp, open/external_open.cpp).
    /// The file list's current single selection as a vault path; empty when none.
    QString selected_file_for_open() const;
    /// Registers the open-session operations with the action registry.
    void register_open_action_handlers();
    /// Starts the worker that decrypts `target`; `keep_copy` as in open_selected. A file whose key
    /// derivation is far too costly for `kdf_cost_limit` is offered to the owner, and opened with
    /// the same password when they agree. False when the worker is busy.
    bool start_open_job(const QString& target,
                        core::SecureBytes password,
                        bool keep_copy,
                        const QString& title_key,
                        std::function<void(const QString& copy_name)> after_open,
                        engine::KdfCostLimit kdf_cost_limit = engine::KdfCostLimit::Bounded);
    /// Starts the worker that decrypts `target` in place for good, as start_open_job does for a
    /// costly file.
    void start_permanent_decrypt(const QString& target,
                                 const std::shared_ptr<store::UserSession>& session,
                                 const std::shared_ptr<core::SecureBytes>& secret,
                                 engine::KdfCostLimit kdf_cost_limit);
    /// Worker: lock check, decryption into a new session folder, repack, counter reset.
    static void prepare_open_payload(OpenJob& job);
    /// Worker: rewrites an old-format file in the current form from its decrypted copy; a
    /// failure is logged and the open goes on.
    static void maybe_repack_target(const OpenJob& job,
                                    const core::EncryptionMetadata& header,
                                    const std::filesystem::path& copy);
    /// Takes over a decrypted copy on the window thread (preview or kept copy, timers, status).
    void finish_open_payload(const std::shared_ptr<OpenJob>& job, bool keep_copy);
    /// The open copy's SHA-256 when it was handed over; an unchanged copy needs no new version.
    std::string m_open_handed_sha256;
    /// Why the last preview showed nothing of its file (policy, size, type); empty when it did.
    QString m_preview_refusal;
    /// The open copy was handed to another program (its folder is watched after the relock).
    bool m_open_handed_out = false;
    /// The relock time-out has passed while another program still holds the copy open.
    bool m_external_waiting_close = false;
    QTimer* m_external_warning_timer = nullptr;
    /// A copy handed out and relocked; its folder stays watched until the session ends.
    struct RelockedCopy
    {
        std::filesystem::path copy;
        std::filesystem::path target;
        core::SecureBytes password;
        QString watermark;
        QString algorithm;
        /// SHA-256 of the content last relocked; a save with the same content adds nothing.
        std::string sha256;
    };
    std::vector<RelockedCopy> m_relocked_copies;
    QFileSystemWatcher* m_relocked_watcher = nullptr;
    QTimer* m_relocked_retry_timer = nullptr;
    /// The PDF document shown by the preview (owned by the window), or null.
    QObject* m_open_preview_pdf_doc = nullptr;
    /// Whether the PDF view may be used; off where the program was built without Qt PDF.
    bool m_pdf_preview_available = true;
    /// True while a permanent decryption runs on the worker; a panic lock cannot stop it.
    bool m_permanent_decrypt_running = false;
    /// The last mount check: mounted or not, and when (wall seconds).
    std::optional<std::pair<bool, double>> m_vhd_mount_cache;

public:
    // --- Sign-in codes (session/codes.cpp) --------------------------------------------------

    /// Shows a fresh authenticator secret (QR picture and text) over `parent` until the owner
    /// types one valid code made from it; nullopt when the owner cancelled. Stores nothing.
    std::optional<AuthenticatorEnrolment> run_authenticator_enrolment(QWidget* parent,
                                                                      const QString& account);
    /// Makes an enrolled secret the one sign-in codes come from, and spends its first code.
    void store_authenticator(const AuthenticatorEnrolment& enrolment);
    /// Send Test of first-run setup: a test mail to the address typed there; e-mail codes become a
    /// choice only when it went out. True when it did.
    bool send_setup_test_mail(SetupDialog& dialog);
    /// The signed-in dialog that switches sign-in codes between the authenticator app and e-mail.
    void edit_sign_in_codes();

    // --- The vault folder, waiting work and quitting (window/shutdown.cpp) ----------------

    /// Opens the vault folder in the system's file manager.
    void open_vault_folder();
    /// True when the vault password field holds a usable password; otherwise asks for it once
    /// (masked, `reason` above the field) and puts the answer into the field. False when the owner
    /// cancelled or the answer is too short (said in a notice).
    bool ensure_vault_password_usable(const QString& reason);
    /// The owner finished typing the vault password: work that waited for it goes on.
    void vault_password_entered();
    /// The one orderly shutdown of every way the program ends (close, Quit, the tray's Exit, a
    /// termination signal, the end of the desktop session): an edited open copy is relocked as a
    /// new version, and every plain copy, preview file and share-viewer copy is securely deleted.
    /// With `ask` and an edited copy the owner is asked first ("Relock and quit" or "Cancel").
    /// False, with nothing ended, when the owner cancelled or an asked-for relock failed; without
    /// `ask` a copy whose relock failed stays, with its record, for the next start. Once done,
    /// later calls return true at once.
    bool shut_down_open_copies(bool ask);
    /// The Quit entry: ends the program even in background mode, after the orderly shutdown.
    void quit_program();
    /// A termination signal (SIGTERM, SIGHUP, SIGINT) reached the program through its pipe.
    void quit_on_signal(int signal_number);
    /// The desktop session ends (log-out, shutdown): orderly shutdown without asking, then quit.
    void end_of_desktop_session();
    /// Routes SIGTERM, SIGHUP and SIGINT into the orderly shutdown for the life of the window.
    void watch_termination_signals();
    /// Relocks the edited copies an earlier run left behind, with the vault password (asked once
    /// when the field is empty), and deletes them; needs a signed-in owner.
    void relock_leftover_copies();
    /// Edited copies of an earlier run waiting for the next sign-in.
    const std::vector<LeftoverCopy>& leftover_copies() const { return m_leftover_copies; }
    /// True once the orderly shutdown has run.
    bool shutdown_done() const { return m_shutdown_done; }

private:
    /// Registers the vault folder, quit and sign-in codes operations with the action registry.
    void register_owner_action_handlers();
    /// The edited copies an earlier run left, found at start; a notice names them.
    void take_over_leftover_copies();
    /// Closes and wipes the open copy when its file is among `paths`, which are about to be
    /// deleted (with `check_only`, only checks). Throws core::Error, closing nothing, when that
    /// copy holds edits that are not relocked.
    void close_open_copy_before_delete(const QStringList& paths, bool check_only = false);
    NotesController* m_notes = nullptr;
    ShareController* m_share = nullptr;
    /// Why the next code prompt expects an authenticator code, shown above it once.
    QString m_code_prompt_hint;
    /// The owner was asked once for the vault password for watched files; reset when it is typed.
    bool m_watch_password_asked = false;
    bool m_shutdown_done = false;
    /// Closing without the question: a signal or the end of the desktop session decided already.
    bool m_quitting = false;
    std::vector<LeftoverCopy> m_leftover_copies;
    QSocketNotifier* m_signal_notifier = nullptr;
    /// Sealed fields of the files opened in this session, by resolved path; forgotten at sign-out.
    std::map<QString, SealedFields> m_sealed_fields;
};

} // namespace desktop
