/*
 * Runs the backup and restore operations for the main window. An export lists the vault files the
 * catalogue tracks and asks, through the contents dialog, whether to take them along. It then puts
 * a database snapshot, a manifest of where the outside files lay, and the carried keys into a
 * staging folder. Next it zips the data folder with those as extra entries, and seals the zip
 * under a password typed twice, writing to a ".part" file before renaming it. A restore, whether
 * from the window or from the setup dialog, goes through restore_backup_archive, which hands the
 * prompts and the window's own-write hooks to restore_staged_backup.
 */
#include "desktop/backup/backup_controller.h"

#include "core/encoding.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "desktop/backup/backup_archive.h"
#include "desktop/backup/backup_dialog.h"
#include "desktop/backup/staged_restore.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/session/setup_dialog.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/password_rules.h"
#include "engine/sealed_copy.h"
#include "platform/audit_report.h"
#include "platform/folder_archive.h"
#include "store/accounts.h"
#include "store/backup.h"
#include "store/catalogue.h"
#include "store/db.h"

#include <optional>
#include <set>
#include <string>

namespace desktop {

namespace fs = std::filesystem;

namespace {

// Only the name suggested in the save dialog, placed in the data folder; the owner may choose any
// path.
constexpr std::string_view BACKUP_FILE_NAME = "tarnwick-backup.zip";

/// Working areas and files caught half-written are left out: they are either plaintext of a
/// session or worthless once their run is gone.
platform::FolderArchiveOptions backup_options(const fs::path& app_dir)
{
    platform::FolderArchiveOptions options;
    // The names of the archive's own entries are skipped at the top level too, so a file of the
    // same name in the data folder cannot clash with the manifest, keys and vault copies the
    // export adds itself.
    options.skip_top_level = {"temp",
                              "temp_share_view",
                              "open_sessions",
                              std::string(BACKUP_VAULT_FILES_FOLDER),
                              std::string(BACKUP_MANIFEST_ENTRY),
                              std::string(BACKUP_SECRETS_ENTRY)};
    // Suffixes of files caught while being written or repacked; any file whose name ends so is
    // left out wherever it lies.
    options.skip_suffixes = {".partial", ".plain.tmp", ".repack.plain", ".relock.tmp"};
    // The live database is never read as a file: a copy of it without its log could be torn.
    const fs::path db = store::get_db_path();
    // The live database's name and its companions are skipped only when it sits directly in the
    // data folder; for a database "x.db" that adds "x.db", "x.db-wal", "x.db-shm" and
    // "x.db-journal".
    if (db.parent_path().lexically_normal() == app_dir.lexically_normal()) {
        const std::string name = db.filename().string();
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            options.skip_top_level.insert(name + suffix);
        }
    }
    // The snapshot's entry name and its companions are skipped as well, so nothing in the data
    // folder under that name can stand beside the snapshot added as an extra file.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        options.skip_top_level.insert(std::string(BACKUP_DATABASE_ENTRY) + suffix);
    }
    return options;
}

/// The carried keys as the archive holds them.
std::string secrets_text(const store::BackupSecrets& carried)
{
    // Only the keys that are present are written, as base64; the restore reads them back under
    // these same member names and treats missing ones as not carried.
    core::Json record = core::Json::object();
    record["format"] = 1;
    if (carried.sealing_key) {
        record["settings_sealing_key"] = core::b64e(*carried.sealing_key);
    }
    if (carried.signing_secret) {
        record["settings_signing_secret"] = core::b64e(*carried.signing_secret);
    }
    return core::dump_json(record);
}

/// The backup password, asked masked twice under the usual strength rule; nullopt when the
/// owner cancels.
std::optional<core::SecureBytes> ask_new_backup_password(QWidget* parent)
{
    // Cancelling either prompt returns nullopt. Differing entries throw instead of asking again,
    // so the export ends with a notice. The minimum rule also throws, while a merely weak password
    // goes ahead only after an explicit Yes.
    const auto first =
        MessageBox::get_text(parent, qtr("backup_wizard"), qtr("backup_password"), QLineEdit::Password);
    if (!first) {
        return std::nullopt;
    }
    const auto second = MessageBox::get_text(
        parent, qtr("backup_wizard"), qtr("backup_password_repeat"), QLineEdit::Password);
    if (!second) {
        return std::nullopt;
    }
    core::SecureBytes password = typed_password(*first);
    if (typed_password(*second) != password) {
        throw core::Error(tr_text("backup_passwords_differ"));
    }
    engine::validate_password_minimum(core::as_text(password));
    if (!engine::is_strong_password(core::as_text(password)) &&
        MessageBox::question(parent, qtr("backup_wizard"), qtr("weak_password_continue")) !=
            MessageBox::Button::Yes) {
        return std::nullopt;
    }
    return password;
}

