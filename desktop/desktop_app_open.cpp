/*
 * Runs the open-session actions of the main window: opening a vault file as a decrypted copy in
 * the default program, relocking that copy, permanent decryption, restoring a saved version, and
 * the panic lock that ends the session. Actions are registered by name, and the two timers are
 * wired to preview expiry and automatic relock. The open session lives in shared fields (the copy
 * and target paths, the hash of what was handed out, and the password, watermark and algorithm)
 * that relock reads and `_reset_open_session_state` clears. Writes into the vault are bracketed as
 * the app's own writes so the watcher does not encrypt them again. Every failure ends in
 * `_show_dialog` with a key built from its message.
 */
#include "core/environment.h"
#include "core/errors.h"
#include "desktop/desktop_app.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/open_session_files.h"
#include "desktop/qt_text.h"
#include "desktop/ui_open.h"
#include "engine/decryption.h"
#include "engine/file_protection.h"
#include "platform/structured_log.h"
#include "store/catalogue.h"
#include "store/db.h"
#include "store/settings.h"

#include <QDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace desktop {

namespace fs = std::filesystem;

namespace {

// Subjects for the verification code asked before each action: one for the access that decrypts
// the copy, one for handing it to an outside program, one for permanent decryption.
constexpr std::string_view FILE_ACCESS_SUBJECT = "Tarnwick file access code";
constexpr std::string_view EXTERNAL_ACCESS_SUBJECT = "Tarnwick external access code";
constexpr std::string_view DECRYPT_SUBJECT = "Tarnwick decrypt code";
constexpr std::string_view DISK_NOT_MOUNTED =
    "Open External is disabled until the configured VHD container is mounted.";
// Most versions offered in the restore dialog; older ones are not listed.
constexpr int VERSION_LIST_LIMIT = 20;
// Seconds the watcher keeps ignoring a path after an own write ends, passed to every `end_write`
// below.
constexpr double OWN_WRITE_HOLD_SECONDS = 8.0;

// Only the last component goes into messages, e.g. "/vault/a/report.pdf" gives "report.pdf".
QString file_name_of(const QString& path)
{
    return QFileInfo(path).fileName();
}

// Resolves links and ".." where the path exists; on a filesystem error the path is returned as
// given rather than empty.
fs::path resolved_path(const QString& path)
{
    std::error_code ec;
    const fs::path raw(to_std(path));
    const fs::path out = fs::weakly_canonical(raw, ec);
    return ec ? raw : out;
}

} // namespace

// The handlers are looked up by these names; each timer's timeout goes to the method that ends its
// kind of session.
void VarudoDedezUzazod::_register_open_action_handlers()
{
    m_action_handlers["open_preview"] = [this] { open_selected(); };
    m_action_handlers["open_external"] = [this] { open_external(); };
    m_action_handlers["relock_open_file"] = [this] { relock_current(); };
    m_action_handlers["decrypt_file"] = [this] { decrypt_selected_file(); };
    m_action_handlers["restore_version"] = [this] { restore_version_dialog(); };
    connect(m_preview_session_timer, &QTimer::timeout, this, &VarudoDedezUzazod::_expire_preview_session);
    connect(m_external_open_timer, &QTimer::timeout, this, &VarudoDedezUzazod::_auto_relock_open_file);
}

// --- External open ------------------------------------------------------------------------------

