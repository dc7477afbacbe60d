/*
 * Hands a decrypted working copy of a vault file to the system's default program, relocks it on a
 * timer or on request, and watches for saves that arrive after the relock; it also runs permanent
 * decryption, version restore and the panic lock. open_external checks the configuration and a
 * verification code, then a background open job makes the copy, which launch_external_open_ready
 * hardens and passes to the platform opener. The opener's outcome leads to
 * external_program_started, which arms the relock and warning timers, or to
 * external_program_failed. At relock, a handed-out copy's folder is recorded and watched through
 * m_relocked_copies, so later saves are encrypted into the target until
 * relock_late_saves_and_forget drains that list. The methods share m_open_temp_file,
 * m_open_target_file, m_open_handed_out, m_open_handed_sha256 and the timers, and each write to a
 * vault file is bracketed as the window's own write.
 */
#include "core/environment.h"
#include "core/errors.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/open/open_copy_files.h"
#include "desktop/rules/ui_open.h"
#include "desktop/share/share_controller.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/decryption.h"
#include "engine/file_protection.h"
#include "platform/structured_log.h"
#include "store/catalogue.h"
#include "store/db.h"
#include "store/settings.h"

#include <QDialog>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLineEdit>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FILE_ACCESS_SUBJECT = "Tarnwick file access code";
// Subjects for the email verification codes: one for handing a file to another program, one for
// permanent decryption.
constexpr std::string_view EXTERNAL_ACCESS_SUBJECT = "Tarnwick external access code";
constexpr std::string_view DECRYPT_SUBJECT = "Tarnwick decrypt code";
// Thrown by open_external when a container path is configured but the container is not mounted.
constexpr std::string_view DISK_NOT_MOUNTED =
    "Open External is disabled until the configured VHD container is mounted.";
// The restore dialog offers at most this many saved versions.
constexpr int VERSION_LIST_LIMIT = 20;
// Hold time passed to end_write after a permanent decryption, whether it succeeded or failed.
constexpr double OWN_WRITE_HOLD_SECONDS = 8.0;
// The owner is warned this long before a copy in another program is relocked.
constexpr int RELOCK_WARNING_SECONDS = 15;
// How often a copy another program still holds, or a late save still being written, is looked at.
constexpr int HELD_OPEN_POLL_MS = 2000;
// An opener still running after this long has started the program (some wait for it to end).
constexpr int OPENER_GRACE_MS = 3000;
#ifdef __APPLE__
// The macOS opener. Windows does not use it: it calls start_default_program instead.
constexpr const char* DEFAULT_OPENER = "open";
#else
// The desktop opener on other systems. Its exit status is read to tell whether a program was
// found.
constexpr const char* DEFAULT_OPENER = "xdg-open";
#endif

// The last path component. It serves notices, audit details and status text, never file access.
QString file_name_of(const QString& path)
{
    return QFileInfo(path).fileName();
}

// Resolves dot segments and the existing part of the path through weakly_canonical. On any
// filesystem error it returns the unresolved path, so callers always get a usable path.
fs::path resolved_path(const QString& path)
{
    std::error_code ec;
    const fs::path raw(to_std(path));
    const fs::path out = fs::weakly_canonical(raw, ec);
    return ec ? raw : out;
}

} // namespace

// Binds action names to their methods and creates two single-shot timers. It must run before any
// open or relock, because those methods stop or start m_external_warning_timer and
// m_relocked_retry_timer without a null check.
void MainWindow::register_open_action_handlers()
{
    m_action_handlers["open_preview"] = [this] { open_selected(); };
    m_action_handlers["open_external"] = [this] { open_external(); };
    m_action_handlers["relock_open_file"] = [this] { relock_current(); };
    m_action_handlers["decrypt_file"] = [this] { decrypt_selected_file(); };
    m_action_handlers["restore_version"] = [this] { restore_version_dialog(); };
    // The preview timer and the external-open timer are created elsewhere; only their timeouts are
    // bound here. When the external-open timer fires, it runs the automatic relock.
    connect(m_preview_session_timer, &QTimer::timeout, this, &MainWindow::expire_preview_session);
    connect(m_external_open_timer, &QTimer::timeout, this, &MainWindow::auto_relock_open_file);
    m_external_warning_timer = new QTimer(this);
    m_external_warning_timer->setObjectName("external_warning_timer");
    // Single-shot, so each start gives exactly one warning. external_program_started starts it,
    // and relock_current stops it.
    m_external_warning_timer->setSingleShot(true);
    connect(m_external_warning_timer, &QTimer::timeout, this, [this] {
        // A relock between the start and the timeout clears the temp path or the handed-out flag,
        // so no warning appears for a copy already gone.
        if (!m_open_handed_out || m_open_temp_file.isEmpty()) {
            return;
        }
        // The notice key carries the copy's path, so each handed-out copy is keyed apart from any
        // earlier one.
        show_notice_once("info",
                         qtr("open_external"),
                         to_qstring(tr_format("external_relock_warning",
                                              {{"name", to_std(file_name_of(m_open_target_file))},
                                               {"seconds", std::to_string(RELOCK_WARNING_SECONDS)}})),
                         "external-warning:" + m_open_temp_file);
    });
    m_relocked_retry_timer = new QTimer(this);
    m_relocked_retry_timer->setObjectName("relocked_retry_timer");
    m_relocked_retry_timer->setSingleShot(true);
    // It retries late-save checks that found a copy still held or unreadable. Each check restarts
    // it only when it is still needed.
    connect(m_relocked_retry_timer, &QTimer::timeout, this, &MainWindow::check_relocked_copies);
}

