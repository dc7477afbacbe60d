#include "store/backup.h"

#include "core/container_format.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/random.h"
#include "desktop/backup/backup_dialog.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/open/open_copy_files.h"
#include "desktop/session/setup_dialog.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/decryption.h"
#include "engine/file_protection.h"
#include "engine/password_rules.h"
#include "engine/sealed_copy.h"
#include "platform/audit_report.h"
#include "platform/folder_archive.h"
#include "platform/structured_log.h"
#include "store/accounts.h"
#include "store/catalogue.h"
#include "store/db.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BACKUP_FILE_NAME = "tarnwick-backup.zip";
constexpr std::string_view DATABASE_ENTRY = "secure_terminal.db";
constexpr std::string_view MANIFEST_ENTRY = "backup-manifest.json";
/// Only ever inside a sealed archive: the keys that open the restored settings elsewhere.
constexpr std::string_view SECRETS_ENTRY = "backup-secrets.json";
constexpr std::string_view PLAIN_ARCHIVE_NAME = "backup.zip";
constexpr std::string_view STAGING_FOLDER = "temp";
/// Where the archive keeps vault files that lie outside the data folder; a restore puts them
/// back at the places the manifest names, never into the data folder.
constexpr std::string_view VAULT_FILES_FOLDER = "vault-files";
/// How many overwritten vault files the restore question names one by one.
constexpr std::size_t LISTED_OVERWRITES = 10;

/// Working areas and files caught half-written are left out: they are either plaintext of a
/// session or worthless once their run is gone.
platform::FolderArchiveOptions backup_options(const fs::path& app_dir)
{
    platform::FolderArchiveOptions options;
    options.skip_top_level = {"temp",
                              "temp_share_view",
                              "open_sessions",
                              std::string(VAULT_FILES_FOLDER),
                              std::string(MANIFEST_ENTRY),
                              std::string(SECRETS_ENTRY)};
    options.skip_suffixes = {".partial", ".plain.tmp", ".repack.plain", ".relock.tmp"};
    // The live database is never read as a file: a copy of it without its log could be torn.
    const fs::path db = store::get_db_path();
    if (db.parent_path().lexically_normal() == app_dir.lexically_normal()) {
        const std::string name = db.filename().string();
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            options.skip_top_level.insert(name + suffix);
        }
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        options.skip_top_level.insert(std::string(DATABASE_ENTRY) + suffix);
    }
    return options;
}

/// A new private folder for one backup or restore, below the data folder's temporary area, so
/// that restored files move into place by rename.
fs::path new_staging_folder(const fs::path& app_dir, std::string_view purpose)
{
    const fs::path base = app_dir / STAGING_FOLDER;
    fs::create_directories(base);
    engine::harden_temp_directory(base);
    return base / (std::string(purpose) + "-" + core::to_hex(core::random_bytes(8)));
}

/// Removes a staging folder whatever happens to the work that used it.
struct StagingGuard
{
    fs::path folder;
    ~StagingGuard()
    {
        if (!folder.empty()) {
            wipe_tree(folder);
        }
    }
};

std::string read_small_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A new staging folder, made and hardened.
fs::path make_staging_folder(const fs::path& app_dir, std::string_view purpose)
{
    const fs::path folder = new_staging_folder(app_dir, purpose);
    fs::create_directories(folder);
    engine::harden_temp_directory(folder);
    return folder;
}

