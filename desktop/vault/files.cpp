/*
 * Handles the main window's vault actions: importing, startup encrypt requests, the scan wizard,
 * encrypting watched files, deleting, tagging and collections. register_vault_action_handlers
 * binds action names to these methods. An import first takes an ImportSnapshot of the session and
 * form fields on the UI thread, then hands it to a background job that runs VaultImporter; the
 * job's result or error refreshes the window. Startup requests wait in m_startup_request, with
 * later ones queued in m_later_start_requests and run one at a time through deferred calls to
 * run_startup_action. Each action reports a std::exception as a notice keyed by a prefix and its
 * message.
 */
#include "core/environment.h"
#include "core/errors.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/rules/ui_vault.h"
#include "desktop/text/qt_text.h"
#include "desktop/vault/vault_import.h"
#include "desktop/window/main_window.h"
#include "engine/cipher_policy.h"
#include "engine/encryption.h"
#include "engine/file_protection.h"
#include "platform/structured_log.h"
#include "store/catalogue.h"
#include "store/db.h"
#include "store/settings.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>

#include <exception>
#include <memory>

namespace desktop {

namespace fs = std::filesystem;

namespace {

// How many imported paths the preview label lists after a background import.
constexpr int IMPORT_SUMMARY_ENTRIES = 8;
// Delay before a startup encrypt request is tried again while a background task runs.
constexpr int STARTUP_RETRY_MS = 500;
// Shortest trimmed password that encrypt_existing_vault_file accepts; a shorter one returns false
// before any encryption.
constexpr std::size_t MIN_VAULT_PASSWORD_LENGTH = 6;
// Notice shown when an encrypt request arrives before anyone has signed in.
constexpr std::string_view STARTUP_ENCRYPT_LOGIN_TEXT =
    "Explorer üzerinden şifreleme isteği alındı. Devam etmek için önce giriş yap ve kasa şifresini gir.";

// Resolves the part of the path that exists and normalises the rest; on any error the path is
// returned as given, so the result can always serve as a catalogue key.
fs::path resolved_path(const fs::path& path)
{
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path : out;
}

std::vector<fs::path> to_paths(const QStringList& paths)
{
    std::vector<fs::path> out;
    for (const QString& path : paths) {
        out.emplace_back(to_std(path));
    }
    return out;
}

QStringList to_qstrings(const std::vector<std::string>& items)
{
    QStringList out;
    for (const std::string& item : items) {
        out << to_qstring(item);
    }
    return out;
}

} // namespace

// Each handler captures this, so the window must outlive the map entries; the operator prompts are
// installed once the handlers exist.
void MainWindow::register_vault_action_handlers()
{
    m_action_handlers["import_files"] = [this] { import_files(); };
    m_action_handlers["delete_file"] = [this] { delete_selected_file(); };
    m_action_handlers["bulk_delete"] = [this] { bulk_delete_selected_files(); };
    m_action_handlers["manage_tags"] = [this] { edit_selected_tags(); };
    m_action_handlers["add_collection"] = [this] { add_selected_to_collection(); };
    m_action_handlers["secure_search"] = [this] { run_secure_search(); };
    m_action_handlers["scan_import_wizard"] = [this] { run_scan_import_wizard(); };
    m_action_handlers["resume_jobs"] = [this] { resume_jobs(); };
    m_action_handlers["pause_job"] = [this] { pause_job_dialog(); };
    m_action_handlers["retry_job"] = [this] { retry_job_dialog(); };
    m_action_handlers["cancel_job"] = [this] { cancel_job_dialog(); };
    m_action_handlers["central_management"] = [this] { open_central_management(); };
    install_operator_prompts();
}

// --- Import ------------------------------------------------------------------------------------

std::shared_ptr<ImportSnapshot> MainWindow::take_import_snapshot()
{
    // The snapshot copies everything the background import needs, so the job reads no window field
    // after it starts. validate_vault_password may throw, in which case no snapshot is returned.
    require_session();
    auto snapshot = std::make_shared<ImportSnapshot>();
    snapshot->password = validate_vault_password();
    snapshot->session.user_id = m_session->user_id;
    snapshot->session.username = m_session->username;
    // The key is cloned, so the snapshot holds its own copy apart from the session.
    snapshot->session.account_key = m_session->account_key.clone();
    snapshot->watermark = to_std(m_watermark_edit->text().trimmed());
    snapshot->algorithm = to_std(m_algorithm_edit->text());
    snapshot->container_only = container_only_enabled();
    const std::vector<fs::path> folders = active_container_folders();
    // The container root is the first active folder and the vault root the last; with a single
    // folder both are the same.
    snapshot->container_root = folders.front();
    snapshot->vault_root = folders.back();
    snapshot->protected_roots = {store::get_app_dir(), engine::get_secure_temp_root(), core::resource_dir()};
    snapshot->home = core::home_dir();
    snapshot->ignore_watch_paths = m_ignore_watch_paths;
    return snapshot;
}

QString MainWindow::import_one(const QString& path)
{
    const auto snapshot = take_import_snapshot();
    // Takes a fresh snapshot on every call, so each file imported this way validates the vault
    // password again.
    return to_qstring(VaultImporter(*snapshot).import_one(fs::path(to_std(path))).string());
}

bool MainWindow::start_background_import(const QStringList& paths,
                                         const QString& message,
                                         const QString& title_key)
{
    std::shared_ptr<ImportSnapshot> snapshot;
    try {
        snapshot = take_import_snapshot();
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        // The drag-and-drop key is spelled as in handle_dropped_files, so the same failure shares
        // one notice key whichever path reports it.
        const QString key = title_key == "drag_drop" ? "drag-drop" : title_key;
        show_notice_once("critical", qtr(to_std(title_key)), text, key + ":" + text);
        return false;
    }
    // The job captures only the shared snapshot and the converted paths, by value, and returns the
    // target paths the importer produced.
    auto work = [snapshot, paths = to_paths(paths)] {
        return to_qstrings(VaultImporter(*snapshot).import_paths(paths));
    };
    return m_runner->run(
        message,
        std::move(work),
        [this](const QStringList& imported) { finish_import_paths(imported); },
        [this](const QString& error) {
            // Items imported before the failure stay imported; the list must show them.
            show_notice_once("critical", qtr("app_title"), error, "bg-error:" + error);
            refresh_all();
        });
}

void MainWindow::finish_import_paths(const QStringList& imported)
{
    set_status(to_qstring(tr_format("background_import_complete", {{"count", imported.size()}})));
    // With 20 files imported, the label shows the first 8 of them beneath the heading.
    if (!imported.isEmpty()) {
        m_preview_info_label->setText(qtr("vault_import") + "\n" +
                                      imported.mid(0, IMPORT_SUMMARY_ENTRIES).join('\n'));
    }
    refresh_all();
}

void MainWindow::import_files()
{
    touch_activity();
    try {
        require_session();
        const auto chosen = MessageBox::get_open_file_names(this, qtr("import_files"));
        // A cancelled dialog or an empty selection does nothing.
        if (!chosen || chosen->isEmpty()) {
            return;
        }
        // A false return needs no further handling here: start_background_import has already shown
        // the reason.
        start_background_import(*chosen, qtr("import_files"), "import");
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("import"), message, "import:" + message);
    }
}