// --- External open ------------------------------------------------------------------------------

void MainWindow::open_external()
{
    touch_activity();
    try {
        ensure_runtime_safe_for_sensitive_ops();
        ensure_feature_allowed("allow_external_open", "open_external");
        // A configured container disk must hold the copy; without one the default vault serves,
        // as it does for every other operation on this system.
        if (!core::trim(store::get_config("container_vhd_path")).empty() &&
            !is_vhd_mounted_for_external_open()) {
            throw core::Error(std::string(DISK_NOT_MOUNTED));
        }
        // Any answer other than Yes ends the action before a code is asked for or anything is
        // decrypted.
        if (MessageBox::question(this,
                                 qtr("external_open_warning_title"),
                                 qtr("external_open_warning_body")) != MessageBox::Button::Yes) {
            return;
        }
        // A copy already on disk, such as one opened for preview, is handed out as it is.
        // code_checked stays false here, so launch_external_open_ready asks for the code itself.
        if (!m_open_temp_file.isEmpty() && QFileInfo::exists(m_open_temp_file)) {
            launch_external_open_ready();
            return;
        }
        require_session();
        const QString target = selected_file_for_open();
        if (target.isEmpty()) {
            throw core::Error(tr_text("no_file_selected"));
        }
        // The selected file must not conflict with an open session before the password and code
        // are asked for.
        ensure_no_active_open_session(target);
        core::SecureBytes password = validate_vault_password();
        // One code covers decrypting the file and handing it over: both are this one request.
        require_email_verification_for_action(
            to_qstring(EXTERNAL_ACCESS_SUBJECT),
            "opening " + file_name_of(target) + " externally",
            to_qstring(tr_format("code_action_open_external", {{"name", to_std(file_name_of(target))}})));
        // keep_copy asks the job to leave the decrypted copy in place. The callback runs after the
        // job finishes and ignores the path it is given.
        start_open_job(
            target, std::move(password), /*keep_copy=*/true, "open_external", [this](const QString&) {
                try {
                    // The code was verified just above, so the launch does not ask a second time.
                    launch_external_open_ready(/*code_checked=*/true);
                } catch (const std::exception& error) {
                    // The copy stays the open session, without a timer, until it is relocked.
                    const QString message = QString::fromUtf8(error.what());
                    show_notice_once("critical", qtr("open_external"), message, "external-open:" + message);
                }
            });
    } catch (const std::exception& error) {
        // The notice key includes the message text, so one key covers each distinct error.
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("open_external"), message, "external-open:" + message);
    }
}

void MainWindow::launch_external_open_ready(bool code_checked)
{
    // Precondition: a copy must exist on disk. Otherwise nothing can be handed out, and the caller
    // gets an error.
    if (m_open_temp_file.isEmpty() || !QFileInfo::exists(m_open_temp_file)) {
        throw core::Error(tr_text("no_open_file_relock"));
    }
    if (!code_checked) {
        const QString name = file_name_of(m_open_target_file);
        require_email_verification_for_action(
            to_qstring(EXTERNAL_ACCESS_SUBJECT),
            "opening " + name + " externally",
            to_qstring(tr_format("code_action_open_external", {{"name", to_std(name)}})));
    }
    // Once the copy is handed out, the preview timer no longer governs it; the external timers
    // take over.
    m_preview_session_timer->stop();
    // The path is captured by value. Every later callback compares it with m_open_temp_file to
    // notice a relock or a new copy in the meantime.
    const QString handed = m_open_temp_file;
    const fs::path copy(to_std(handed));
    // The copy is made read-only before another program gets it.
    engine::harden_temp_file(copy, /*read_only=*/true);
    // From here on the copy may be in another program's hands: its relock keeps watching.
    m_open_handed_out = true;
    // Clears any waiting state left by an earlier handed-out copy, so auto_relock_open_file starts
    // with no release pending.
    m_external_waiting_close = false;
#ifdef _WIN32
    try {
        start_default_program(copy);
    } catch (const std::exception& error) {
        // On Windows the launch fails or succeeds at once, and the failure path runs before any
        // timer is armed.
        external_program_failed(handed, QString::fromUtf8(error.what()));
        return;
    }
    external_program_started(handed);
#else
    // The opener's result decides: one that cannot start, or ends with an error (no program for
    // the type), opened nothing, and the owner must not be told otherwise.
    auto* opener = new QProcess(this);
    opener->setProgram(DEFAULT_OPENER);
    opener->setArguments({handed});
    // The opener's output is discarded. Only its exit status and start errors are read.
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    // Three outcomes race: the opener finishing, failing to start, or still running at the grace
    // deadline. The shared flag lets only the first report success. The lambdas outlive this call,
    // so the flag is held by a shared pointer.
    auto settled = std::make_shared<bool>(false);
    connect(opener,
            &QProcess::finished,
            this,
            [this, opener, handed, settled](int code, QProcess::ExitStatus status) {
                opener->deleteLater();
                // Exit code 0 means a program was found. Started is reported unless the grace
                // timer already did.
                if (status == QProcess::NormalExit && code == 0) {
                    if (!*settled) {
                        *settled = true;
                        external_program_started(handed);
                    }
                    return;
                }
                *settled = true;
                external_program_failed(
                    handed,
                    to_qstring(
                        tr_format("external_opener_status",
                                  {{"program", DEFAULT_OPENER},
                                   {"status", std::to_string(status == QProcess::NormalExit ? code : -1)}})));
            });
    connect(opener,
            &QProcess::errorOccurred,
            this,
            [this, opener, handed, settled](QProcess::ProcessError error) {
                // Qt also emits finished for crashes, so only a failed start needs handling here;
                // other errors return and wait for finished.
                if (error != QProcess::FailedToStart) {
                    return;
                }
                opener->deleteLater();
                *settled = true;
                external_program_failed(
                    handed, to_qstring(tr_format("external_opener_missing", {{"program", DEFAULT_OPENER}})));
            });
    // An opener still running after 3 s is taken as having started the program. Some openers wait
    // until the program closes, and their late exit status then matters only if it is an error.
    QTimer::singleShot(OPENER_GRACE_MS, this, [this, handed, settled] {
        if (!*settled) {
            *settled = true;
            external_program_started(handed);
        }
    });
    // The opener starts only after every signal is connected, so no outcome is missed.
    opener->start();
    refresh_action_states();
#endif
}