std::optional<std::string> b64_member(const core::Json& record, std::string_view key)
{
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

/// Decodes base64 text into wiped storage, wiping the text and the plain buffer.
core::SecureBytes decoded_secret(std::string& text)
{
    core::Bytes bytes = core::b64d(text);
    core::wipe(text);
    core::SecureBytes secret(bytes.begin(), bytes.end());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return secret;
}

/// The carried keys as the archive holds them.
std::string secrets_text(const store::BackupSecrets& carried)
{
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

store::BackupSecrets parse_secrets(std::string text)
{
    store::BackupSecrets carried;
    try {
        const core::Json record = core::parse_json(text);
        core::wipe(text);
        if (!record.is_object()) {
            throw core::Error("not a record");
        }
        if (auto value = b64_member(record, "settings_sealing_key")) {
            carried.sealing_key = decoded_secret(*value);
        }
        if (auto value = b64_member(record, "settings_signing_secret")) {
            carried.signing_secret = decoded_secret(*value);
        }
    } catch (const std::exception& e) {
        core::wipe(text);
        throw core::Error(std::string("The keys in the backup cannot be read: ") + e.what());
    }
    // An empty value would clear this machine's slot instead of filling it.
    if ((carried.sealing_key && carried.sealing_key->size() != core::KEY_LEN) ||
        (carried.signing_secret && carried.signing_secret->empty())) {
        throw core::Error("The keys in the backup are damaged");
    }
    return carried;
}

/// The backup password, asked masked twice under the usual strength rule; nullopt when the
/// owner cancels.
std::optional<core::SecureBytes> ask_new_backup_password(QWidget* parent)
{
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

/// Every regular file below `root`, relative to it.
std::vector<fs::path> staged_files(const fs::path& root)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path().lexically_relative(root));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

/// Whether `path` lies below `folder` (both taken lexically).
bool lies_within(const fs::path& path, const fs::path& folder)
{
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

/// A vault file a backup can take along.
struct TrackedCopy
{
    fs::path source;
    /// The archive entry; empty for a file inside the data folder, which the walk takes.
    std::string entry;
    std::uintmax_t size = 0;
};

/// The tracked vault files that exist now, and how many of the list do not.
struct TrackedFiles
{
    std::vector<TrackedCopy> files;
    std::uintmax_t total_bytes = 0;
    std::size_t missing = 0;
};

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
            copy.entry = std::string(VAULT_FILES_FOLDER) + "/" + std::to_string(outside++) + "/" +
                         path.filename().string();
        }
        found.total_bytes += copy.size;
        found.files.push_back(std::move(copy));
    }
    return found;
}

/// A vault file of a backup and the place it goes back to.
struct TrackedRestore
{
    fs::path staged;
    fs::path target;
};

/**
 * The vault files a manifest names, checked against what was extracted: the entry must lie in
 * the vault-files folder and have been extracted as a file, and the place must be an absolute
 * path outside the data folder without "." or ".." steps. Anything else is left out.
 */
std::vector<TrackedRestore>
tracked_restores(const core::Json& manifest, const fs::path& staging, const fs::path& app_dir)
{
    std::vector<TrackedRestore> out;
    const auto list = manifest.find("tracked_files");
    if (list == manifest.end() || !list->is_array()) {
        return out;
    }
    std::set<fs::path> targets;
    for (const core::Json& item : *list) {
        if (!item.is_object() || !item.contains("entry") || !item["entry"].is_string() ||
            !item.contains("path") || !item["path"].is_string()) {
            continue;
        }
        const fs::path entry(item["entry"].get<std::string>());
        const fs::path target(item["path"].get<std::string>());
        if (entry.empty() || *entry.begin() != VAULT_FILES_FOLDER ||
            !lies_within(entry, VAULT_FILES_FOLDER) || !target.is_absolute() ||
            target.lexically_normal() != target || !target.has_filename() || lies_within(target, app_dir) ||
            !targets.insert(target).second) {
            continue;
        }
        const fs::path staged = staging / entry;
        std::error_code ec;
        if (!lies_within(staged, staging) || !fs::is_regular_file(fs::symlink_status(staged, ec))) {
            continue;
        }
        out.push_back({staged, target});
    }
    return out;
}

/// Moves `from` to `to`, copying where they lie on different file systems.
void move_across(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    fs::rename(from, to, ec);
    if (ec == std::errc::cross_device_link) {
        ec.clear();
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (!ec) {
            fs::remove(from, ec);
        }
    }
}

} // namespace

