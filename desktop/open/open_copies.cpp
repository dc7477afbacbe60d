/*
 * Opens an encrypted vault file for preview or for a kept copy. After runtime, session, password
 * and email-code checks, a job decrypts the file into a fresh session folder under the temp root,
 * may repack legacy metadata, and hands a read-only plaintext copy back to the window. The window
 * keeps that copy, with its password, watermark, algorithm and hash, as its one open session, and
 * refuses another target until that session is relocked, expires or is cleaned up. A wrong
 * password causes a pause, records global and per-device failures, writes an audit entry and mails
 * the owner. A start-up request goes through the same path once a session exists and no task runs.
 */
#include "core/clock.h"
#include "core/container_format.h"
#include "core/environment.h"
#include "core/errors.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/open/open_copy_files.h"
#include "desktop/open/open_job.h"
#include "desktop/rules/ui_open.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/cipher_policy.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/file_protection.h"
#include "mail/mailer.h"
#include "platform/structured_log.h"
#include "store/db.h"
#include "store/security_records.h"
#include "store/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTimer>

#ifdef TARNWICK_HAVE_QT_PDF
#include <QPdfDocument>
#include <QPdfView>
#endif

#include <chrono>
#include <exception>
#include <thread>

namespace desktop {

namespace fs = std::filesystem;

namespace {

// Each open gets its own session folder inside this directory under the root that
// external_temp_root picks.
constexpr std::string_view OPEN_SESSIONS_DIR = "open_sessions";
// Subject of the code mail that every open here requires before decryption starts.
constexpr std::string_view FILE_ACCESS_SUBJECT = "Tarnwick file access code";
constexpr std::string_view ALERT_SUBJECT = "Tarnwick alert";
// Shown in an information box when the start-up request names a folder instead of a file; unlike
// the other messages here, it bypasses tr_text.
constexpr std::string_view FOLDER_HANDOFF_TEXT =
    "Bu korumalı klasör Tarnwick ile açılmalıdır. Giriş yaptıktan sonra ilgili içerik filtrelenmiş "
    "listede görünecektir.";
// Pause before a failed attempt is recorded; it slows repeated guessing from the window.
constexpr double WRONG_PASSWORD_PAUSE_SECONDS = 1.5;
constexpr int IMAGE_PREVIEW_WIDTH = 520;
constexpr int IMAGE_PREVIEW_HEIGHT = 420;
// Turns the ram_open_mb setting into bytes: a setting of 64 gives 67,108,864.
constexpr std::int64_t MEBIBYTE = 1024 * 1024;
// Delay before a start-up request is retried while another background task is running.
constexpr int STARTUP_RETRY_MS = 500;

// No attempt row means no lock, so the result is 0; otherwise it is the seconds left until
// lock_until, as seen from now.
std::int64_t remaining_of(const std::optional<store::Row>& row)
{
    return row ? lock_remaining_seconds(row->text("lock_until"), core::now()) : 0;
}

std::string lock_message(std::string_view key, std::int64_t remaining)
{
    // A remaining time of 125 seconds gives minutes "2" and seconds "5".
    return tr_format(
        key, {{"minutes", std::to_string(remaining / 60)}, {"seconds", std::to_string(remaining % 60)}});
}

// The window's pause after a wrong password; SECURE_FAIL_DELAY, which sets the engine's pause,
// shortens it too, so that tests and slow-guessing trials share one knob.
double wrong_password_pause_seconds()
{
    // When the variable is present, the smaller delay wins: an engine delay of 0.2 gives 0.2,
    // while one of 3 keeps 1.5.
    if (core::env_text("SECURE_FAIL_DELAY")) {
        return std::min(WRONG_PASSWORD_PAUSE_SECONDS, engine::fail_delay_seconds());
    }
    return WRONG_PASSWORD_PAUSE_SECONDS;
}

QString file_name_of(const QString& path)
{
    return QFileInfo(path).fileName();
}

} // namespace

// The file-wide lock is checked before the per-device one, so when both are active the file-wide
// message is shown. Both the window and the worker call this, so a lock set between the two checks
// still stops decryption.
void ensure_file_not_locked(const fs::path& target, std::string_view device_fingerprint)
{
    const std::int64_t global = remaining_of(store::get_file_access_attempt(target));
    if (global > 0) {
        throw core::Error(lock_message("file_open_locked", global));
    }
    const std::int64_t device =
        remaining_of(store::get_device_file_access_attempt(target, device_fingerprint));
    if (device > 0) {
        throw core::Error(lock_message("device_open_locked", device));
    }
}

// --- State and temporary areas ----------------------------------------------------------------

fs::path MainWindow::external_temp_root()
{
    // Copies normally go under the engine's secure temp root; when a mounted container serves
    // external opens and its root is not the default one, they go inside the container.
    fs::path base = engine::get_secure_temp_root();
    if (is_vhd_mounted_for_external_open()) {
        const std::lock_guard lock(m_container_mutex);
        if (m_container_root != m_default_container_root) {
            base = m_container_root;
        }
    }
    const fs::path root = base / OPEN_SESSIONS_DIR;
    // Hardened on every call, so the root is prepared before any session folder is created in it.
    engine::harden_temp_directory(root);
    return root;
}

int MainWindow::external_open_timeout() const
{
    // The environment value is passed beside the stored setting; external_open_timeout_seconds
    // decides how the two combine.
    const std::optional<std::string> environment = core::env_text("TARNWICK_EXTERNAL_OPEN_TIMEOUT");
    return external_open_timeout_seconds(store::get_config("external_open_timeout_seconds"),
                                         environment ? std::optional<std::string_view>(*environment)
                                                     : std::nullopt);
}

int MainWindow::preview_timeout() const
{
    return preview_session_timeout_seconds(external_open_timeout());
}

// Clears only the window's record of the session. It neither stops timers nor deletes the copy, so
// callers run cleanup_open_temp_artifacts first. The null checks let it run before the widgets
// exist.
void MainWindow::reset_open_session_state(bool clear_preview)
{
    m_open_temp_file.clear();
    m_open_target_file.clear();
    m_open_password.clear();
    m_open_watermark.clear();
    // Same default that prepare_open_payload applies when a header names no algorithm.
    m_open_algorithm = "HYBRID";
    m_open_handed_sha256.clear();
    m_open_handed_out = false;
    m_external_waiting_close = false;
    if (m_selected_name_label != nullptr) {
        refresh_quick_actions_summary();
    }
    if (clear_preview) {
        clear_preview_widgets();
    }
    if (!m_action_buttons.empty()) {
        refresh_action_states();
    }
}

void MainWindow::remove_copy(const QString& path)
{
    remove_temp_path(fs::path(to_std(path)));
}

void MainWindow::cleanup_open_temp_artifacts()
{
    // Timers stop first, so none can fire for a copy that is about to be removed.
    m_preview_session_timer->stop();
    m_external_open_timer->stop();
    if (m_external_warning_timer != nullptr) {
        m_external_warning_timer->stop();
    }
    // A PDF view reads from the copy: it lets go of the file before the file is overwritten.
    clear_preview_widgets();
    // The member is cleared before removal; the other session fields stay until
    // reset_open_session_state runs.
    const QString copy = m_open_temp_file;
    m_open_temp_file.clear();
    remove_copy(copy);
}

void MainWindow::ensure_no_active_open_session(const QString& target)
{
    // Without both a copy and a target, no session is open and any target may be opened.
    if (m_open_temp_file.isEmpty() || m_open_target_file.isEmpty()) {
        return;
    }
    if (!QFileInfo::exists(m_open_temp_file)) {
        // The copy is gone (removed by hand, or by a clean-up): nothing is open any more.
        cleanup_open_temp_artifacts();
        reset_open_session_state();
        return;
    }
    // The same target, compared by QFileInfo, passes so the caller can show the existing copy
    // again. An empty target with an open copy falls through to the error.
    if (!target.isEmpty() && QFileInfo(target) == QFileInfo(m_open_target_file)) {
        return;
    }
    throw core::Error(tr_text("relock_before_opening_other"));
}

// Any core::Error from the selection, such as no selection, becomes an empty string.
QString MainWindow::selected_file_for_open() const
{
    // Chosen the way every file action chooses; empty lets the caller name what is missing.
    if (m_file_list == nullptr) {
        return {};
    }
    try {
        return selected_vault_file();
    } catch (const core::Error&) {
        return {};
    }
}

// --- Lockout ------------------------------------------------------------------------------------

void MainWindow::check_file_not_locked(const QString& path) const
{
    ensure_file_not_locked(fs::path(to_std(path)), to_std(this_device_fingerprint()));
}

void MainWindow::handle_wrong_file_password(const QString& path, const QString& details)
{
    // Blocks the calling thread, which is the window's thread for each caller shown here, for the
    // whole pause.
    std::this_thread::sleep_for(std::chrono::duration<double>(wrong_password_pause_seconds()));
    const std::string owner = store::get_owner_email();
    // The audit user is the window's primary username, then the stored one, then "system" when
    // both are empty.
    std::string username = to_std(m_primary_username);
    if (username.empty()) {
        username = store::get_primary_username();
    }
    if (username.empty()) {
        username = "system";
    }
    const fs::path target(to_std(path));
    // Both counters are incremented. The file-wide count and both lock lengths go into the audit
    // entry, and the mail carries both counts.
    const store::AccessFailure global = store::record_file_access_failure(target);
    const store::AccessFailure device =
        store::record_device_file_access_failure(target, to_std(this_device_fingerprint()));
    const std::string audit_details = wrong_password_audit_details(
        to_std(details), global.failed_attempts, global.lock_minutes, device.lock_minutes);
    store::log_audit(username, "file_open_attempt", target.string(), "failed", audit_details);
    // Mail goes only when an owner address is set; its result is discarded, so a failed send never
    // interrupts the failure handling.
    if (!core::trim(owner).empty()) {
        static_cast<void>(mail::send_security_email(owner,
                                                    ALERT_SUBJECT,
                                                    wrong_password_mail_body(target.filename().string(),
                                                                             global.failed_attempts,
                                                                             global.lock_minutes,
                                                                             device.failed_attempts,
                                                                             device.lock_minutes)));
    }
}

// --- Preview --------------------------------------------------------------------------------------

void MainWindow::open_selected(bool keep_copy)
{
    touch_activity();
    QString target;
    try {
        // The order is runtime guard, then signed-in session, then selection, then the
        // single-session rule; the first failure goes to the catch below.
        ensure_runtime_safe_for_sensitive_ops();
        require_session();
        target = selected_file_for_open();
        if (target.isEmpty()) {
            throw core::Error(tr_text("no_file_selected"));
        }
        ensure_no_active_open_session(target);
        // Reached only when the selected target is the open one, because
        // ensure_no_active_open_session throws for any other.
        if (!m_open_temp_file.isEmpty() && QFileInfo::exists(m_open_temp_file)) {
            // Shown again as it is: no password, no code, and the preview keeps its deadline.
            preview_temp_file(m_open_temp_file);
            set_status(to_qstring(tr_format("preview_opened_for", {{"name", to_std(file_name_of(target))}})));
            return;
        }
        // The vault password is checked before the code mail is sent, and both happen before any
        // decryption job starts.
        core::SecureBytes password = validate_vault_password();
        require_email_verification_for_action(
            to_qstring(FILE_ACCESS_SUBJECT),
            "opening " + file_name_of(target),
            to_qstring(tr_format("code_action_preview", {{"name", to_std(file_name_of(target))}})));
        start_open_job(target, std::move(password), keep_copy, "preview", {});
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        // A wrong-password message counts as a failed attempt only when a target was chosen; any
        // other error is shown once per distinct message.
        if (!target.isEmpty() && is_wrong_password_message(to_std(message))) {
            handle_wrong_file_password(target);
            show_notice_once(
                "critical", qtr("preview"), qtr("wrong_file_password"), "preview-password:" + target);
        } else {
            show_notice_once("critical", qtr("preview"), message, "preview:" + message);
        }
    }
}

// Returns what m_runner->run returns. The other three callbacks run on the window's side; the work
// callback captures only the job, never the window.
bool MainWindow::start_open_job(const QString& target,
                                core::SecureBytes password,
                                bool keep_copy,
                                const QString& title_key,
                                std::function<void(const QString& copy_name)> after_open,
                                engine::KdfCostLimit kdf_cost_limit)
{
    // Shared by the work callback and every completion callback, so the job outlives whichever of
    // them finishes last.
    auto job = std::make_shared<OpenJob>();
    job->target = fs::path(to_std(target));
    job->password = std::move(password);
    if (m_session) {
        // The account key is cloned so the job keeps a usable key even if m_session is replaced
        // while it runs.
        job->session =
            store::UserSession{m_session->user_id, m_session->username, m_session->account_key.clone()};
    }
    // Every input is gathered here before the work starts, so the work needs nothing from the
    // window.
    job->temp_root = external_temp_root();
    job->container_folders = active_container_folders();
    job->watermark_field = to_std(m_watermark_edit->text());
    job->device_fingerprint = to_std(this_device_fingerprint());
    job->kdf_cost_limit = kdf_cost_limit;
    const QString message = "Opening " + file_name_of(target) + "...";
    return m_runner->run(
        message,
        [job] { prepare_open_payload(*job); },
        [this, job, keep_copy, after_open] {
            // after_open receives only the copy's file name, not its folder.
            finish_open_payload(job, keep_copy);
            if (after_open) {
                after_open(to_qstring(job->temp_file.filename().string()));
            }
        },
        [this, job, target, keep_copy, title_key, after_open](const QString& error) {
            // Whatever the failed open left (an empty folder, an engine working file) goes now.
            if (!job->session_folder.empty()) {
                wipe_tree(job->session_folder);
            }
            if (job->costly_estimate) {
                // The password was never tried: the owner decides whether this file may cost that
                // much, and it opens with the same password and code, without asking again.
                const quint64 generation = session_generation();
                if (allow_costly_file(title_key, target, job->costly_cost, *job->costly_estimate) &&
                    session_is_current(generation)) {
                    // The password is copied because the job still owns the original. AllowCostly
                    // stops the same estimate from refusing the retry.
                    start_open_job(target,
                                   core::SecureBytes(job->password.begin(), job->password.end()),
                                   keep_copy,
                                   title_key,
                                   after_open,
                                   engine::KdfCostLimit::AllowCostly);
                } else {
                    // A declined cost is not a failed attempt: no counter changes, and only the
                    // status shows the error.
                    set_status(error);
                }
                return;
            }
            handle_open_error(target, error, title_key);
        },
        [job] {
            // Finished after a lock or under a newer session: the copy is nobody's to see.
            if (!job->session_folder.empty()) {
                wipe_tree(job->session_folder);
            }
        });
}

// Runs with no window access, only the job's fields, and fills temp_file, watermark, created and
// algorithm for finish_open_payload.
void MainWindow::prepare_open_payload(OpenJob& job)
{
    // The lock is checked again just before decryption, since attempts may have been recorded
    // after the window's check.
    ensure_file_not_locked(job.target, job.device_fingerprint);
    job.session_folder = create_session_folder(job.temp_root);
    const std::string fallback = job.target.filename().string();
    // Decrypts first to the target's stem plus ".preview", because the real name is known only
    // from the header: "vault/report.x" becomes "report.preview" in the session folder.
    const fs::path preview = job.session_folder / (job.target.stem().string() + ".preview");
    core::EncryptionMetadata header;
    {
        // The container folders stay unlocked for both the decryption and the repack, and are
        // locked again when the scope ends.
        const UnlockScope scope(job.container_folders);
        engine::DecryptOptions options;
        // Without a session, an empty account key is passed.
        options.account_key = job.session ? core::view(job.session->account_key) : core::ByteView{};
        options.kdf_cost_limit = job.kdf_cost_limit;
        try {
            header = engine::decrypt_stream_to_path(job.target, job.password_text(), preview, options);
        } catch (const engine::CostlyKeyDerivationError& error) {
            job.costly_cost = error.cost();
            job.costly_estimate = error.estimate();
            throw;
        }
        maybe_repack_target(job, header, preview);
    }
    // The copy takes the header's original name through safe_copy_name, or the target's file name
    // as fallback. When that equals the preview path, nothing moves.
    const fs::path copy = job.session_folder / safe_copy_name(header.original_name, fallback);
    if (copy != preview) {
        // Anything already at the final name is removed before the move.
        engine::best_effort_secure_delete(copy);
        move_file(preview, copy);
    }
    // Made read-only, so the handed copy cannot be changed in place without first changing its
    // rights.
    engine::harden_temp_file(copy, /*read_only=*/true);
    // Failure counters are cleared only after a successful decryption, both file-wide and for this
    // device.
    store::clear_file_access_attempts(job.target);
    store::clear_device_file_access_attempts(job.target, job.device_fingerprint);
    job.temp_file = copy;
    job.watermark = header.watermark;
    job.created = header.created_at;
    job.algorithm = header.algorithm.empty() ? std::string("HYBRID") : header.algorithm;
}

void MainWindow::maybe_repack_target(const OpenJob& job,
                                     const core::EncryptionMetadata& header,
                                     const fs::path& copy)
{
    // Repacks only for a signed-in session and only when needs_metadata_repack says the target
    // needs it.
    if (!job.session || !core::needs_metadata_repack(job.target)) {
        return;
    }
    try {
        // The watermark comes from the header, then from the trimmed watermark field, then a
        // default built from the session.
        std::string watermark = header.watermark;
        if (core::trim(watermark).empty()) {
            watermark = std::string(core::trim(job.watermark_field));
        }
        if (watermark.empty()) {
            watermark = engine::create_default_watermark(*job.session);
        }
        // The per-extension rules of the import choose among the algorithms the policy allows;
        // without them the header's algorithm, under the policy's forced one, is kept.
        static_cast<void>(engine::repackage_encrypted_file(
            job.target, job.password_text(), *job.session, watermark, std::nullopt, copy, header));
    } catch (const std::exception& error) {
        // A failed repack is only logged; the open still succeeds with the decrypted copy.
        platform::log_event(
            "warn",
            {{"message", "Legacy file repack skipped for " + job.target.string() + ": " + error.what()}});
    }
}

void MainWindow::finish_open_payload(const std::shared_ptr<OpenJob>& job, bool keep_copy)
{
    const QString copy = to_qstring(job->temp_file.string());
    const QString target = to_qstring(job->target.string());
    // The password opened the file: its sealed fields may be shown for the rest of the session.
    {
        std::error_code ec;
        // The key is the resolved path, or the raw target when resolution fails. The same key
        // fills the sealed fields and evicts the cached info, so the next refresh reads the file
        // again.
        const fs::path resolved = fs::weakly_canonical(job->target, ec);
        const QString key = to_qstring((ec ? job->target : resolved).string());
        m_sealed_fields[key] = SealedFields{to_qstring(job->watermark), to_qstring(job->created)};
        m_file_info_cache.erase(key);
    }
    // Only a preview records its target here; a kept copy clears it.
    m_previewed_target = keep_copy ? QString() : target;
    // Kept copies are always retained. A preview keeps the copy only for a PDF, since text and
    // images are already held by the widgets.
    const bool retain = keep_copy || preview_temp_file(copy);
    if (retain) {
        m_open_temp_file = copy;
        m_open_target_file = target;
        // The password moves out of the job. The retry path copies job->password only on failure,
        // so the two never meet.
        m_open_password = std::move(job->password);
        m_open_watermark = to_qstring(job->watermark);
        m_open_algorithm = to_qstring(job->algorithm);
        // The hash of the copy as handed out; a later start compares it with the file to detect
        // edits.
        m_open_handed_sha256 = file_sha256(job->temp_file);
        try {
            // Whatever ends this program, a later start can tell an untouched copy from an edited one.
            write_open_copy_record(job->session_folder,
                                   {job->target, job->temp_file.filename().string(), m_open_handed_sha256});
        } catch (const std::exception& error) {
            platform::log_event("warn", {{"message", error.what()}});
        }
        if (!keep_copy) {
            // Only previews get a deadline here; a kept copy has no expiry timer.
            m_preview_session_timer->start(preview_timeout() * 1000);
        }
    } else {
        m_preview_session_timer->stop();
        // Not retained: the copy and its session folder go at once, and the session state is
        // cleared.
        remove_copy(copy);
        reset_open_session_state();
    }
    refresh_quick_actions_summary(target);
    refresh_file_info();
    refresh_action_states();
    const std::string name = to_std(file_name_of(target));
    // A refusal is reported only for previews, so the status never claims a preview that was not
    // shown.
    if (!keep_copy && !m_preview_refusal.isEmpty()) {
        set_status(to_qstring(
            tr_format("preview_refused_for", {{"name", name}, {"reason", to_std(m_preview_refusal)}})));
        return;
    }
    set_status(to_qstring(tr_format("preview_opened_for", {{"name", name}})));
}

void MainWindow::clear_preview_widgets()
{
#ifdef TARNWICK_HAVE_QT_PDF
    // Detached from its view and closed before anything deletes or overwrites its file.
    if (auto* view = qobject_cast<QPdfView*>(m_pdf_view)) {
        view->setDocument(nullptr);
    }
    if (auto* document = qobject_cast<QPdfDocument*>(m_open_preview_pdf_doc)) {
        document->close();
        delete document;
    }
#endif
    // Nulled in both builds, because the document either was deleted above or never existed.
    m_open_preview_pdf_doc = nullptr;
    if (m_pdf_view != nullptr) {
        m_pdf_view->hide();
    }
    if (m_text_preview != nullptr) {
        m_text_preview->clear();
        m_text_preview->hide();
    }
    if (m_image_preview_label != nullptr) {
        m_image_preview_label->setPixmap(QPixmap());
        m_image_preview_label->hide();
    }
    if (m_preview_info_label != nullptr) {
        m_preview_info_label->setText(qtr("no_file_selected"));
    }
}

// Returns true only when a PDF document was loaded and keeps reading the file; every other path
// returns false, so the caller may delete the copy.
bool MainWindow::preview_temp_file(const QString& temp_file)
{
    clear_preview_widgets();
    m_preview_refusal.clear();
    const QFileInfo info(temp_file);
    const QString name = info.fileName();
    // The suffix is lowercased with its dot: "Report.TXT" gives ".txt", and a name with no suffix
    // gives an empty string.
    const std::string suffix =
        info.suffix().isEmpty() ? std::string() : "." + to_std(info.suffix().toLower());
    const auto show_text = [this](const QString& text) {
        m_text_preview->setPlainText(text);
        m_text_preview->show();
    };
    // Why nothing of the file is shown; the status must not claim a preview then.
    const auto refuse = [this, &show_text](const QString& reason) {
        m_preview_refusal = reason;
        show_text(reason);
    };
    // The policy check comes before the size check, so a blocked extension is refused whatever its
    // size.
    if (!preview_allowed_by_policy(suffix, store::get_enterprise_controls().preview_extensions)) {
        m_preview_info_label->setText("Preview blocked by policy: " + name);
        refuse(qtr("preview_unavailable"));
        return false;
    }
    m_preview_info_label->setText("Previewing: " + name);
    const std::int64_t limit = store::get_performance_controls().ram_open_mb * MEBIBYTE;
    // With ram_open_mb set to 32, the limit is 33,554,432 bytes, and a 40 MiB file of a
    // size-limited kind is refused.
    if (preview_size_limited(suffix) && info.size() > limit) {
        refuse(qtr("preview_size_limited"));
        return false;
    }
    switch (preview_kind(suffix)) {
    case PreviewKind::text: {
        QFile file(temp_file);
        if (!file.open(QIODevice::ReadOnly)) {
            refuse(qtr("preview_unavailable"));
            return false;
        }
        QByteArray bytes = file.readAll();
        // Bytes that are not valid UTF-8 are dropped before display. The raw buffer and the
        // decoded text are wiped afterwards, but the widget keeps its own copy.
        std::string text = drop_undecodable_utf8(std::string_view(bytes.constData(), bytes.size()));
        bytes.fill('\0');
        show_text(to_qstring(text));
        core::wipe(text);
        return false;
    }
    case PreviewKind::image: {
        const QPixmap pixmap(temp_file);
        if (pixmap.isNull()) {
            refuse(qtr("preview_unavailable"));
            return false;
        }
        // Fits inside 520 by 420 and keeps the ratio: a 1040 by 420 image becomes 520 by 210.
        m_image_preview_label->setPixmap(pixmap.scaled(
            IMAGE_PREVIEW_WIDTH, IMAGE_PREVIEW_HEIGHT, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        m_image_preview_label->show();
        return false;
    }
    case PreviewKind::pdf:
#ifdef TARNWICK_HAVE_QT_PDF
        // Needs both a QPdfView widget and the availability flag; otherwise the PDF is refused.
        if (auto* view = qobject_cast<QPdfView*>(m_pdf_view); view != nullptr && m_pdf_preview_available) {
            // Parented to the window, and deleted by clear_preview_widgets before the copy goes.
            auto* document = new QPdfDocument(this);
            document->setObjectName("pdf_preview_document");
            if (document->load(temp_file) != QPdfDocument::Error::None) {
                delete document;
                refuse(qtr("preview_unavailable"));
                return false;
            }
            m_open_preview_pdf_doc = document;
            view->setDocument(document);
            view->show();
            return true;
        }
#endif
        // Builds without Qt PDF support always reach this refusal for PDFs.
        refuse(qtr("preview_unavailable"));
        return false;
    // Kinds with no viewer fall through to the refusal below.
    case PreviewKind::other:
        break;
    }
    refuse(qtr("preview_unavailable"));
    return false;
}

void MainWindow::expire_preview_session()
{
    // Without a copy there is nothing to expire, so a stale timer event changes nothing.
    if (m_open_temp_file.isEmpty()) {
        return;
    }
    cleanup_open_temp_artifacts();
    reset_open_session_state(/*clear_preview=*/true);
    set_status(qtr("preview_session_expired"));
}

bool MainWindow::allow_costly_file(const QString& title_key,
                                   const QString& target,
                                   const std::string& cost,
                                   const core::KdfCost& estimate)
{
    // A file from someone else can ask for any cost up to the ceilings; the owner decides whether
    // this machine spends that time and memory on it.
    const std::string question = tr_format("costly_kdf_question",
                                           {{"name", to_std(file_name_of(target))},
                                            {"cost", cost},
                                            {"duration", engine::describe_duration(estimate.seconds)},
                                            {"memory", engine::describe_memory(estimate.memory_bytes)}});
    // Any answer other than Yes counts as a refusal.
    return MessageBox::question(this, qtr(to_std(title_key)), to_qstring(question)) ==
           MessageBox::Button::Yes;
}

void MainWindow::handle_open_error(const QString& target, const QString& error, const QString& title_key)
{
    // Wrong passwords are counted as failed attempts. The notice keys include the target, and for
    // other errors also the message, so each distinct failure is shown once.
    if (is_wrong_password_message(to_std(error))) {
        handle_wrong_file_password(target);
        show_notice_once(
            "critical", qtr(to_std(title_key)), qtr("wrong_file_password"), "wrong-password:" + target);
        return;
    }
    show_notice_once("critical", qtr(to_std(title_key)), error, "open-error:" + target + ":" + error);
}

// --- Start-up hand-over and stale clean-up --------------------------------------------------------

void MainWindow::handle_startup_file_open()
{
    // With no request there is nothing to do; each early return below without a reset keeps the
    // request for a later call.
    if (!m_startup_request) {
        return;
    }
    const QString path = to_qstring(m_startup_request->path);
    const QFileInfo info(path);
    // A missing path is dropped for good.
    if (path.isEmpty() || !info.exists()) {
        m_startup_request.reset();
        return;
    }
    // A folder is never decrypted: the list filter is set to its name and the user is told how to
    // reach its content.
    if (info.isDir()) {
        m_startup_request.reset();
        m_filter_edit->setText(info.fileName());
        MessageBox::information(this, qtr("app_title"), to_qstring(FOLDER_HANDOFF_TEXT));
        set_status("Tarnwick folder handoff ready: " + info.fileName());
        return;
    }
    // The request is kept so that signing in can hand it back.
    if (!m_session) {
        // Every decryption happens inside a signed-in session; signing in hands the request back.
        show_notice_once(
            "info",
            qtr("preview"),
            to_qstring(tr_format("startup_open_after_sign_in", {{"name", to_std(info.fileName())}})),
            "startup-open-login");
        return;
    }
    if (has_background_task()) {
        // The request stays pending and is tried again after STARTUP_RETRY_MS through
        // run_startup_action.
        QTimer::singleShot(STARTUP_RETRY_MS, this, &MainWindow::run_startup_action);
        return;
    }
    // Reset before anything can fail, so a failing request is not retried over and over.
    m_startup_request.reset();
    try {
        // The same guard as every other decryption: a debugger or altered settings under strict
        // mode stop it before the password is asked.
        ensure_runtime_safe_for_sensitive_ops();
        ensure_no_active_open_session(path);
        if (!m_open_temp_file.isEmpty() && QFileInfo::exists(m_open_temp_file)) {
            preview_temp_file(m_open_temp_file);
            set_status(to_qstring(
                tr_format("associated_file_opened", {{"name", to_std(file_name_of(m_open_temp_file))}})));
            return;
        }
        // The lock is checked before the password prompt, so a locked file asks for nothing.
        check_file_not_locked(path);
        // The user can cancel the prompt; the open is then dropped with an information notice.
        if (!ensure_vault_password_usable(
                to_qstring(tr_format("startup_open_password", {{"name", to_std(info.fileName())}})))) {
            show_notice_once(
                "info",
                qtr("preview"),
                to_qstring(tr_format("startup_open_not_done", {{"name", to_std(info.fileName())}})),
                "startup-open-cancelled");
            return;
        }
        // Reads the password from the vault field, which the prompt above made usable.
        core::SecureBytes password = vault_password_field();
        require_email_verification_for_action(
            to_qstring(FILE_ACCESS_SUBJECT),
            "opening " + info.fileName(),
            to_qstring(tr_format("code_action_open", {{"name", to_std(info.fileName())}})));
        start_open_job(
            path, std::move(password), /*keep_copy=*/false, "preview", [this](const QString& copy) {
                // Skips the status when the preview was refused, since finish_open_payload already
                // set one.
                if (!m_preview_refusal.isEmpty()) {
                    return; // the status already says why nothing is shown
                }
                set_status(to_qstring(tr_format("associated_file_opened", {{"name", to_std(copy)}})));
            });
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        // No emptiness check here, because the path was verified to exist above.
        if (is_wrong_password_message(to_std(message))) {
            handle_wrong_file_password(path);
            show_notice_once(
                "critical", qtr("preview"), qtr("wrong_file_password"), "startup-wrong-password:" + path);
        } else {
            show_notice_once("critical", qtr("preview"), message, "startup-open:" + path + ":" + message);
        }
    }
}

// Delegates to cleanup_stale_sensitive_temp_artifacts.
void MainWindow::cleanup_stale_sensitive_temp_files()
{
    cleanup_stale_sensitive_temp_artifacts();
}

} // namespace desktop
