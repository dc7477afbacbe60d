// The owner's vault folder, work that waits for the vault password, and the one orderly way the
// program ends: no plain copy outlives it, and no edit is lost on the way out.

#include "core/errors.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/share/share_controller.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "desktop/window/termination_signals.h"
#include "engine/decryption.h"
#include "engine/file_protection.h"
#include "platform/structured_log.h"
#include "store/db.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace desktop {

namespace fs = std::filesystem;

namespace {

// Shortest vault password any action accepts; the same bound gates both
// ensure_vault_password_usable and vault_password_entered.
constexpr std::size_t MIN_VAULT_PASSWORD_LENGTH = 6;
// A folder under the app directory that is wiped at every start, whatever it holds.
constexpr std::string_view LEGACY_SHARE_VIEW_DIR = "temp_share_view";

// Joins the file names of the targets, not their full paths, with ", " for the leftover messages;
// an empty list gives an empty string.
QString names_of(const std::vector<LeftoverCopy>& copies)
{
    QStringList names;
    for (const LeftoverCopy& copy : copies) {
        names << to_qstring(copy.target.filename().string());
    }
    return names.join(", ");
}

} // namespace

void MainWindow::register_owner_action_handlers()
{
    // Each handler captures this, so the map must not be called after the window is gone.
    m_action_handlers["open_vault_folder"] = [this] { open_vault_folder(); };
    m_action_handlers["quit"] = [this] { quit_program(); };
    m_action_handlers["sign_in_codes"] = [this] { edit_sign_in_codes(); };
}

// --- The vault folder ------------------------------------------------------------------------------

void MainWindow::open_vault_folder()
{
    // Counts as activity before anything below can throw.
    touch_activity();
    try {
        refresh_active_container();
        // If the container needs a mounted disk that is not mounted for external use, nothing is
        // opened and the error becomes a notice in the catch below.
        if (requires_mounted_container() && !is_vhd_mounted_for_external_open()) {
            throw core::Error(tr_text("vault_folder_needs_disk"));
        }
        // The last active container folder is the one opened; back() requires the list to be
        // non-empty.
        const fs::path folder = active_container_folders().back();
        std::error_code ec;
        // A failure to create the folder is ignored; start_default_program is still called with
        // the path.
        fs::create_directories(folder, ec);
        start_default_program(folder);
        set_status(to_qstring(tr_format("vault_folder_opened", {{"path", folder}})));
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        // Keying on the message lets an identical repeated failure be held back for the cooldown,
        // while a different error still shows.
        show_notice_once("critical", qtr("open_vault_folder"), message, "vault-folder:" + message);
    }
}

bool MainWindow::ensure_vault_password_usable(const QString& reason)
{
    // A field that already holds enough is used as it is, without asking.
    if (core::as_text(vault_password_field()).size() >= MIN_VAULT_PASSWORD_LENGTH) {
        return true;
    }
    std::optional<QString> typed = MessageBox::get_text(
        this, qtr("vault_password"), reason + "\n\n" + qtr("vault_password_prompt"), QLineEdit::Password);
    // Cancelling leaves the field unchanged and tells the caller to stop.
    if (!typed) {
        return false;
    }
    const core::SecureBytes password = typed_password(*typed);
    if (password.size() < MIN_VAULT_PASSWORD_LENGTH) {
        // The typed text is overwritten with spaces on both the refusal and the success path.
        typed->fill(QChar(' '));
        const QString message = "Password must be at least 6 characters long";
        show_notice_once("critical", qtr("vault_password"), message, "vault-password:" + message);
        return false;
    }
    // The field is where every action reads the vault password from: typed once, used by all.
    m_vault_password_edit->setText(*typed);
    typed->fill(QChar(' '));
    return true;
}

void MainWindow::vault_password_entered()
{
    // A password too short returns before m_watch_password_asked is reset, so the pending request
    // stays.
    if (core::as_text(vault_password_field()).size() < MIN_VAULT_PASSWORD_LENGTH) {
        return;
    }
    // The order matters: the flag is reset, leftover copies are relocked with the new password,
    // then the paths queued while it was missing are processed.
    m_watch_password_asked = false;
    relock_leftover_copies();
    drain_watched_path_queue();
}