void MainWindow::handle_dropped_files(const QStringList& paths)
{
    touch_activity();
    begin_owner_action();
    try {
        require_session();
        // A drop while a task runs is ignored without a notice.
        if (has_background_task()) {
            return;
        }
        start_background_import(paths, qtr("import_files"), "drag_drop");
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("drag_drop"), message, "drag-drop:" + message);
    }
}

void MainWindow::run_startup_action()
{
    if (!m_startup_request) {
        return;
    }
    if (m_startup_request->action == "encrypt") {
        handle_startup_encrypt();
    } else if (m_startup_request->action == "open") {
        handle_startup_file_open();
    }
    // A request that waits (for a sign-in, a running task) holds the line; one that was taken
    // lets the next start's request through.
    if (!m_startup_request && !m_later_start_requests.empty()) {
        m_startup_request = std::move(m_later_start_requests.front());
        m_later_start_requests.pop_front();
        // Deferred to the event loop, so the next request runs after this call has returned rather
        // than inside it.
        QTimer::singleShot(0, this, &MainWindow::run_startup_action);
    }
}

void MainWindow::receive_hand_off(const QStringList& arguments)
{
    // The window comes back from the tray even when the arguments hold no request.
    restore_from_tray();
    std::vector<std::string> values;
    for (const QString& argument : arguments) {
        values.push_back(to_std(argument));
    }
    std::optional<StartupRequest> request = parse_startup_arguments(values);
    if (!request) {
        return;
    }
    // While one request is pending, later ones queue in arrival order.
    if (m_startup_request) {
        m_later_start_requests.push_back(std::move(*request));
        return;
    }
    m_startup_request = std::move(request);
    QTimer::singleShot(0, this, &MainWindow::run_startup_action);
}