void MainWindow::register_backup_action_handlers()
{
    m_action_handlers["backup"] = [this] { export_backup(); };
    m_action_handlers["backup_wizard"] = [this] { export_backup(); };
    m_action_handlers["restore_backup"] = [this] { import_backup(); };
}

void MainWindow::export_backup()
{
    touch_activity();
    if (!m_session) {
        show_notice_once("critical", qtr("backup_wizard"), qtr("please_log_in_first"));
        return;
    }
    run_export_step("backup_wizard", "backup-export", [this] {
        ensure_runtime_safe_for_sensitive_ops();
        ensure_feature_allowed("allow_backup_exports", "backup_wizard");
        if (has_background_task()) {
            throw core::Error(tr_text("backup_busy"));
        }
        const fs::path app_dir = store::get_app_dir();
        const TrackedFiles tracked = find_tracked_files(app_dir);
        BackupContentsDialog contents(tracked.files.size(), tracked.total_bytes, tracked.missing, this);
        if (MessageBox::exec_dialog(contents) != QDialog::Accepted) {
            return;
        }
        const bool include_files = contents.include_vault_files() && !tracked.files.empty();
        const auto chosen = MessageBox::get_save_file_name(this,
                                                           qtr("backup_wizard"),
                                                           to_qstring((app_dir / BACKUP_FILE_NAME).string()),
                                                           "ZIP Files (*.zip)");
        if (!chosen || chosen->isEmpty()) {
            return;
        }
        const fs::path archive(to_std(*chosen));
        const std::optional<core::SecureBytes> password = ask_new_backup_password(this);
        if (!password) {
            return;
        }
        StagingGuard staging{make_staging_folder(app_dir, "backup")};
        const fs::path snapshot = staging.folder / DATABASE_ENTRY;
        store::snapshot_database(snapshot);
        // Where the catalogue's absolute paths pointed, so a restore elsewhere can move them.
        const fs::path manifest = staging.folder / MANIFEST_ENTRY;
        core::Json record = core::Json::object();
        record["format"] = 1;
        record["data_dir"] = app_dir.lexically_normal().string();
        // Readers that predate this member skip it; they know only "data_dir".
        core::Json carried_files = core::Json::array();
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
        record["tracked_files"] = carried_files;
        platform::detail::write_file_replacing(manifest, core::dump_json(record));
        const fs::path keys = staging.folder / SECRETS_ENTRY;
        {
            std::string text = secrets_text(store::read_backup_secrets());
            platform::detail::write_file_replacing(keys, text);
            core::wipe(text);
        }

        const fs::path part = archive.string() + ".part";
        platform::FolderArchiveOptions options = backup_options(app_dir);
        options.extra_files = {{std::string(DATABASE_ENTRY), snapshot},
                               {std::string(MANIFEST_ENTRY), manifest},
                               {std::string(SECRETS_ENTRY), keys}};
        options.skip_files = {archive, part};
        for (const TrackedCopy& file : tracked.files) {
            if (include_files && !file.entry.empty()) {
                options.extra_files.emplace_back(file.entry, file.source);
            } else if (!include_files && file.entry.empty()) {
                options.skip_files.push_back(file.source);
            }
        }
        // The plain archive holds the keys: it stays in the staging folder, which is wiped.
        const fs::path plain = staging.folder / PLAIN_ARCHIVE_NAME;
        std::vector<std::string> names;
        {
            const UnlockScope scope = unlocked_directory(active_container_folders());
            names = platform::write_folder_archive(app_dir, plain, options);
        }
        engine::SealedCopyOptions sealing;
        sealing.owner = m_session->username;
        sealing.original_name = archive.filename().string();
        std::error_code ec;
        fs::remove(part, ec);
        engine::seal_file_copy(plain, part, core::as_text(*password), sealing);
        fs::rename(part, archive, ec);
        if (ec) {
            fs::remove(part, ec);
            throw core::Error("Cannot write archive " + archive.string() + ": " + ec.message());
        }
        store::log_audit(m_session->username,
                         "backup_export",
                         archive.string(),
                         "success",
                         "entries=" + std::to_string(names.size()) +
                             " vault_files=" + std::to_string(include_files ? tracked.files.size() : 0));
        set_status(qtr("backup_exported"));
    });
}