void MainWindow::external_program_started(const QString& copy)
{
    // Ignores a report about a copy that was relocked, locked or replaced meanwhile, so it cannot
    // arm timers for a later session.
    if (copy != m_open_temp_file || !m_open_handed_out) {
        return; // relocked, locked or replaced meanwhile
    }
    const int seconds = external_open_timeout();
    m_external_open_timer->start(seconds * 1000);
    // The warning comes RELOCK_WARNING_SECONDS before the relock. With a 60 s timeout, the relock
    // is at 60000 ms and the warning at 45000 ms. With a 10 s timeout, the warning is clamped to 0
    // ms and shows at once.
    m_external_warning_timer->start(std::max(0, seconds - RELOCK_WARNING_SECONDS) * 1000);
    if (m_session) {
        store::log_audit(m_session->username,
                         "open_external",
                         to_std(m_open_target_file),
                         "success",
                         "timeout=" + std::to_string(seconds));
    }
    refresh_action_states();
    set_status(to_qstring(tr_format("external_auto_relock", {{"seconds", std::to_string(seconds)}})));
}

void MainWindow::external_program_failed(const QString& copy, const QString& detail)
{
    // A failure for a copy no longer current is only logged, because the current session is not
    // its own.
    if (copy != m_open_temp_file) {
        platform::log_event("warn", {{"message", "Default program failed for a copy no longer open"}});
        return;
    }
    const QString name = file_name_of(m_open_target_file);
    // An empty hash, for an unreadable or missing copy, counts as unedited. The copy is then
    // discarded instead of encrypted back.
    const std::string now = file_sha256(fs::path(to_std(copy)));
    // The copy counts as edited only when it can be read and its hash differs from the one
    // recorded when it was handed out.
    const bool edited = !now.empty() && now != m_open_handed_sha256;
    if (m_session) {
        store::log_audit(
            m_session->username, "open_external", to_std(m_open_target_file), "failed", to_std(detail));
    }
    if (edited) {
        // Something did change the copy before the error: the edit is kept, as at any relock.
        show_notice_once("critical",
                         qtr("open_external"),
                         to_qstring(tr_format("external_open_failed_edited",
                                              {{"name", to_std(name)}, {"detail", to_std(detail)}})),
                         "external-failed:" + copy);
        // relock_current encrypts the edit into the vault, and since the copy was handed out, it
        // also keeps watching its folder.
        relock_current();
        return;
    }
    // Unedited copy: the warning is stopped, the copy's artifacts are removed and the session is
    // reset, without any relock.
    m_external_warning_timer->stop();
    cleanup_open_temp_artifacts();
    reset_open_session_state(/*clear_preview=*/true);
    const QString message =
        to_qstring(tr_format("external_open_failed", {{"name", to_std(name)}, {"detail", to_std(detail)}}));
    set_status(message);
    show_notice_once("critical", qtr("open_external"), message, "external-failed:" + copy);
}