/// A vault file a backup can take along.
struct TrackedCopy
{
    // Normalised lexically, so two spellings of one file count once.
    fs::path source;
    /// The archive entry; empty for a file inside the data folder, which the walk takes.
    std::string entry;
    // Taken when the list is built; it feeds the size shown in the dialog and the manifest.
    std::uintmax_t size = 0;
};

/// The tracked vault files that exist now, and how many of the list do not.
struct TrackedFiles
{
    std::vector<TrackedCopy> files;
    std::uintmax_t total_bytes = 0;
    std::size_t missing = 0;
};

// Builds the list from the catalogue. A target that is not a regular file, a link included, or
// whose size cannot be read counts as missing. A duplicate is dropped without being counted. A
// file outside the data folder gets the entry "vault-files/<n>/<name>", where n counts only
// outside files, so two outside files both called "a.enc" become "vault-files/0/a.enc" and
// "vault-files/1/a.enc".
TrackedFiles find_tracked_files(const fs::path& app_dir)
{
    TrackedFiles found;
    std::set<fs::path> seen;
    std::size_t outside = 0;
    for (const store::TrackedFile& tracked : store::list_tracked_files()) {
        const fs::path path = fs::path(tracked.target_path).lexically_normal();
        std::error_code ec;
        // A link is not followed: the backup takes the vault's own files, nothing they point at.
        if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) {
            ++found.missing;
            continue;
        }
        if (!seen.insert(path).second) {
            continue;
        }
        TrackedCopy copy{path, {}, fs::file_size(path, ec)};
        if (ec) {
            ++found.missing;
            continue;
        }
        if (!lies_within(path, app_dir)) {
            copy.entry = std::string(BACKUP_VAULT_FILES_FOLDER) + "/" + std::to_string(outside++) + "/" +
                         path.filename().string();
        }
        // The total covers files both inside and outside the data folder, matching the count the
        // dialog shows.
        found.total_bytes += copy.size;
        found.files.push_back(std::move(copy));
    }
    return found;
}

} // namespace

BackupController::BackupController(MainWindow& window, QObject* parent)
    : QObject(parent)
    , m_window(window)
{}

// Each handler captures this, so the controller must outlive the map; "backup" and "backup_wizard"
// start the same export.
void BackupController::register_actions(std::map<QString, std::function<void()>>& handlers)
{
    handlers["settings_export"] = [this] { export_settings_dialog(); };
    handlers["import_settings"] = [this] { import_settings_dialog(); };
    handlers["export_audit"] = [this] { export_audit_report(); };
    handlers["compliance_report"] = [this] { export_compliance_report(); };
    handlers["backup"] = [this] { export_backup(); };
    handlers["backup_wizard"] = [this] { export_backup(); };
    handlers["restore_backup"] = [this] { import_backup(); };
}