void MainWindow::import_backup()
{
    touch_activity();
    // A restore replaces the owner's secrets, policies and signature: only the signed-in owner,
    // who proves it again, may do that.
    if (!m_session) {
        show_notice_once("critical", qtr("restore_backup"), qtr("please_log_in_first"));
        return;
    }
    run_export_step("restore_backup", "backup-import", [this] {
        if (has_background_task()) {
            throw core::Error(tr_text("backup_busy"));
        }
        const fs::path app_dir = store::get_app_dir();
        const auto chosen = MessageBox::get_open_file_name(
            this, qtr("restore_backup"), to_qstring(app_dir.string()), "ZIP Files (*.zip)");
        if (!chosen || chosen->isEmpty()) {
            return;
        }
        require_delete_credentials("restore_backup", "restore_auth");
        const std::string username = m_session ? m_session->username : to_std(m_primary_username);
        if (!restore_backup_archive(fs::path(to_std(*chosen)), this)) {
            return;
        }
        store::log_audit(username, "backup_import", to_std(*chosen), "success", "");
        // The restored store may hold another account key and other policies; the owner signs
        // in again against it.
        panic_lock();
        set_status(qtr("backup_restored"));
        show_notice_once("info", qtr("restore_backup"), qtr("backup_restored_sign_in"));
        refresh_all();
    });
}

void MainWindow::restore_backup_at_setup(SetupDialog& dialog)
{
    // Only where nobody owns the store yet is there nothing to replace and nobody to ask; once an
    // owner exists, a restore goes through the signed-in window and its credential check.
    if (store::has_users()) {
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
        m_language_code = to_qstring(store::get_app_language());
        set_current_language(to_std(m_language_code));
        if (!store::has_users()) {
            // A backup taken before any owner existed restores its files; the account is made here.
            MessageBox::information(&dialog, qtr("restore_backup"), qtr("backup_restored"));
            return;
        }
        store::log_audit(store::get_primary_username(), "backup_import", to_std(*chosen), "success", "setup");
        MessageBox::information(&dialog, qtr("restore_backup"), qtr("backup_restored_sign_in"));
        dialog.accept();
    } catch (const std::exception& error) {
        MessageBox::critical(&dialog, qtr("restore_backup"), QString::fromUtf8(error.what()));
    }
}