void MainWindow::auto_relock_open_file()
{
    // With no copy, target or session there is nothing to relock, so the leftovers are simply
    // cleared.
    if (m_open_temp_file.isEmpty() || m_open_target_file.isEmpty() || !m_session) {
        cleanup_open_temp_artifacts();
        reset_open_session_state(/*clear_preview=*/true);
        return;
    }
    const QString name = file_name_of(m_open_target_file);
    // The program that shows the copy may still save it: the relock waits until it lets go.
    if (m_open_handed_out && file_held_open(fs::path(to_std(m_open_temp_file)))) {
        if (!m_external_waiting_close) {
            m_external_waiting_close = true;
            set_status(to_qstring(
                tr_format("external_relock_waiting",
                          {{"name", to_std(name)}, {"seconds", std::to_string(RELOCK_WARNING_SECONDS)}})));
        }
        m_external_open_timer->start(HELD_OPEN_POLL_MS);
        return;
    }
    // The copy was just released after a wait. The owner gets one more warning, and the relock
    // runs 15 s later. For example, with a 60 s timeout and the file held until 70 s, polls run at
    // 62, 64 and so on up to 70, and the relock comes at 85 s unless the file is held again.
    if (m_external_waiting_close) {
        m_external_waiting_close = false;
        // This key differs from the one used by the earlier warning timer, so both warnings can
        // appear for one copy.
        show_notice_once("info",
                         qtr("open_external"),
                         to_qstring(tr_format(
                             "external_relock_warning",
                             {{"name", to_std(name)}, {"seconds", std::to_string(RELOCK_WARNING_SECONDS)}})),
                         "external-warning-closed:" + m_open_temp_file);
        m_external_open_timer->start(RELOCK_WARNING_SECONDS * 1000);
        return;
    }
    // A failed relock has said so in its notice and keeps the copy; "done" would be untrue then.
    if (!relock_current()) {
        return;
    }
    // The unmount is requested only after a successful relock.
    request_auto_unmount();
    set_status(qtr("external_auto_relock_done"));
}

// --- Late saves ---------------------------------------------------------------------------------

void MainWindow::watch_relocked_copy(const fs::path& copy, const fs::path& target, const std::string& sha256)
{
    // The copy's own folder holds the record and is the path watched for late saves.
    const fs::path folder = copy.parent_path();
    try {
        // A later start then keeps only a save that differs from what the vault already holds.
        write_open_copy_record(folder, {target, copy.filename().string(), sha256});
    } catch (const std::exception& error) {
        platform::log_event("warn", {{"message", error.what()}});
    }
    // One watcher is created on first use and serves every relocked copy. Any change in a watched
    // folder triggers a full check.
    if (m_relocked_watcher == nullptr) {
        m_relocked_watcher = new QFileSystemWatcher(this);
        connect(m_relocked_watcher,
                &QFileSystemWatcher::directoryChanged,
                this,
                &MainWindow::check_relocked_copies);
    }
    // When the folder cannot be watched, the copy is still tracked. relock_late_saves_and_forget
    // still handles it, and so does any check triggered for another folder.
    if (!m_relocked_watcher->addPath(to_qstring(folder.string()))) {
        platform::log_event("warn", {{"message", "A relocked copy's folder cannot be watched"}});
    }
    // Each entry keeps its own copy of the password, watermark and algorithm. The open session's
    // fields are reset right after the relock, but late saves still need them.
    m_relocked_copies.push_back(RelockedCopy{
        copy, target, core::SecureBytes(m_open_password), m_open_watermark, m_open_algorithm, sha256});
}

void MainWindow::check_relocked_copies()
{
    bool retry = false;
    bool saved = false;
    // Index-based loop so each entry is modified in place. No entry is added or removed during the
    // pass.
    for (std::size_t i = 0; i < m_relocked_copies.size(); ++i) {
        RelockedCopy& watched = m_relocked_copies[i];
        std::error_code ec;
        // symlink_status does not follow links, so a link in place of the copy is skipped, as is a
        // deleted copy. The entry stays in the list.
        if (!fs::is_regular_file(fs::symlink_status(watched.copy, ec))) {
            continue;
        }
        // Still being written, or held by the program that saved it: looked at again shortly.
        if (file_held_open(watched.copy)) {
            retry = true;
            continue;
        }
        const std::string now = file_sha256(watched.copy);
        if (now.empty()) {
            retry = true;
            continue;
        }
        // The content equals what the vault holds, so only the plain copy is removed. Its entry
        // stays, and later passes skip it as missing.
        if (now == watched.sha256) {
            // The vault already holds exactly this: the plain copy only goes.
            engine::best_effort_secure_delete(watched.copy);
            continue;
        }
        // Without a session, nothing can be encrypted. The copy waits, without a retry, for the
        // next folder change or the final drain.
        if (!m_session) {
            continue;
        }
        const std::string name = watched.target.filename().string();
        try {
            reencrypt_copy_into(
                watched.copy, watched.target, watched.password, watched.watermark, watched.algorithm);
            // The new hash is stored in memory and in the record, so the same content is not
            // encrypted twice, while a later, different save triggers again.
            watched.sha256 = now;
            try {
                write_open_copy_record(watched.copy.parent_path(),
                                       {watched.target, watched.copy.filename().string(), now});
            } catch (const std::exception& error) {
                platform::log_event("warn", {{"message", error.what()}});
            }
            saved = true;
            // The key includes the hash, so each distinct saved content gets its own notice.
            show_notice_once("info",
                             qtr("relock"),
                             to_qstring(tr_format("external_late_save_relocked", {{"name", name}})),
                             "late-save:" + to_qstring(watched.copy.string()) + ":" + to_qstring(now));
        } catch (const std::exception& error) {
            // The copy stays with its record: a later check, the quit or the next start keeps it.
            show_notice_once(
                "critical",
                qtr("relock"),
                to_qstring(tr_format("external_late_save_failed", {{"name", name}, {"error", error.what()}})),
                "late-save-failed:" + to_qstring(watched.copy.string()));
        }
    }
    // A single retry covers every copy that was held or unreadable in this pass.
    if (retry) {
        m_relocked_retry_timer->start(HELD_OPEN_POLL_MS);
    }
    // The views are refreshed once for all the saves this pass encrypted.
    if (saved) {
        refresh_all();
    }
}