// --- Leftovers of an earlier run ---------------------------------------------------------------------

void MainWindow::cleanup_stale_sensitive_temp_artifacts()
{
    // Whatever its age: a copy left by a crash is either what was handed out (it goes at once) or
    // holds edits (it stays until a sign-in can relock it).
    try {
        // Only copies kept for their edits come back. If this throws, the previous list is left as
        // it was.
        m_leftover_copies = clear_temp_root_keeping_edits(external_temp_root());
    } catch (const std::exception& error) {
        platform::log_event("warn",
                            {{"message", std::string("Clean-up of plain copies failed: ") + error.what()}});
    }
    // Runs whether or not the clean-up above threw.
    wipe_tree(store::get_app_dir() / LEGACY_SHARE_VIEW_DIR);
    for (const LeftoverCopy& leftover : m_leftover_copies) {
        platform::log_event("leftover_copy_kept", {{"target", leftover.target.string()}});
    }
}

void MainWindow::take_over_leftover_copies()
{
    if (m_leftover_copies.empty()) {
        return;
    }
    // The fixed key allows one notice per cooldown, however the names change.
    show_notice_once(
        "info",
        qtr("app_title"),
        to_qstring(tr_format("leftover_copies_kept", {{"names", to_std(names_of(m_leftover_copies))}})),
        "leftover-kept");
}

void MainWindow::relock_leftover_copies()
{
    // Without a session there is no account key to check or relock with, so the copies keep
    // waiting.
    if (m_leftover_copies.empty() || !m_session) {
        return;
    }
    if (!ensure_vault_password_usable(to_qstring(
            tr_format("leftover_password_reason", {{"names", to_std(names_of(m_leftover_copies))}})))) {
        // If the owner cancels or types too short a password, the list is left untouched for a
        // later try.
        set_status(to_qstring(
            tr_format("leftover_copies_waiting", {{"names", to_std(names_of(m_leftover_copies))}})));
        return;
    }
    const core::SecureBytes password = vault_password_field();
    std::vector<LeftoverCopy> waiting;
    std::vector<LeftoverCopy> saved;
    std::vector<LeftoverCopy> gone;
    for (const LeftoverCopy& leftover : m_leftover_copies) {
        std::error_code ec;
        // The scope lives until the end of each iteration, including the continue path below.
        const UnlockScope scope = unlocked_directory(active_container_folders());
        // With an error code, a failed check reads as "not a file", so that copy is wiped as well.
        if (!fs::is_regular_file(leftover.target, ec)) {
            // Writing it back would bring back a file that was deleted; its edits go with it.
            wipe_tree(leftover.session_folder);
            gone.push_back(leftover);
            continue;
        }
        // The trial decryption writes into the copy's own session folder; the result is deleted
        // whether the check succeeds or fails.
        const fs::path check = leftover.session_folder / ".password-check";
        try {
            // The password must open the vault file: relocking under another one would leave the
            // file's next version needing a password the owner never chose for it.
            const core::EncryptionMetadata header = engine::decrypt_stream_to_path(
                leftover.target, core::as_text(password), check, core::view(m_session->account_key));
            engine::best_effort_secure_delete(check);
            // Every way out of the relock ends the own-write mark: the inner catch ends it and
            // rethrows to the outer handler.
            begin_own_write(leftover.target);
            try {
                // The watermark and algorithm are taken from the old header; an empty algorithm
                // falls back to "HYBRID".
                engine::reencrypt_open_file(leftover.copy,
                                            leftover.target,
                                            core::as_text(password),
                                            *m_session,
                                            header.watermark,
                                            header.algorithm.empty() ? std::string("HYBRID")
                                                                     : header.algorithm);
            } catch (...) {
                end_own_write(leftover.target);
                throw;
            }
            end_own_write(leftover.target);
            // The plain copy's folder is wiped only after a successful relock.
            wipe_tree(leftover.session_folder);
            saved.push_back(leftover);
        } catch (const std::exception& error) {
            engine::best_effort_secure_delete(check);
            platform::log_event("warn",
                                {{"message", "An edited copy of an earlier run was not relocked"},
                                 {"target", leftover.target.string()},
                                 {"error", error.what()}});
            // A failure in the password check or the relock keeps the copy and its folder for a
            // later attempt.
            waiting.push_back(leftover);
        }
    }
    // Only the waiting copies remain. For example, three copies (one relocked, one whose target
    // was deleted, one failing) leave one entry, show three notices and call refresh_all once.
    m_leftover_copies = waiting;
    if (!saved.empty()) {
        show_notice_once("info",
                         qtr("app_title"),
                         to_qstring(tr_format("leftover_copies_saved", {{"names", to_std(names_of(saved))}})),
                         "leftover-saved");
        refresh_all();
    }
    if (!gone.empty()) {
        show_notice_once("critical",
                         qtr("app_title"),
                         to_qstring(tr_format("leftover_copies_gone", {{"names", to_std(names_of(gone))}})),
                         "leftover-gone");
    }
    if (!waiting.empty()) {
        show_notice_once(
            "critical",
            qtr("app_title"),
            to_qstring(tr_format("leftover_copies_not_relocked", {{"names", to_std(names_of(waiting))}})),
            "leftover-waiting");
    }
}