void VarudoDedezUzazod::open_external()
{
    // Counts as activity before any check, so even a refused attempt does so.
    touch_activity();
    try {
        // Runtime and policy checks come first; each throws, and the catch below shows the reason.
        _ensure_runtime_safe_for_sensitive_ops();
        _ensure_feature_allowed("allow_external_open", "open_external");
        // A configured container disk must hold the copy; without one the default vault serves,
        // as it does for every other operation on this system.
        if (!core::trim(store::get_config("container_vhd_path")).empty() &&
            !_is_vhd_mounted_for_external_open()) {
            // Reached only when a container path is configured (non-blank after trimming) and it
            // is not mounted; with no path configured the check is skipped.
            throw core::Error(std::string(DISK_NOT_MOUNTED));
        }
        // The warning is asked even when a copy already exists; any answer but Yes leaves
        // silently.
        if (MessageBox::question(this,
                                 qtr("external_open_warning_title"),
                                 qtr("external_open_warning_body")) != MessageBox::Button::Yes) {
            return;
        }
        // A copy still open from a preview goes straight to the outside program, without
        // decrypting again or asking for the password.
        if (!m_open_temp_file.isEmpty() && QFileInfo::exists(m_open_temp_file)) {
            _launch_external_open_ready();
            return;
        }
        // Session, selection and the open-session check are needed only when a new copy must be
        // made.
        require_session();
        const QString target = _selected_file_for_open();
        if (target.isEmpty()) {
            throw core::Error(tr_text("no_file_selected"));
        }
        _ensure_no_active_open_session(target);
        // Password before the code: a wrong password fails here without spending a verification
        // code.
        core::SecureBytes password = _validate_vault_password();
        _require_email_verification_for_action(to_qstring(FILE_ACCESS_SUBJECT),
                                               "opening " + file_name_of(target));
        // `keep_copy` leaves the decrypted copy on disk for the outside program; the callback runs
        // once the job has made it.
        _start_open_job(
            target, std::move(password), /*keep_copy=*/true, "open_external", [this](const QString&) {
                try {
                    _launch_external_open_ready();
                } catch (const std::exception& error) {
                    // The copy stays the open session, without a timer, until it is relocked.
                    const QString message = QString::fromUtf8(error.what());
                    // The key holds the message, so the same error is shown at most once per
                    // cooldown.
                    _show_dialog("critical", qtr("open_external"), message, "external-open:" + message);
                }
            });
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        _show_dialog("critical", qtr("open_external"), message, "external-open:" + message);
    }
}

// Also called from the job's callback, so it checks the copy again instead of trusting the caller.
void VarudoDedezUzazod::_launch_external_open_ready()
{
    if (m_open_temp_file.isEmpty() || !QFileInfo::exists(m_open_temp_file)) {
        throw core::Error(tr_text("no_open_file_relock"));
    }
    // A second code is asked even after the access code, since handing the copy out is its own
    // step.
    _require_email_verification_for_action(to_qstring(EXTERNAL_ACCESS_SUBJECT),
                                           "opening " + file_name_of(m_open_target_file) + " externally");
    // The preview timeout stops here; from now on the external timer decides when the copy is
    // relocked.
    m_preview_session_timer->stop();
    const fs::path copy(to_std(m_open_temp_file));
    // The copy is made read-only before any outside program can open it.
    engine::harden_temp_file(copy, /*read_only=*/true);
    start_default_program(copy);
    const int seconds = _external_open_timeout_seconds();
    // Seconds to milliseconds, e.g. a timeout of 300 starts the timer at 300000 ms.
    m_external_open_timer->start(seconds * 1000);
    // The audit entry is written only while a session exists.
    if (m_session) {
        store::log_audit(m_session->username,
                         "open_external",
                         to_std(m_open_target_file),
                         "success",
                         "timeout=" + std::to_string(seconds));
    }
    _refresh_action_states();
    set_status(to_qstring(tr_format("external_auto_relock", {{"seconds", std::to_string(seconds)}})));
}

// With no copy, target or session there is nothing to re-encrypt, so it only cleans up and resets
// the state.
void VarudoDedezUzazod::_auto_relock_open_file()
{
    if (m_open_temp_file.isEmpty() || m_open_target_file.isEmpty() || !m_session) {
        _cleanup_open_temp_artifacts();
        _reset_open_session_state(/*clear_preview=*/true);
        return;
    }
    // A failed relock has said so in its notice and keeps the copy; "done" would be untrue then.
    if (!relock_current()) {
        return;
    }
    // Unmounting follows only a successful relock.
    _request_auto_unmount();
    set_status(qtr("external_auto_relock_done"));
}

// --- Relock -------------------------------------------------------------------------------------

