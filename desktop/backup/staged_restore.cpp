#include "desktop/backup/staged_restore.h"

#include "core/container_format.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/random.h"
#include "desktop/backup/backup_archive.h"
#include "desktop/open/open_copy_files.h"
#include "desktop/text/qt_text.h"
#include "desktop/vault/unlock_scope.h"
#include "engine/decryption.h"
#include "engine/file_protection.h"
#include "platform/folder_archive.h"
#include "platform/structured_log.h"
#include "store/accounts.h"
#include "store/backup.h"
#include "store/catalogue.h"
#include "store/db.h"

#include <openssl/crypto.h>

#include <QStringList>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>

namespace desktop {

namespace fs = std::filesystem;

namespace {

/// How many overwritten vault files the restore question names one by one.
constexpr std::size_t LISTED_OVERWRITES = 10;

std::string read_small_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
        if (entry.empty() || *entry.begin() != BACKUP_VAULT_FILES_FOLDER ||
            !lies_within(entry, BACKUP_VAULT_FILES_FOLDER) || !target.is_absolute() ||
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

bool restore_staged_backup(const fs::path& archive,
                           const RestorePrompts& prompts,
                           const RestoreTargets& targets)
{
    const auto begin_own_write = [&targets](const fs::path& path) {
        if (targets.begin_write) {
            targets.begin_write(path);
        }
    };
    const auto end_own_write = [&targets](const fs::path& path) {
        if (targets.end_write) {
            targets.end_write(path);
        }
    };
    const fs::path app_dir = store::get_app_dir();
    // A sealed archive is opened to a plain one in the staging area first; that copy holds the
    // keys and is wiped whatever happens.
    StagingGuard opened;
    fs::path plain_archive = archive;
    const bool sealed = core::is_encrypted_file(archive);
    if (sealed) {
        std::optional<core::SecureBytes> answer =
            prompts.backup_password ? prompts.backup_password() : std::nullopt;
        if (!answer || answer->empty()) {
            return false;
        }
        const core::SecureBytes password = std::move(*answer);
        opened.folder = make_staging_folder(app_dir, "opened");
        plain_archive = opened.folder / BACKUP_PLAIN_ARCHIVE_NAME;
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
    const fs::path keys = staging.folder / BACKUP_SECRETS_ENTRY;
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
    const fs::path manifest = staging.folder / BACKUP_MANIFEST_ENTRY;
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
        if (*relative.begin() != BACKUP_VAULT_FILES_FOLDER && relative != fs::path(BACKUP_DATABASE_ENTRY)) {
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
        if (!prompts.confirm_replacement || !prompts.confirm_replacement(question)) {
            return false;
        }
    }
    // The database is checked and copied in first: a damaged one stops the restore before any
    // file of the data folder was touched.
    // The keys go into this machine's secret store before the database that needs them. What
    // the restore replaces (keys, database, files) is kept until everything has gone in, so a
    // failure part-way puts the machine back as it was.
    StagingGuard earlier{make_staging_folder(app_dir, "earlier")};
    const fs::path earlier_db = earlier.folder / BACKUP_DATABASE_ENTRY;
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
    const fs::path staged_db = staging.folder / BACKUP_DATABASE_ENTRY;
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
    const UnlockScope scope(targets.unlocked_folders);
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
    return true;
}

} // namespace desktop