// --- Deleting a file that is open ------------------------------------------------------------------

void MainWindow::close_open_copy_before_delete(const QStringList& paths, bool check_only)
{
    // With nothing open, the delete goes ahead.
    if (m_open_temp_file.isEmpty() || m_open_target_file.isEmpty()) {
        return;
    }
    const QFileInfo open_target(m_open_target_file);
    // Compared as QFileInfo, so two spellings of the same file's path still match.
    const bool affected = std::any_of(paths.begin(), paths.end(), [&open_target](const QString& path) {
        return QFileInfo(path) == open_target;
    });
    if (!affected) {
        return;
    }
    const fs::path copy(to_std(m_open_temp_file));
    // An empty hash, meaning the copy is unreadable or gone, counts as unchanged and does not
    // block the delete.
    const std::string now = file_sha256(copy);
    if (!now.empty() && now != m_open_handed_sha256) {
        throw core::Error(tr_format("delete_open_copy_edited",
                                    {{"name", to_std(QFileInfo(m_open_target_file).fileName())}}));
    }
    // check_only lets a caller learn whether the delete would be refused without ending the open
    // session.
    if (check_only) {
        return;
    }
    // Unchanged (or already gone): nothing is lost, and no later relock may write the file back.
    cleanup_open_temp_artifacts();
    reset_open_session_state(/*clear_preview=*/true);
}

// --- Quitting --------------------------------------------------------------------------------------