void BackupController::export_backup()
{
    m_window.touch_activity();
    // Checked before run_export_step, so a signed-out owner gets this notice rather than a failure
    // message.
    if (!m_window.is_signed_in()) {
        m_window.show_notice_once("critical", qtr("backup_wizard"), qtr("please_log_in_first"));
        return;
    }
    run_export_step("backup_wizard", "backup-export", [this] {
        // The runtime check, the feature switch and the busy check all throw, ending the step
        // before any dialog opens.
        m_window.ensure_runtime_safe_for_sensitive_ops();
        m_window.ensure_feature_allowed("allow_backup_exports", "backup_wizard");
        if (m_window.has_background_task()) {
            throw core::Error(tr_text("backup_busy"));
        }
        const fs::path app_dir = store::get_app_dir();
        const TrackedFiles tracked = find_tracked_files(app_dir);
        BackupContentsDialog contents(tracked.files.size(), tracked.total_bytes, tracked.missing, &m_window);
        if (MessageBox::exec_dialog(contents) != QDialog::Accepted) {
            return;
        }
        // With no tracked files the box cannot be ticked anyway; the extra test keeps the manifest
        // empty in that case.
        const bool include_files = contents.include_vault_files() && !tracked.files.empty();
        const auto chosen = MessageBox::get_save_file_name(&m_window,
                                                           qtr("backup_wizard"),
                                                           to_qstring((app_dir / BACKUP_FILE_NAME).string()),
                                                           "ZIP Files (*.zip)");
        // Cancelling the chooser, like cancelling the dialog or the password, ends the export
        // silently.
        if (!chosen || chosen->isEmpty()) {
            return;
        }
        const fs::path archive(to_std(*chosen));
        const std::optional<core::SecureBytes> password = ask_new_backup_password(&m_window);
        if (!password) {
            return;
        }
        // The owner may have been signed out while a prompt was open.
        const std::optional<std::string> owner = m_window.signed_in_username();
        if (!owner) {
            throw core::Error(tr_text("please_log_in_first"));
        }
        // The guard removes the staging folder on every way out, including throws from the
        // snapshot, the archive writer or the sealing.
        StagingGuard staging{make_staging_folder(app_dir, "backup")};
        const fs::path snapshot = staging.folder / BACKUP_DATABASE_ENTRY;
        // The snapshot goes through the store rather than copying the live file, which the walk
        // skips.
        store::snapshot_database(snapshot);
        // Where the catalogue's absolute paths pointed, so a restore elsewhere can move them.
        const fs::path manifest = staging.folder / BACKUP_MANIFEST_ENTRY;
        core::Json record = core::Json::object();
        record["format"] = 1;
        // The restore compares this path with its own data folder and rewrites the stored paths
        // when the two differ.
        record["data_dir"] = app_dir.lexically_normal().string();
        // Readers that predate this member skip it; they know only "data_dir".
        core::Json carried_files = core::Json::array();
        // Only files outside the data folder are named here; those inside travel through the
        // folder walk under their own paths.
        if (include_files) {
            for (const TrackedCopy& file : tracked.files) {
                if (!file.entry.empty()) {
                    core::Json item = core::Json::object();
                    item["entry"] = file.entry;
                    item["path"] = file.source.string();
                    item["size"] = file.size;
                    carried_files.push_back(std::move(item));
                }
            }
        }
        // Written as an empty array when the files are left out, so the restore finds nothing to
        // place.
        record["tracked_files"] = carried_files;
        platform::detail::write_file_replacing(manifest, core::dump_json(record));
        const fs::path keys = staging.folder / BACKUP_SECRETS_ENTRY;
        {
            // The plain text is wiped once written; the file itself goes with the staging folder.
            std::string text = secrets_text(store::read_backup_secrets());
            platform::detail::write_file_replacing(keys, text);
            core::wipe(text);
        }

        // The sealed output goes beside the target first, and the chosen name is replaced only
        // after sealing has returned.
        const fs::path part = archive.string() + ".part";
        platform::FolderArchiveOptions options = backup_options(app_dir);
        options.extra_files = {{std::string(BACKUP_DATABASE_ENTRY), snapshot},
                               {std::string(BACKUP_MANIFEST_ENTRY), manifest},
                               {std::string(BACKUP_SECRETS_ENTRY), keys}};
        // Keeps an archive chosen inside the data folder, and its part file, from being zipped
        // into itself.
        options.skip_files = {archive, part};
        // Included outside files become extra entries, excluded inside files are kept from the
        // walk, included inside files are walked as usual, and excluded outside files are simply
        // absent.
        for (const TrackedCopy& file : tracked.files) {
            if (include_files && !file.entry.empty()) {
                options.extra_files.emplace_back(file.entry, file.source);
            } else if (!include_files && file.entry.empty()) {
                options.skip_files.push_back(file.source);
            }
        }
        // The plain archive holds the keys: it stays in the staging folder, which is wiped.
        const fs::path plain = staging.folder / BACKUP_PLAIN_ARCHIVE_NAME;
        std::vector<std::string> names;
        {
            // The containers stay unlocked only while the walk reads them; the scope closes before
            // sealing starts.
            const UnlockScope scope = m_window.unlocked_directory(m_window.active_container_folders());
            names = platform::write_folder_archive(app_dir, plain, options);
        }
        engine::SealedCopyOptions sealing;
        sealing.owner = *owner;
        sealing.original_name = archive.filename().string();
        std::error_code ec;
        // A stale part file from an earlier run is removed first; a failure to remove it is
        // ignored here.
        fs::remove(part, ec);
        engine::seal_file_copy(plain, part, core::as_text(*password), sealing);
        fs::rename(part, archive, ec);
        // A failed rename removes the part file, so neither name is left holding a partial result.
        if (ec) {
            fs::remove(part, ec);
            throw core::Error("Cannot write archive " + archive.string() + ": " + ec.message());
        }
        // The vault file count includes tracked files inside the data folder, which travel through
        // the walk.
        store::log_audit(*owner,
                         "backup_export",
                         archive.string(),
                         "success",
                         "entries=" + std::to_string(names.size()) +
                             " vault_files=" + std::to_string(include_files ? tracked.files.size() : 0));
        m_window.set_status(qtr("backup_exported"));
    });
}