bool MainWindow::restore_backup_archive(const fs::path& archive, QWidget* prompt_parent)
{
    const fs::path app_dir = store::get_app_dir();
    // A sealed archive is opened to a plain one in the staging area first; that copy holds the
    // keys and is wiped whatever happens.
    StagingGuard opened;
    fs::path plain_archive = archive;
    const bool sealed = core::is_encrypted_file(archive);
    if (sealed) {
        const auto answer = MessageBox::get_text(
            prompt_parent, qtr("restore_backup"), qtr("backup_password_open"), QLineEdit::Password);
        if (!answer || answer->isEmpty()) {
            return false;
        }
        const core::SecureBytes password = typed_password(*answer);
        opened.folder = make_staging_folder(app_dir, "opened");
        plain_archive = opened.folder / PLAIN_ARCHIVE_NAME;
        try {
            static_cast<void>(
                engine::decrypt_stream_to_path(archive, core::as_text(password), plain_archive));
        } catch (const core::AuthenticationError&) {
            throw core::Error(tr_text("backup_password_wrong"));
        }
    }
    StagingGuard staging{new_staging_folder(app_dir, "restore")};
    try {
        static_cast<void>(platform::extract_validated_archive(plain_archive, staging.folder));
    } catch (const core::Error& error) {
        throw core::Error(tr_text("backup_invalid_path") + "\n" + error.what());
    }
    wipe_tree(opened.folder);

    // Keys count only from inside the encryption: in a plain archive anyone could have put them.
    std::optional<store::BackupSecrets> carried;
    const fs::path keys = staging.folder / SECRETS_ENTRY;
    if (fs::exists(fs::symlink_status(keys))) {
        std::string text = read_small_file(keys);
        wipe_tree(keys);
        if (sealed) {
            carried = parse_secrets(std::move(text));
        }
        core::wipe(text);
    }

    std::optional<fs::path> old_dir;
    std::vector<TrackedRestore> vault_files;
    const fs::path manifest = staging.folder / MANIFEST_ENTRY;
    if (fs::exists(manifest)) {
        try {
            const core::Json record = core::parse_json(read_small_file(manifest));
            if (record.is_object() && record.contains("data_dir") && record["data_dir"].is_string()) {
                old_dir = fs::path(record["data_dir"].get<std::string>());
            }
            // Places outside the data folder are written only on the word of a sealed archive:
            // a plain one could name any file of the owner's.
            if (record.is_object() && sealed) {
                vault_files = tracked_restores(record, staging.folder, app_dir);
            }
        } catch (const std::exception&) {
            // Without a readable manifest the stored paths are left as they are.
        }
        fs::remove(manifest);
    }
    // Vault files never land in the data folder: they go back to their places or nowhere.
    std::vector<fs::path> data_files;
    for (const fs::path& relative : staged_files(staging.folder)) {
        if (*relative.begin() != VAULT_FILES_FOLDER && relative != fs::path(DATABASE_ENTRY)) {
            data_files.push_back(relative);
        }
    }

    // Where an owner's vault is replaced, the owner sees what goes and decides first.
    if (store::has_users()) {
        std::size_t existing = 0;
        for (const fs::path& relative : data_files) {
            existing += fs::exists(fs::symlink_status(app_dir / relative)) ? 1 : 0;
        }
        QStringList overwritten;
        for (const TrackedRestore& file : vault_files) {
            if (fs::exists(fs::symlink_status(file.target))) {
                overwritten << to_qstring(file.target.string());
            }
        }
        QString question =
            to_qstring(tr_format("restore_replaces",
                                 {{"files", data_files.size()},
                                  {"existing", existing},
                                  {"vault_files", vault_files.size()},
                                  {"vault_existing", static_cast<std::size_t>(overwritten.size())}}));
        if (!overwritten.isEmpty()) {
            const qsizetype listed = std::min<qsizetype>(overwritten.size(), LISTED_OVERWRITES);
            question +=
                "\n\n" + qtr("restore_overwrites_list") + "\n" + overwritten.mid(0, listed).join("\n");
            if (overwritten.size() > listed) {
                question += "\n...";
            }
        }
        if (MessageBox::question_with_labels(
                prompt_parent, qtr("restore_backup"), question, qtr("restore_now"), qtr("cancel")) !=
            MessageBox::Button::Yes) {
            return false;
        }
    }
    // The database is checked and copied in first: a damaged one stops the restore before any
    // file of the data folder was touched.
    // The keys go into this machine's secret store before the database that needs them. What
    // the restore replaces (keys, database, files) is kept until everything has gone in, so a
    // failure part-way puts the machine back as it was.
    StagingGuard earlier{make_staging_folder(app_dir, "earlier")};
    const fs::path earlier_db = earlier.folder / DATABASE_ENTRY;
    store::snapshot_database(earlier_db);
    std::optional<store::BackupSecrets> previous;
    const auto put_keys_back = [&previous] {
        if (previous) {
            try {
                static_cast<void>(store::install_backup_secrets(*previous));
            } catch (const std::exception&) {
                // The refusal is what the owner needs to hear about.
            }
        }
    };
    if (carried) {
        previous = store::install_backup_secrets(*carried);
    }
    const fs::path staged_db = staging.folder / DATABASE_ENTRY;
    const bool replaces_database = fs::exists(staged_db);
    if (replaces_database) {
        try {
            store::restore_database(staged_db);
        } catch (...) {
            put_keys_back();
            throw;
        }
        fs::remove(staged_db);
    }

    struct Placed
    {
        fs::path target;
        std::optional<fs::path> set_aside;
    };
    std::vector<Placed> placed;
    const UnlockScope scope = unlocked_directory(active_container_folders());
    try {
        for (const fs::path& relative : data_files) {
            const fs::path target = app_dir / relative;
            fs::create_directories(target.parent_path());
            Placed entry{target, std::nullopt};
            // Setting the old file aside is the program's own write too: the watcher must not
            // take its disappearance for the owner's.
            begin_own_write(target);
            std::error_code ec;
            if (fs::exists(fs::symlink_status(target))) {
                const fs::path aside = earlier.folder / "files" / relative;
                fs::create_directories(aside.parent_path(), ec);
                if (!ec) {
                    fs::rename(target, aside, ec);
                }
                if (!ec) {
                    entry.set_aside = aside;
                }
            }
            if (!ec) {
                fs::rename(staging.folder / relative, target, ec);
            }
            end_own_write(target);
            if (entry.set_aside || !ec) {
                placed.push_back(std::move(entry));
            }
            if (ec) {
                throw core::Error("Cannot restore " + relative.string() + ": " + ec.message());
            }
        }
        // A vault file outside the data folder is set aside beside itself: its folder may lie on
        // another file system than the staging area.
        const std::string aside_tag = core::to_hex(core::random_bytes(4));
        for (const TrackedRestore& file : vault_files) {
            const fs::path& target = file.target;
            fs::create_directories(target.parent_path());
            Placed entry{target, std::nullopt};
            begin_own_write(target);
            std::error_code ec;
            if (fs::exists(fs::symlink_status(target))) {
                const fs::path aside = target.parent_path() /
                                       ("." + target.filename().string() + "." + aside_tag + ".restore-old");
                begin_own_write(aside);
                fs::rename(target, aside, ec);
                end_own_write(aside);
                if (!ec) {
                    entry.set_aside = aside;
                }
            }
            if (!ec) {
                move_across(file.staged, target, ec);
            }
            end_own_write(target);
            if (entry.set_aside || !ec) {
                placed.push_back(std::move(entry));
            }
            if (ec) {
                throw core::Error("Cannot restore " + target.string() + ": " + ec.message());
            }
            try {
                engine::protect_encrypted_path(target);
            } catch (const std::exception&) {
                // The file is back; its guard is best effort, as everywhere.
            }
        }
        if (old_dir && old_dir->lexically_normal() != app_dir.lexically_normal() && !old_dir->empty() &&
            old_dir->is_absolute()) {
            static_cast<void>(store::rewrite_stored_paths(*old_dir, app_dir));
        }
    } catch (...) {
        for (auto entry = placed.rbegin(); entry != placed.rend(); ++entry) {
            std::error_code ec;
            begin_own_write(entry->target);
            fs::remove(entry->target, ec);
            if (entry->set_aside) {
                move_across(*entry->set_aside, entry->target, ec);
            }
            end_own_write(entry->target);
        }
        if (replaces_database) {
            try {
                store::restore_database(earlier_db);
            } catch (const std::exception& error) {
                platform::log_event("error", {{"message", std::string("Restore rollback: ") + error.what()}});
            }
        }
        put_keys_back();
        throw;
    }
    // The older copies of vault files set aside beside them go now that all is in place.
    for (const Placed& entry : placed) {
        if (entry.set_aside && !lies_within(*entry.set_aside, app_dir)) {
            std::error_code ec;
            begin_own_write(*entry.set_aside);
            fs::remove(*entry.set_aside, ec);
            end_own_write(*entry.set_aside);
        }
    }
    // The restored file may predate tables of this version.
    store::init_database();
    // The log, the database and the audit trail continue in the restored files, not in the ones
    // they replaced: the log writer is pointed at the file now in place.
    platform::setup_structured_logging();
    platform::log_event("backup_restored",
                        {{"files", data_files.size()}, {"vault_files", vault_files.size()}});
    refresh_runtime_guard_state(/*force=*/true);
    return true;
}

} // namespace desktop