void MainWindow::handle_startup_encrypt()
{
    if (!m_startup_request) {
        return;
    }
    const QString path = to_qstring(m_startup_request->path);
    std::error_code ec;
    // An empty or missing path, or one whose existence cannot be checked, drops the request
    // without a notice.
    if (path.isEmpty() || !fs::exists(fs::path(to_std(path)), ec)) {
        m_startup_request.reset();
        return;
    }
    if (!m_session) {
        // The request waits: signing in hands it back here.
        show_notice_once(
            "info", qtr("import_files"), to_qstring(STARTUP_ENCRYPT_LOGIN_TEXT), "startup-encrypt-login");
        return;
    }
    const QString name = to_qstring(fs::path(to_std(path)).filename().string());
    if (has_background_task()) {
        // Asked for by the owner: it waits its turn rather than being dropped.
        QTimer::singleShot(STARTUP_RETRY_MS, this, &MainWindow::run_startup_action);
        return;
    }
    if (!ensure_vault_password_usable(
            to_qstring(tr_format("startup_encrypt_password", {{"name", to_std(name)}})))) {
        // When the password check fails, the request is dropped for good and a notice says so.
        m_startup_request.reset();
        show_notice_once("critical",
                         qtr("import_files"),
                         to_qstring(tr_format("startup_encrypt_not_done", {{"name", to_std(name)}})),
                         "startup-encrypt-cancelled");
        return;
    }
    // Cleared before the import starts, so a failed start is not retried and the next queued
    // request can run once this returns.
    m_startup_request.reset();
    if (!start_background_import({path}, "Encrypting " + name + "...", "app_title")) {
        show_notice_once("critical",
                         qtr("import_files"),
                         to_qstring(tr_format("startup_encrypt_not_done", {{"name", to_std(name)}})),
                         "startup-encrypt-not-started");
    }
}

void MainWindow::run_scan_import_wizard()
{
    touch_activity();
    // Counts the files imported so far, so a failure part-way still refreshes the list.
    int count = 0;
    try {
        require_session();
        // The wizard encrypts on this thread: beside a running task it would write the same files.
        if (has_background_task()) {
            throw core::Error(tr_text("wizard_wait_for_task"));
        }
        const auto folder = MessageBox::get_existing_directory(
            this, qtr("scan_import_wizard"), to_qstring(core::home_dir().string()));
        if (!folder || folder->isEmpty()) {
            return;
        }
        const auto tag = MessageBox::get_text(this, qtr("scan_import_wizard"), "Auto tag:");
        // A cancelled tag prompt means no tag, not a cancelled wizard.
        const QString auto_tag = tag ? tag->trimmed() : QString();
        const fs::path root(to_std(*folder));
        {
            // Refuse a protected root before the first file is touched.
            const auto snapshot = take_import_snapshot();
            // check_import_root throws for a protected root; the snapshot's lifetime ends with
            // this block.
            VaultImporter(*snapshot).check_import_root(root);
        }
        std::error_code ec;
        // Unreadable folders are skipped; any other walk error ends the loop quietly, and the
        // count so far is reported.
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end;
             it.increment(ec)) {
            std::error_code status_ec;
            // Symlinks and anything that is not a regular file are skipped, as is an entry whose
            // status cannot be read.
            if (!fs::is_regular_file(it->symlink_status(status_ec))) {
                continue;
            }
            // A throw here stops the walk; files imported before it stay imported and tagged.
            const QString target = import_one(to_qstring(it->path().string()));
            ++count;
            if (!auto_tag.isEmpty()) {
                // Tags are stored under the path the importer returned, not under the scanned
                // source path.
                store::set_file_tags(to_std(target), {to_std(auto_tag)});
            }
        }
        set_status(to_qstring(tr_format("imported_encrypted_count", {{"count", count}})));
        refresh_all();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("scan_import_wizard"), message, "scan-import:" + message);
        if (count > 0) {
            refresh_all();
        }
    }
}