bool VarudoDedezUzazod::relock_current()
{
    // Either way it counts as activity, even when it fails.
    touch_activity();
    try {
        require_session();
        if (m_open_temp_file.isEmpty() || m_open_target_file.isEmpty()) {
            throw core::Error(tr_text("no_open_file_relock"));
        }
        // Both timers stop first, so neither fires while the copy is being relocked.
        m_external_open_timer->stop();
        m_preview_session_timer->stop();
        // A PDF view reads the copy: it lets go before the copy is overwritten and deleted.
        _clear_preview_widgets();
        const fs::path copy(to_std(m_open_temp_file));
        const fs::path target(to_std(m_open_target_file));
        // An empty hash (the copy could not be read) never matches, so such a copy goes through
        // re-encryption.
        const std::string current = file_sha256(copy);
        if (!current.empty() && current == m_open_handed_sha256) {
            // Nothing was changed: a new version would only push the real history out.
            remove_temp_path(copy);
            store::log_audit(m_session->username, "relock", target.string(), "success", "unchanged");
        } else {
            // On success this removes the copy; on failure it throws with the path still set.
            _reencrypt_open_copy(copy, target);
        }
        // Cleared only after success, so the catch below can tell whether the copy is still on
        // disk.
        m_open_temp_file.clear();
        _cleanup_open_temp_artifacts();
        _reset_open_session_state(/*clear_preview=*/true);
        _request_auto_unmount();
        set_status(qtr("reencrypted_open_file"));
        refresh_all();
        return true;
    } catch (const std::exception& error) {
        QString message = QString::fromUtf8(error.what());
        // A copy still named here survived the failure, and the owner is told it was kept.
        if (!m_open_temp_file.isEmpty()) {
            message += "\n" + qtr("relock_copy_kept");
        }
        // Action states are refreshed even on failure, because the timers were stopped.
        _refresh_action_states();
        _show_dialog("critical", qtr("relock"), message, "relock:" + message);
        return false;
    }
}

// --- Permanent decryption -----------------------------------------------------------------------

void VarudoDedezUzazod::_start_permanent_decrypt(const QString& target,
                                                 const std::shared_ptr<store::UserSession>& session,
                                                 const std::shared_ptr<core::SecureBytes>& secret,
                                                 engine::KdfCostLimit kdf_cost_limit)
{
    // Everything the background work needs is captured by value; it never touches the window.
    const fs::path path(to_std(target));
    const std::vector<fs::path> folders = _active_container_folders();
    // Shared between the worker and the error callback: the worker records the KDF cost there, and
    // the callback reads it after the failure.
    auto costly = std::make_shared<std::optional<std::pair<std::string, core::KdfCost>>>();
    // `ignore` is a copy of the ignore-list member taken now, so the work does not reach the
    // window through it.
    auto work = [ignore = m_ignore_watch_paths, session, secret, path, folders, costly, kdf_cost_limit]()
        -> QVariant {
        // The container folders stay unlocked for the whole decryption, until the work returns.
        const UnlockScope scope(folders);
        // The plain file takes the container's place: the watcher must not encrypt it again.
        const std::string own = path.lexically_normal().string();
        // Each exit path below ends the write with the same hold, so the path is never left
        // ignored for good.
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
        return true;
    };
    // The flag takes whatever `_run_in_background` returns, and each callback clears it; panic
    // lock reads it to say a decryption is still running.
    m_permanent_decrypt_running = _run_in_background(
        "Decrypting " + file_name_of(target) + "...",
        std::move(work),
        [this](const QVariant&) {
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
                if (_allow_costly_file("decrypt_file", target, (*costly)->first, (*costly)->second) &&
                    _session_is_current(generation)) {
                    // The same session and secret are reused with the cost limit lifted; a new
                    // `costly` holder is made by the call.
                    _start_permanent_decrypt(target, session, secret, engine::KdfCostLimit::AllowCostly);
                } else {
                    set_status(error);
                }
                return;
            }
            // Any other failure, wrong password included, goes to the shared open-error handling.
            _handle_open_error(target, error, "decrypt_file");
        },
        [this] { m_permanent_decrypt_running = false; });
}

void VarudoDedezUzazod::decrypt_selected_file()
{
    touch_activity();
    QString target;
    try {
        _ensure_runtime_safe_for_sensitive_ops();
        require_session();
        // Strict zero-knowledge mode forbids permanent decryption outright.
        if (store::get_enterprise_controls().strict_zero_knowledge_mode) {
            throw core::Error(tr_text("decrypt_blocked_strict_zero"));
        }
        target = _selected_file_for_open();
        if (target.isEmpty()) {
            throw core::Error(tr_text("no_file_selected"));
        }
        _ensure_no_active_open_session(target);
        // Its relock would save the plain file as a "version" and encrypt it again.
        if (!m_open_target_file.isEmpty() && QFileInfo(m_open_target_file) == QFileInfo(target)) {
            throw core::Error(tr_text("relock_before_opening_other"));
        }
        _ensure_file_not_locked(target);
        core::SecureBytes password = _validate_vault_password();
        _require_email_verification_for_action(to_qstring(DECRYPT_SUBJECT),
                                               "decrypting " + file_name_of(target));

        // The worker gets its own session with a cloned account key, held by `shared_ptr` so a
        // costly retry can reuse it.
        auto session = std::make_shared<store::UserSession>(
            store::UserSession{m_session->user_id, m_session->username, m_session->account_key.clone()});
        auto secret = std::make_shared<core::SecureBytes>(std::move(password));
        _start_permanent_decrypt(target, session, secret, engine::KdfCostLimit::Bounded);
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        // A wrong password is keyed by file, not by message, and counts against that file first.
        if (!target.isEmpty() && is_wrong_password_message(to_std(message))) {
            _handle_wrong_file_password(target);
            _show_dialog(
                "critical", qtr("decrypt_file"), qtr("wrong_file_password"), "decrypt-password:" + target);
        } else {
            _show_dialog("critical", qtr("decrypt_file"), message, "decrypt:" + message);
        }
    }
}