void BackupController::import_backup()
{
    // Busy, credential and cancellation checks follow inside the step; a refused credential check
    // ends it as a notice.
    m_window.touch_activity();
    // A restore replaces the owner's secrets, policies and signature: only the signed-in owner,
    // who proves it again, may do that.
    if (!m_window.is_signed_in()) {
        m_window.show_notice_once("critical", qtr("restore_backup"), qtr("please_log_in_first"));
        return;
    }
    run_export_step("restore_backup", "backup-import", [this] {
        if (m_window.has_background_task()) {
            throw core::Error(tr_text("backup_busy"));
        }
        const fs::path app_dir = store::get_app_dir();
        const auto chosen = MessageBox::get_open_file_name(
            &m_window, qtr("restore_backup"), to_qstring(app_dir.string()), "ZIP Files (*.zip)");
        if (!chosen || chosen->isEmpty()) {
            return;
        }
        m_window.require_delete_credentials("restore_backup", "restore_auth");
        // Falls back to the primary owner's name if nobody is signed in by the time the
        // credentials have been checked.
        const std::string username =
            m_window.signed_in_username().value_or(to_std(m_window.primary_username()));
        // False means the owner cancelled a prompt, and nothing is logged or locked.
        if (!restore_backup_archive(fs::path(to_std(*chosen)), &m_window)) {
            return;
        }
        store::log_audit(username, "backup_import", to_std(*chosen), "success", "");
        // The restored store may hold another account key and other policies; the owner signs
        // in again against it.
        m_window.panic_lock();
        m_window.set_status(qtr("backup_restored"));
        m_window.show_notice_once("info", qtr("restore_backup"), qtr("backup_restored_sign_in"));
        m_window.refresh_all();
    });
}

// Errors here are caught locally and shown as a message box over the setup dialog, since
// run_export_step reports through the window.
void BackupController::restore_backup_at_setup(SetupDialog& dialog)
{
    // Only where nobody owns the store yet is there nothing to replace and nobody to ask; once an
    // owner exists, a restore goes through the signed-in window and its credential check.
    if (store::has_users()) {
        // With an owner already present, the dialog is accepted without any restore.
        dialog.accept();
        return;
    }
    try {
        const fs::path app_dir = store::get_app_dir();
        const auto chosen = MessageBox::get_open_file_name(
            &dialog, qtr("restore_backup"), to_qstring(app_dir.string()), "ZIP Files (*.zip)");
        if (!chosen || chosen->isEmpty() || !restore_backup_archive(fs::path(to_std(*chosen)), &dialog)) {
            return;
        }
        m_window.adopt_stored_language();
        if (!store::has_users()) {
            // A backup taken before any owner existed restores its files; the account is made here.
            MessageBox::information(&dialog, qtr("restore_backup"), qtr("backup_restored"));
            return;
        }
        // The restored store's primary owner is the one logged, since nobody is signed in during
        // setup.
        store::log_audit(store::get_primary_username(), "backup_import", to_std(*chosen), "success", "setup");
        MessageBox::information(&dialog, qtr("restore_backup"), qtr("backup_restored_sign_in"));
        dialog.accept();
    } catch (const std::exception& error) {
        MessageBox::critical(&dialog, qtr("restore_backup"), QString::fromUtf8(error.what()));
    }
}

bool BackupController::restore_backup_archive(const fs::path& archive, QWidget* prompt_parent)
{
    RestorePrompts prompts;
    // An empty answer counts as cancelling, so restore_staged_backup returns false without trying
    // the password.
    prompts.backup_password = [prompt_parent]() -> std::optional<core::SecureBytes> {
        const auto answer = MessageBox::get_text(
            prompt_parent, qtr("restore_backup"), qtr("backup_password_open"), QLineEdit::Password);
        if (!answer || answer->isEmpty()) {
            return std::nullopt;
        }
        return typed_password(*answer);
    };
    prompts.confirm_replacement = [prompt_parent](const QString& question) {
        return MessageBox::question_with_labels(
                   prompt_parent, qtr("restore_backup"), question, qtr("restore_now"), qtr("cancel")) ==
               MessageBox::Button::Yes;
    };
    RestoreTargets targets;
    // The folders the window has unlocked stay open while the restore writes. The begin and end
    // hooks mark each restored path as the program's own write, so the window does not take it for
    // the owner's change.
    targets.unlocked_folders = m_window.active_container_folders();
    targets.begin_write = [this](const fs::path& path) { m_window.begin_own_write(path); };
    targets.end_write = [this](const fs::path& path) { m_window.end_own_write(path); };
    if (!restore_staged_backup(archive, prompts, targets)) {
        return false;
    }
    // Forced only after a successful restore, since restored settings may carry other policies.
    m_window.refresh_runtime_guard_state(/*force=*/true);
    return true;
}

} // namespace desktop