bool MainWindow::shut_down_open_copies(bool ask)
{
    // Once a shutdown has completed, any later call returns true at once.
    if (m_shutdown_done) {
        return true;
    }
    const bool open_copy = !m_open_temp_file.isEmpty() && !m_open_target_file.isEmpty();
    const fs::path copy(to_std(m_open_temp_file));
    const fs::path target(to_std(m_open_target_file));
    bool edited = false;
    if (open_copy) {
        const std::string now = file_sha256(copy);
        // As with deletion, an empty hash counts as not edited.
        edited = !now.empty() && now != m_open_handed_sha256;
    }
    // Only an edited copy with ask set prompts. Any answer but Relock and quit returns false
    // before any timer or work is stopped.
    if (edited && ask) {
        const QString question =
            to_qstring(tr_format("quit_relock_question", {{"name", target.filename().string()}}));
        if (MessageBox::question_with_labels(
                this, qtr("app_title"), question, qtr("relock_and_quit"), qtr("cancel")) !=
            MessageBox::Button::Yes) {
            return false;
        }
    }
    m_external_open_timer->stop();
    // This timer may never have been made; the other two are stopped without a check.
    if (m_external_warning_timer != nullptr) {
        m_external_warning_timer->stop();
    }
    m_preview_session_timer->stop();
    shutdown_background_work();
    // A PDF view reads its copy: it lets go before the copy is relocked or wiped.
    clear_preview_widgets();
    // Without a session the edited copy is not relocked here; it is left to the clean-up below.
    if (edited && m_session) {
        try {
            reencrypt_open_copy(copy, target);
        } catch (const std::exception& error) {
            const QString message = QString::fromUtf8(error.what());
            platform::log_event("warn",
                                {{"message", "An edited copy could not be relocked at quit; it is kept"},
                                 {"target", target.string()},
                                 {"error", error.what()}});
            // With ask set, the error is shown and quitting is refused; m_shutdown_done stays
            // false, so a later quit tries again.
            if (ask) {
                MessageBox::critical(this, qtr("relock"), message + "\n" + qtr("relock_copy_kept"));
                refresh_action_states();
                return false;
            }
            // Without anyone to ask, the copy stays with its record: the next start keeps it for
            // the next sign-in rather than losing the edits.
        }
    }
    m_open_temp_file.clear();
    reset_open_session_state();
    share().discard_share_view_copy();
    // A save that reached a relocked copy's folder is relocked, or kept for the next start.
    static_cast<void>(relock_late_saves_and_forget(/*wipe_unsaved=*/false));
    try {
        // Copies holding edits survive this wipe and are logged, so the next start's clean-up
        // finds them.
        const std::vector<LeftoverCopy> kept = clear_temp_root_keeping_edits(external_temp_root());
        for (const LeftoverCopy& leftover : kept) {
            platform::log_event("leftover_copy_kept", {{"target", leftover.target.string()}});
        }
    } catch (const std::exception& error) {
        platform::log_event(
            "warn", {{"message", std::string("Wiping plain copies at quit failed: ") + error.what()}});
    }
    // Set only on reaching the end; every early return leaves it false.
    m_shutdown_done = true;
    platform::log_event("shutdown_complete");
    return true;
}

void MainWindow::quit_program()
{
    // Quit means the program ends, not that it goes to the tray.
    const bool background = m_background_mode_enabled;
    m_background_mode_enabled = false;
    if (close()) {
        QCoreApplication::quit();
        return;
    }
    // close() was refused, so the earlier background setting comes back.
    m_background_mode_enabled = background;
}

void MainWindow::quit_on_signal(int signal_number)
{
    platform::log_event("quit_on_signal", {{"signal", std::to_string(signal_number)}});
    // With ask false nothing is asked and a failed relock keeps the copy; m_quitting is set only
    // after the shutdown and before close().
    shut_down_open_copies(/*ask=*/false);
    m_quitting = true;
    m_background_mode_enabled = false;
    close();
    QCoreApplication::quit();
}

void MainWindow::end_of_desktop_session()
{
    platform::log_event("desktop_session_ending");
    // Same order as quit_on_signal: shut down without asking, then close and quit.
    shut_down_open_copies(/*ask=*/false);
    m_quitting = true;
    m_background_mode_enabled = false;
    close();
    QCoreApplication::quit();
}

void MainWindow::watch_termination_signals()
{
    // A second call keeps the first notifier.
    if (m_signal_notifier != nullptr) {
        return;
    }
    const int fd = install_termination_signal_pipe();
    // A negative descriptor means no pipe; the program runs on without watching signals.
    if (fd < 0) {
        platform::log_event("warn", {{"message", "Termination signals cannot be watched"}});
        return;
    }
    m_signal_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_signal_notifier->setObjectName("termination_signal_notifier");
    connect(m_signal_notifier, &QSocketNotifier::activated, this, [this, fd] {
        // A read of zero is ignored; any other number quits without asking.
        if (const int number = read_termination_signal(fd); number != 0) {
            quit_on_signal(number);
        }
    });
}

} // namespace desktop