// One parent folder per watched copy, in list order. Duplicates are not removed.
std::vector<fs::path> MainWindow::relocked_copy_folders() const
{
    std::vector<fs::path> folders;
    for (const RelockedCopy& watched : m_relocked_copies) {
        folders.push_back(watched.copy.parent_path());
    }
    return folders;
}

// Final pass over all relocked copies. It encrypts any changed save, wipes each copy's folder, and
// returns the names of targets whose save could not be encrypted.
QStringList MainWindow::relock_late_saves_and_forget(bool wipe_unsaved)
{
    QStringList lost;
    for (const RelockedCopy& watched : m_relocked_copies) {
        std::error_code ec;
        const bool present = fs::is_regular_file(fs::symlink_status(watched.copy, ec));
        // A missing or unreadable copy has an empty hash and is treated as having nothing to save.
        // Unlike check_relocked_copies, this pass does not wait for held files.
        const std::string now = present ? file_sha256(watched.copy) : std::string();
        bool keep = false;
        if (present && !now.empty() && now != watched.sha256) {
            try {
                if (!m_session) {
                    // A missing session counts as a failed relock, so that file's name is reported
                    // as lost.
                    throw core::Error("No session");
                }
                reencrypt_copy_into(
                    watched.copy, watched.target, watched.password, watched.watermark, watched.algorithm);
            } catch (const std::exception& error) {
                platform::log_event("warn",
                                    {{"message", "A late save could not be relocked"},
                                     {"target", watched.target.string()},
                                     {"error", error.what()}});
                lost << to_qstring(watched.target.filename().string());
                // Kept with its record for the next start unless everything is wiped now.
                keep = !wipe_unsaved;
            }
        }
        if (!keep) {
            // The whole folder goes, including the record, once its save is in the vault or
            // nothing differed.
            wipe_tree(watched.copy.parent_path());
        }
    }
    // Every watched folder is dropped. The watcher object itself is kept for later copies.
    if (m_relocked_watcher != nullptr && !m_relocked_watcher->directories().isEmpty()) {
        static_cast<void>(m_relocked_watcher->removePaths(m_relocked_watcher->directories()));
    }
    if (m_relocked_retry_timer != nullptr) {
        m_relocked_retry_timer->stop();
    }
    // Entries are dropped, and with them their password copies. Later folder changes find nothing
    // to check.
    m_relocked_copies.clear();
    return lost;
}

// --- Relock -------------------------------------------------------------------------------------

bool MainWindow::relock_current()
{
    touch_activity();
    try {
        // The session and the copy's paths are checked first. A failure here stops no timer and
        // changes no state.
        require_session();
        if (m_open_temp_file.isEmpty() || m_open_target_file.isEmpty()) {
            throw core::Error(tr_text("no_open_file_relock"));
        }
        // All timers stop before any file work, so no timeout can start a second relock or a
        // warning in the middle of this one.
        m_external_open_timer->stop();
        m_external_warning_timer->stop();
        m_external_waiting_close = false;
        m_preview_session_timer->stop();
        // A PDF view reads the copy: it lets go before the copy is overwritten and deleted.
        clear_preview_widgets();
        const fs::path copy(to_std(m_open_temp_file));
        const fs::path target(to_std(m_open_target_file));
        // Hashed before anything touches the copy. An empty result, for an unreadable copy, never
        // matches and leads to re-encryption.
        const std::string current = file_sha256(copy);
        // The other program may still show the copy and save it later: its folder stays, watched.
        const bool handed_out = m_open_handed_out;
        // Unchanged content adds no version. A handed-out copy loses only its file, because its
        // folder stays for the watcher; a preview copy is removed through remove_temp_path.
        if (!current.empty() && current == m_open_handed_sha256) {
            // Nothing was changed: a new version would only push the real history out.
            if (handed_out) {
                engine::best_effort_secure_delete(copy);
            } else {
                remove_temp_path(copy);
            }
            store::log_audit(m_session->username, "relock", target.string(), "success", "unchanged");
        } else if (handed_out) {
            // A handed-out copy is encrypted in without removing its folder, because the other
            // program may save into it again.
            reencrypt_copy_into(copy, target, m_open_password, m_open_watermark, m_open_algorithm);
        } else {
            // A copy that was never handed out is encrypted and then removed together with its
            // session folder.
            reencrypt_open_copy(copy, target);
        }
        if (handed_out) {
            // The copy is watched with the hash relocked now, so a later save equal to it is only
            // deleted.
            watch_relocked_copy(copy, target, current);
        }
        // Clearing the path first makes pending opener callbacks, which compare against it, do
        // nothing for this copy.
        m_open_temp_file.clear();
        cleanup_open_temp_artifacts();
        reset_open_session_state(/*clear_preview=*/true);
        request_auto_unmount();
        set_status(qtr("reencrypted_open_file"));
        refresh_all();
        return true;
    } catch (const std::exception& error) {
        QString message = QString::fromUtf8(error.what());
        // A failure before the path was cleared leaves the copy as the open session, and the owner
        // is told it was kept.
        if (!m_open_temp_file.isEmpty()) {
            message += "\n" + qtr("relock_copy_kept");
        }
        refresh_action_states();
        show_notice_once("critical", qtr("relock"), message, "relock:" + message);
        // False tells auto_relock_open_file not to report the relock as done.
        return false;
    }
}