// --- Versions -----------------------------------------------------------------------------------

void VarudoDedezUzazod::restore_version_dialog()
{
    touch_activity();
    try {
        require_session();
        // No password or code is asked; a restore only copies a saved encrypted version back.
        const QString target = _selected_file_for_open();
        if (target.isEmpty()) {
            throw core::Error(tr_text("no_file_selected"));
        }
        // The open copy would be encrypted back over the restored file at its relock.
        if (!m_open_target_file.isEmpty() && QFileInfo(m_open_target_file) == QFileInfo(target)) {
            throw core::Error(tr_text("restore_blocked_open_session"));
        }
        fs::path resolved;
        {
            // The folders stay unlocked only for resolving the path; the scope ends before the
            // database lookup.
            const UnlockScope scope = unlocked_directory(_active_container_folders());
            resolved = resolved_path(target);
        }
        const std::vector<store::FileVersion> versions =
            store::list_file_versions(resolved.string(), VERSION_LIST_LIMIT);
        if (versions.empty()) {
            throw core::Error(tr_text("no_saved_versions"));
        }
        QStringList items;
        for (const store::FileVersion& version : versions) {
            // Each entry carries the version id; `version_id_from_choice` reads it back from the
            // chosen text.
            items << to_qstring(version_choice_text(
                version.id, version.created_at, fs::path(version.version_path).filename().string()));
        }
        const auto choice = MessageBox::get_item(this, qtr("restore_version"), qtr("choose_version"), items);
        // Cancelling the list returns without a message.
        if (!choice) {
            return;
        }
        const std::optional<std::int64_t> id = version_id_from_choice(to_std(*choice));
        // An unreadable id matches nothing, so it fails with the error below instead of picking a
        // version.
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
        // Any filesystem error counts as the file not being there.
        if (!fs::is_regular_file(version_file, ec)) {
            throw core::Error("The version file no longer exists: " + version_file.string());
        }
        {
            const UnlockScope scope = unlocked_directory(_active_container_folders());
            // Marked as an own write so the watcher does not act on the replaced file.
            _begin_own_write(resolved);
            try {
                // Protection is lifted only for the copy and put back on both paths, so a failed
                // copy does not leave the file unprotected.
                engine::unprotect_encrypted_path(resolved);
                replace_with_copy(version_file, resolved);
                engine::protect_encrypted_path(resolved);
            } catch (...) {
                engine::protect_encrypted_path(resolved);
                _end_own_write(resolved);
                throw;
            }
            _end_own_write(resolved);
        }
        // Logged only after the file is back in place and protected.
        store::log_audit(m_session->username,
                         "restore_version",
                         resolved.string(),
                         "success",
                         "version_id=" + std::to_string(chosen->id));
        set_status(qtr("encrypted_version_restored"));
        refresh_all();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        _show_dialog("critical", qtr("restore_version"), message, "restore-version:" + message);
    }
}

// --- Panic lock ---------------------------------------------------------------------------------