// Encrypts one file found in the watched folder and tracks it. Every outcome other than success
// returns false, and exceptions are logged as warnings instead of thrown.
bool MainWindow::encrypt_existing_vault_file(const fs::path& path,
                                             const store::UserSession& session,
                                             std::string_view password,
                                             const std::string& algorithm,
                                             const std::string& watermark,
                                             const fs::path& vault_root,
                                             const std::optional<engine::KdfBatch>& batch)
{
    try {
        std::error_code ec;
        // Only a regular file that is not a symlink is encrypted.
        if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) {
            return false;
        }
        // Example: a password of "  abc12 " trims to five characters and is refused.
        if (core::trim(password).size() < MIN_VAULT_PASSWORD_LENGTH) {
            return false;
        }
        engine::EncryptOptions options;
        options.watermark = std::string(core::trim(watermark));
        // A watermark that is blank after trimming is replaced by one built from the session.
        if (options.watermark.empty()) {
            options.watermark = engine::create_default_watermark(session);
        }
        // The watched folder follows the field alone; extension rules apply to imports.
        options.algorithm = engine::choose_algorithm(std::string_view(algorithm));
        options.batch = batch;
        if (!engine::encrypt_file(path, password, session, options)) {
            return false;
        }
        // Tracked under its resolved path, with a display name taken relative to the vault root.
        const fs::path tracked = resolved_path(path);
        store::upsert_tracked_file(tracked.string(), vault_display_name(tracked, vault_root));
        return true;
    } catch (const std::exception& error) {
        platform::log_event("warn",
                            {{"message", std::string("Watched file not encrypted: ") + error.what()}});
        return false;
    }
}

// --- Deletion ----------------------------------------------------------------------------------

namespace {

// Securely deletes the stored copies of a file's versions, then forgets them. The versions are
// keyed by the path as it was given when they were made, so both spellings are tried.
void delete_versions_of(const fs::path& path)
{
    for (const std::string& key : {path.string(), resolved_path(path).string()}) {
        for (const store::FileVersion& version : store::list_file_versions(key, -1)) {
            // Each stored copy loses its protection before its best-effort delete, as the main
            // file does.
            engine::unprotect_encrypted_path(version.version_path);
            engine::best_effort_secure_delete(version.version_path);
        }
        // The records are removed even when a stored copy could not be deleted.
        store::delete_file_versions(key);
    }
}

} // namespace

// Runs its checks in this order: a signed-in session, a safe runtime and no running task, then the
// file's existence with the folders unlocked, a check-only close of open copies, the confirmation
// and the owner's credentials. Only after all of these does it really close the copies and delete
// the file.
void MainWindow::delete_selected_file()
{
    touch_activity();
    try {
        require_session();
        ensure_runtime_safe_for_sensitive_ops();
        if (has_background_task()) {
            throw core::Error("Wait until the running task has finished before deleting files.");
        }
        const QString selected = selected_vault_file();
        const fs::path path(to_std(selected));
        const QString name = to_qstring(path.filename().string());
        {
            // The scope lasts only for the existence check, so it has ended before any dialog
            // opens.
            const UnlockScope scope = unlocked_directory(active_container_folders());
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(path, ec))) {
                // A file that is simply gone drops its stale tracked entry and refreshes the list;
                // any other status error only reports. Either way the action stops with an error.
                if (ec == std::errc::no_such_file_or_directory || !ec) {
                    store::remove_tracked_file(resolved_path(path).string());
                    refresh_all();
                }
                throw core::Error("The file no longer exists: " + to_std(name));
            }
        }
        // This pass only checks for open copies, so a refusal comes before the question; the
        // copies are closed after the credentials.
        close_open_copy_before_delete({selected}, /*check_only=*/true);
        const QString question = to_qstring(
            tr_format("delete_confirm", {{"name", to_std(name)}, {"email", to_std(m_owner_email)}}));
        if (MessageBox::question(this, qtr("delete_file"), question) != MessageBox::Button::Yes) {
            return;
        }
        require_delete_credentials();
        const std::string username = m_session->username;
        close_open_copy_before_delete({selected});
        {
            const UnlockScope scope = unlocked_directory(active_container_folders());
            engine::unprotect_encrypted_path(path);
            engine::best_effort_secure_delete(path);
            std::error_code ec;
            // The best-effort delete can leave the file in place; this check stops before its
            // versions, tracked entries or audit record are touched.
            if (fs::exists(fs::symlink_status(path, ec))) {
                throw core::Error("Could not delete " + to_std(name));
            }
        }
        delete_versions_of(path);
        // Both the resolved spelling and the given spelling are forgotten.
        store::remove_tracked_file(resolved_path(path).string());
        store::remove_tracked_file(path.string());
        store::log_audit(username,
                         "delete_file",
                         path.string(),
                         "success",
                         "Deleted with owner email and password after removing Windows delete guard");
        // Only this file's cached information is dropped.
        m_file_info_cache.erase(selected);
        set_status(to_qstring(tr_format("deleted_with_email", {{"name", to_std(name)}})));
        refresh_all();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("delete_file"), message, "delete-file:" + message);
    }
}