// --- Permanent decryption -----------------------------------------------------------------------

void MainWindow::start_permanent_decrypt(const QString& target,
                                         const std::shared_ptr<store::UserSession>& session,
                                         const std::shared_ptr<core::SecureBytes>& secret,
                                         engine::KdfCostLimit kdf_cost_limit)
{
    // Everything the background work needs is captured as a value or shared pointer. The work
    // reads no member of this window.
    const fs::path path(to_std(target));
    const std::vector<fs::path> folders = active_container_folders();
    // Filled by the work when key derivation would cost more than kdf_cost_limit allows. The error
    // callback reads it to offer a retry.
    auto costly = std::make_shared<std::optional<std::pair<std::string, core::KdfCost>>>();
    auto work = [ignore = m_ignore_watch_paths, session, secret, path, folders, costly, kdf_cost_limit] {
        // The container folders stay unlocked for the whole decryption.
        const UnlockScope scope(folders);
        // The plain file takes the container's place: the watcher must not encrypt it again.
        const std::string own = path.lexically_normal().string();
        // Every exit, including the costly-derivation error, closes the ignore window with the
        // same hold time before the error is passed on.
        ignore->begin_write(own);
        try {
            engine::PermanentDecryptOptions options;
            options.kdf_cost_limit = kdf_cost_limit;
            engine::decrypt_item_permanent(path, core::as_text(*secret), *session, options);
        } catch (const engine::CostlyKeyDerivationError& error) {
            *costly = std::make_pair(error.cost(), error.estimate());
            ignore->end_write(own, wall_seconds(), OWN_WRITE_HOLD_SECONDS);
            throw;
        } catch (...) {
            ignore->end_write(own, wall_seconds(), OWN_WRITE_HOLD_SECONDS);
            throw;
        }
        ignore->end_write(own, wall_seconds(), OWN_WRITE_HOLD_SECONDS);
    };
    // run's result is stored as the running flag. Each of the three callbacks clears it, and the
    // panic lock reads it for its status.
    m_permanent_decrypt_running = m_runner->run(
        "Decrypting " + file_name_of(target) + "...",
        std::move(work),
        [this] {
            m_permanent_decrypt_running = false;
            set_status(qtr("decrypt_completed"));
            refresh_all();
        },
        [this, target, session, secret, costly](const QString& error) {
            m_permanent_decrypt_running = false;
            if (*costly) {
                // Nothing was derived or written yet: with the owner's consent the same password
                // and code go on, without asking again.
                const quint64 generation = session_generation();
                if (allow_costly_file("decrypt_file", target, (*costly)->first, (*costly)->second) &&
                    session_is_current(generation)) {
                    // The retry reuses the same session snapshot and password and lifts the cost
                    // limit.
                    start_permanent_decrypt(target, session, secret, engine::KdfCostLimit::AllowCostly);
                } else {
                    set_status(error);
                }
                return;
            }
            // Other errors, wrong password included, go to the shared open error handling.
            handle_open_error(target, error, "decrypt_file");
        },
        [this] { m_permanent_decrypt_running = false; });
}

void MainWindow::decrypt_selected_file()
{
    touch_activity();
    // Declared outside the try, so the handler can tell a wrong password for a chosen file from
    // other errors.
    QString target;
    try {
        ensure_runtime_safe_for_sensitive_ops();
        require_session();
        // In strict zero-knowledge mode, permanent decryption is refused before a file is even
        // selected.
        if (store::get_enterprise_controls().strict_zero_knowledge_mode) {
            throw core::Error(tr_text("decrypt_blocked_strict_zero"));
        }
        target = selected_file_for_open();
        if (target.isEmpty()) {
            throw core::Error(tr_text("no_file_selected"));
        }
        ensure_no_active_open_session(target);
        // Its relock would save the plain file as a "version" and encrypt it again.
        if (!m_open_target_file.isEmpty() && QFileInfo(m_open_target_file) == QFileInfo(target)) {
            throw core::Error(tr_text("relock_before_opening_other"));
        }
        check_file_not_locked(target);
        core::SecureBytes password = validate_vault_password();
        require_email_verification_for_action(
            to_qstring(DECRYPT_SUBJECT),
            "decrypting " + file_name_of(target),
            to_qstring(tr_format("code_action_decrypt", {{"name", to_std(file_name_of(target))}})));

        // The work gets its own copy of the session with a cloned account key. It does not depend
        // on m_session, which the panic lock ends.
        auto session = std::make_shared<store::UserSession>(
            store::UserSession{m_session->user_id, m_session->username, m_session->account_key.clone()});
        auto secret = std::make_shared<core::SecureBytes>(std::move(password));
        start_permanent_decrypt(target, session, secret, engine::KdfCostLimit::Bounded);
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        // A wrong password for a selected file goes through the file's wrong-password handling.
        // Its notice is keyed by the file, not by the message.
        if (!target.isEmpty() && is_wrong_password_message(to_std(message))) {
            handle_wrong_file_password(target);
            show_notice_once(
                "critical", qtr("decrypt_file"), qtr("wrong_file_password"), "decrypt-password:" + target);
        } else {
            show_notice_once("critical", qtr("decrypt_file"), message, "decrypt:" + message);
        }
    }
}