void VarudoDedezUzazod::panic_lock()
{
    // Timers stop first, so no relock or preview expiry fires while the session is torn down.
    m_external_open_timer->stop();
    m_preview_session_timer->stop();
    // Whatever is still running (a preview decrypting, a code prompt) belongs to the session that
    // ends here: its late result removes what it made and shows nothing.
    _advance_session_generation();
    // The preview widgets let go of the copy before it is compared, relocked or wiped.
    _clear_preview_widgets();

    QString lost_copy;
    // Only a copy with a target and a live session can be re-encrypted; any other is simply wiped.
    if (!m_open_temp_file.isEmpty() && !m_open_target_file.isEmpty() && m_session) {
        const fs::path copy(to_std(m_open_temp_file));
        const fs::path target(to_std(m_open_target_file));
        // Any hash other than the one handed out, an empty one from an unreadable copy included,
        // counts as edited.
        const bool edited = file_sha256(copy) != m_open_handed_sha256;
        if (edited) {
            try {
                _reencrypt_open_copy(copy, target);
            } catch (const std::exception& error) {
                // The copy is wiped below whatever happens; the owner learns which edits are gone.
                platform::log_event("warn",
                                    {{"message", "Panic lock could not relock an edited copy; it is wiped"},
                                     {"path", copy.string()},
                                     {"target", target.string()},
                                     {"error", error.what()}});
                // Only the name is kept; the owner is told about it after the lock finishes.
                lost_copy = file_name_of(m_open_target_file);
            }
        }
    }

    // Only this thread reads the fields below; nothing can interleave before the sign-out.
    try {
        // Everything goes but the edited copies an earlier run left for the next sign-in.
        const fs::path root = _external_temp_root();
        // Entries are gathered first so wiping them cannot disturb the iteration; a listing error
        // just ends the list.
        std::vector<fs::path> entries;
        std::error_code ec;
        for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            entries.push_back(it->path());
        }
        for (const fs::path& entry : entries) {
            const bool kept = std::any_of(
                m_leftover_copies.begin(), m_leftover_copies.end(), [&entry](const LeftoverCopy& leftover) {
                    return leftover.session_folder == entry;
                });
            // Session folders named by a leftover copy are skipped; every other entry is wiped.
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
    // Temp cleanup and state reset come after the wipe, whether or not it failed.
    _cleanup_open_temp_artifacts();
    _reset_open_session_state();
    _discard_share_view_copy();
    if (m_password_edit != nullptr) {
        m_password_edit->clear();
    }
    if (m_vault_password_edit != nullptr) {
        m_vault_password_edit->clear();
    }
    // The session ends before open dialogs are closed, so nothing they do afterwards can act for
    // it.
    _end_session();
    _drop_pending_verification();
    // Notes, stored passwords and code prompts show secrets of the session that just ended.
    for (QDialog* dialog : findChildren<QDialog*>()) {
        if (dialog->isVisible()) {
            dialog->reject();
        }
    }
    try {
        // Restarting the watcher drops state it built for the session that ended.
        stop_watcher();
        start_watcher();
        // Its result is ignored; the lock goes on whether or not a key was stored.
        static_cast<void>(store::clear_account_key(to_std(m_primary_username)));
        _request_auto_unmount();
        QString status = qtr("panic_completed");
        // The decryption worker keeps running; the status says so instead of waiting for it.
        if (m_permanent_decrypt_running) {
            status += " " + qtr("panic_decrypt_still_running");
        }
        set_status(status);
        refresh_all();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        _show_dialog("critical", qtr("panic_lock"), message, "panic-lock:" + message);
    }
    // Shown after the status, so the owner sees which edits were lost even when the lock otherwise
    // worked.
    if (!lost_copy.isEmpty()) {
        _show_dialog("critical",
                     qtr("panic_lock"),
                     to_qstring(tr_format("panic_relock_lost", {{"name", to_std(lost_copy)}})),
                     "panic-lost:" + lost_copy);
    }
    _refresh_action_states();
}

void VarudoDedezUzazod::_reencrypt_open_copy(const fs::path& copy, const fs::path& target)
{
    // The container folders stay unlocked until this method returns, across the re-encryption and
    // the copy's removal.
    const UnlockScope scope = unlocked_directory(_active_container_folders());
    std::error_code ec;
    // Any filesystem error counts as the target being gone.
    if (!fs::is_regular_file(target, ec)) {
        // A vault file deleted while its copy was open stays deleted.
        throw core::Error(tr_format("relock_target_gone", {{"name", target.filename().string()}}));
    }
    // The own-write mark covers the re-encryption and ends on both paths, success and failure.
    _begin_own_write(target);
    try {
        engine::reencrypt_open_file(copy,
                                    target,
                                    core::as_text(m_open_password),
                                    *m_session,
                                    to_std(m_open_watermark),
                                    to_std(m_open_algorithm));
    } catch (...) {
        _end_own_write(target);
        throw;
    }
    _end_own_write(target);
    // The engine took the copy; its session folder (with the record of what was handed out) goes.
    remove_temp_path(copy);
}

} // namespace desktop