// Applies the same checks, in the same order, as the single delete to the whole selection. A file
// that is not regular, or that survives its delete, is skipped quietly and left out of the count.
void MainWindow::bulk_delete_selected_files()
{
    touch_activity();
    int count = 0;
    try {
        require_session();
        ensure_runtime_safe_for_sensitive_ops();
        if (has_background_task()) {
            throw core::Error("Wait until the running task has finished before deleting files.");
        }
        const QStringList selected = selected_vault_files();
        close_open_copy_before_delete(selected, /*check_only=*/true);
        const QString question = to_qstring(
            tr_format("bulk_delete_confirm", {{"count", static_cast<long long>(selected.size())}}));
        if (MessageBox::question(this, qtr("bulk_delete"), question) != MessageBox::Button::Yes) {
            return;
        }
        require_delete_credentials();
        const std::string username = m_session->username;
        close_open_copy_before_delete(selected);
        {
            const UnlockScope scope = unlocked_directory(active_container_folders());
            for (const QString& item : selected) {
                const fs::path path(to_std(item));
                std::error_code ec;
                if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
                    continue;
                }
                engine::unprotect_encrypted_path(path);
                engine::best_effort_secure_delete(path);
                if (fs::exists(fs::symlink_status(path, ec))) {
                    continue;
                }
                delete_versions_of(path);
                // Only the resolved spelling is forgotten here.
                store::remove_tracked_file(resolved_path(path).string());
                ++count;
            }
        }
        // The audit record holds the count of deleted files, not their paths.
        store::log_audit(username, "bulk_delete", "", "success", "count=" + std::to_string(count));
        set_status(to_qstring(tr_format("bulk_deleted_count", {{"count", count}})));
        refresh_all();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("bulk_delete"), message, "bulk-delete:" + message);
        // Files deleted before the failure would leave the list stale, so it is refreshed.
        if (count > 0) {
            refresh_all();
        }
    }
}

// --- Tags and collections ---------------------------------------------------------------------------

void MainWindow::edit_selected_tags()
{
    touch_activity();
    try {
        require_session();
        const QString path = selected_vault_file();
        // The current tags fill the prompt, joined with a comma and a space.
        const QStringList current = to_qstrings(store::list_file_tags(to_std(path)));
        const auto answer = MessageBox::get_text(
            this, qtr("manage_tags"), qtr("comma_tags"), QLineEdit::Normal, current.join(", "));
        // Cancelling keeps the tags as they are; an empty answer sends an empty list.
        if (!answer) {
            return;
        }
        std::vector<std::string> tags;
        // Pieces are trimmed and blanks dropped: " a, ,b " gives a and b.
        for (const QString& piece : answer->split(',')) {
            if (!piece.trimmed().isEmpty()) {
                tags.push_back(to_std(piece.trimmed()));
            }
        }
        store::set_file_tags(to_std(path), tags);
        // The audit records the tags as read back from the store, not as typed.
        const QStringList stored = to_qstrings(store::list_file_tags(to_std(path)));
        store::log_audit(m_session->username, "set_tags", to_std(path), "success", to_std(stored.join(',')));
        const std::string name = fs::path(to_std(path)).filename().string();
        set_status(to_qstring(tr_format("updated_tags_for", {{"name", name}})));
        // This window changed what the file information shows, so its cached text is stale.
        m_file_info_cache.clear();
        refresh_file_info();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("manage_tags"), message, "manage-tags:" + message);
    }
}

void MainWindow::add_selected_to_collection()
{
    touch_activity();
    try {
        require_session();
        const QString path = selected_vault_file();
        QStringList names;
        for (const store::Collection& collection : store::list_collections()) {
            names << to_qstring(collection.collection_name);
        }
        // The list is editable, so a new collection name can be typed; the first name is
        // preselected.
        const auto answer =
            MessageBox::get_item(this, qtr("add_collection"), qtr("collection"), names, 0, /*editable=*/true);
        // A cancelled or blank answer assigns nothing.
        if (!answer || answer->trimmed().isEmpty()) {
            return;
        }
        const std::string collection = to_std(answer->trimmed());
        store::assign_file_to_collection(collection, to_std(path));
        store::log_audit(m_session->username, "assign_collection", to_std(path), "success", collection);
        const std::string name = fs::path(to_std(path)).filename().string();
        set_status(
            to_qstring(tr_format("added_to_collection", {{"name", name}, {"collection", collection}})));
        // The whole cache is cleared, as after a tag edit.
        m_file_info_cache.clear();
        refresh_file_info();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("add_collection"), message, "add-collection:" + message);
    }
}

} // namespace desktop