// --- Versions -----------------------------------------------------------------------------------

void MainWindow::restore_version_dialog()
{
    touch_activity();
    try {
        require_session();
        const QString target = selected_file_for_open();
        if (target.isEmpty()) {
            throw core::Error(tr_text("no_file_selected"));
        }
        // The open copy would be encrypted back over the restored file at its relock.
        if (!m_open_target_file.isEmpty() && QFileInfo(m_open_target_file) == QFileInfo(target)) {
            throw core::Error(tr_text("restore_blocked_open_session"));
        }
        fs::path resolved;
        {
            // The path is resolved while the container folders are unlocked. The scope ends at the
            // closing brace.
            const UnlockScope scope = unlocked_directory(active_container_folders());
            resolved = resolved_path(target);
        }
        const std::vector<store::FileVersion> versions =
            store::list_file_versions(resolved.string(), VERSION_LIST_LIMIT);
        if (versions.empty()) {
            throw core::Error(tr_text("no_saved_versions"));
        }
        QStringList items;
        for (const store::FileVersion& version : versions) {
            // Each item's text carries the version id, which version_id_from_choice reads back
            // after the choice.
            items << to_qstring(version_choice_text(
                version.id, version.created_at, fs::path(version.version_path).filename().string()));
        }
        const auto choice = MessageBox::get_item(this, qtr("restore_version"), qtr("choose_version"), items);
        // Cancelling the dialog ends the action without an error.
        if (!choice) {
            return;
        }
        const std::optional<std::int64_t> id = version_id_from_choice(to_std(*choice));
        // The id must match one of the versions listed for this file. A text with no id, or an id
        // of another file, matches nothing and is refused.
        const auto chosen = std::find_if(
            versions.begin(), versions.end(), [&](const store::FileVersion& v) { return id && v.id == *id; });
        if (chosen == versions.end()) {
            throw core::Error("The chosen version is not a saved version of this file.");
        }
        const fs::path version_file(chosen->version_path);
        // A row could name any file; only copies in our own versions folder are put back.
        if (!is_inside_folder(version_file, store::get_app_dir() / engine::VERSIONS_DIR_NAME)) {
            throw core::Error("The version file is not in the versions folder: " + version_file.string());
        }
        std::error_code ec;
        // With ec, a filesystem error reads as not a regular file, so it gives the same "no longer
        // exists" error.
        if (!fs::is_regular_file(version_file, ec)) {
            throw core::Error("The version file no longer exists: " + version_file.string());
        }
        {
            // The file is unprotected, replaced and protected again inside one own-write window.
            // On failure, protection is restored before the window closes and the error is passed
            // on.
            const UnlockScope scope = unlocked_directory(active_container_folders());
            begin_own_write(resolved);
            try {
                engine::unprotect_encrypted_path(resolved);
                replace_with_copy(version_file, resolved);
                engine::protect_encrypted_path(resolved);
            } catch (...) {
                engine::protect_encrypted_path(resolved);
                end_own_write(resolved);
                throw;
            }
            end_own_write(resolved);
        }
        // The audit entry names the restored version's id.
        store::log_audit(m_session->username,
                         "restore_version",
                         resolved.string(),
                         "success",
                         "version_id=" + std::to_string(chosen->id));
        set_status(qtr("encrypted_version_restored"));
        refresh_all();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("restore_version"), message, "restore-version:" + message);
    }
}

// --- Panic lock ---------------------------------------------------------------------------------

void MainWindow::panic_lock()
{
    // The timers stop first, so no relock or warning runs during the lock.
    m_external_open_timer->stop();
    m_external_warning_timer->stop();
    m_preview_session_timer->stop();
    // Whatever is still running (a preview decrypting, a code prompt) belongs to the session that
    // ends here: its late result removes what it made and shows nothing.
    advance_session_generation();
    clear_preview_widgets();

    QString lost_copy;
    // Only an edited copy is encrypted back. An unreadable copy hashes empty, differs from the
    // recorded hash, and is also tried; if that fails, its name is reported as lost.
    if (!m_open_temp_file.isEmpty() && !m_open_target_file.isEmpty() && m_session) {
        const fs::path copy(to_std(m_open_temp_file));
        const fs::path target(to_std(m_open_target_file));
        const bool edited = file_sha256(copy) != m_open_handed_sha256;
        if (edited) {
            try {
                // On success reencrypt_open_copy removes the copy and its session folder.
                reencrypt_open_copy(copy, target);
            } catch (const std::exception& error) {
                // The copy is wiped below whatever happens; the owner learns which edits are gone.
                platform::log_event("warn",
                                    {{"message", "Panic lock could not relock an edited copy; it is wiped"},
                                     {"path", copy.string()},
                                     {"target", target.string()},
                                     {"error", error.what()}});
                lost_copy = file_name_of(m_open_target_file);
            }
        }
    }

    // Saves that reached relocked copies' folders are relocked before everything is wiped.
    const QStringList lost_late = relock_late_saves_and_forget(/*wipe_unsaved=*/true);

    // Only this thread reads the fields below; nothing can interleave before the sign-out.
    try {
        // Everything goes but the edited copies an earlier run left for the next sign-in.
        const fs::path root = external_temp_root();
        // Entries are collected before any is wiped, so deleting does not disturb the iteration.
        // Any iteration error simply ends the listing.
        std::vector<fs::path> entries;
        std::error_code ec;
        for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            entries.push_back(it->path());
        }
        for (const fs::path& entry : entries) {
            // Session folders named in m_leftover_copies survive, and everything else under the
            // root is wiped.
            const bool kept = std::any_of(
                m_leftover_copies.begin(), m_leftover_copies.end(), [&entry](const LeftoverCopy& leftover) {
                    return leftover.session_folder == entry;
                });
            if (!kept) {
                wipe_tree(entry);
            }
        }
        // The root itself goes only when no leftover copy needs it.
        if (m_leftover_copies.empty()) {
            wipe_tree(root);
        }
    } catch (const std::exception& error) {
        platform::log_event("warn", {{"message", std::string("Panic lock wipe failed: ") + error.what()}});
    }
    cleanup_open_temp_artifacts();
    reset_open_session_state();
    share().discard_share_view_copy();
    // Both password fields are cleared before the session ends.
    if (m_password_edit != nullptr) {
        m_password_edit->clear();
    }
    if (m_vault_password_edit != nullptr) {
        m_vault_password_edit->clear();
    }
    end_session();
    drop_pending_verification();
    // Notes, stored passwords and code prompts show secrets of the session that just ended.
    for (QDialog* dialog : findChildren<QDialog*>()) {
        if (dialog->isVisible()) {
            dialog->reject();
        }
    }
    try {
        // The watcher restarts without the ended session.
        stop_watcher();
        start_watcher();
        // The stored account key for the primary user is cleared. The call's result is ignored.
        static_cast<void>(store::clear_account_key(to_std(m_primary_username)));
        request_auto_unmount();
        QString status = qtr("panic_completed");
        // A permanent decryption still running finishes on its own session snapshot, so the status
        // says so.
        if (m_permanent_decrypt_running) {
            status += " " + qtr("panic_decrypt_still_running");
        }
        set_status(status);
        refresh_all();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("panic_lock"), message, "panic-lock:" + message);
    }
    // Lost names are joined with ", " after the open copy's name. For example, "a.docx" plus late
    // save "b.pdf" becomes "a.docx, b.pdf".
    for (const QString& name : lost_late) {
        lost_copy += (lost_copy.isEmpty() ? QString() : QString(", ")) + name;
    }
    if (!lost_copy.isEmpty()) {
        show_notice_once("critical",
                         qtr("panic_lock"),
                         to_qstring(tr_format("panic_relock_lost", {{"name", to_std(lost_copy)}})),
                         "panic-lost:" + lost_copy);
    }
    refresh_action_states();
}

// Encrypts the open session's copy with the session's own password, watermark and algorithm, then
// removes it. A failure throws before the removal, so the copy stays.
void MainWindow::reencrypt_open_copy(const fs::path& copy, const fs::path& target)
{
    reencrypt_copy_into(copy, target, m_open_password, m_open_watermark, m_open_algorithm);
    // The engine took the copy; its session folder (with the record of what was handed out) goes.
    remove_temp_path(copy);
}

// Encrypts a plain copy into its vault file with the given secrets. It needs a session and an
// existing target, and it brackets the write as the window's own so the watcher does not act on
// it.
void MainWindow::reencrypt_copy_into(const fs::path& copy,
                                     const fs::path& target,
                                     const core::SecureBytes& password,
                                     const QString& watermark,
                                     const QString& algorithm)
{
    if (!m_session) {
        throw core::Error(tr_text("please_log_in_first"));
    }
    // The container folders stay unlocked until this function returns.
    const UnlockScope scope = unlocked_directory(active_container_folders());
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) {
        // A vault file deleted while its copy was open stays deleted.
        throw core::Error(tr_format("relock_target_gone", {{"name", target.filename().string()}}));
    }
    // The own-write window closes on both success and failure. A failure is passed on to the
    // caller.
    begin_own_write(target);
    try {
        engine::reencrypt_open_file(
            copy, target, core::as_text(password), *m_session, to_std(watermark), to_std(algorithm));
    } catch (...) {
        end_own_write(target);
        throw;
    }
    end_own_write(target);
}

} // namespace desktop
