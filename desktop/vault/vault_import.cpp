/*
 * Carries out an import for one ImportSnapshot. VaultImporter either encrypts files where they lie
 * and records them as tracked files, or, in container-only mode, copies them into the vault's
 * workspace folder, encrypts the copies and then deletes the sources. Every encryption goes
 * through encrypt_target, which keeps the watcher away through the snapshot's shared
 * WatchIgnoreList and reuses one KDF batch for the importer's whole life. import_paths sends files
 * to import_one and folders to encrypt_directory_in_place. Both resolve and check the root before
 * touching anything, and the container routes hold an UnlockScope on the container and vault roots
 * while they write.
 */
#include "desktop/vault/vault_import.h"

#include "core/environment.h"
#include "core/errors.h"
#include "desktop/rules/ui_vault.h"
#include "desktop/vault/unlock_scope.h"
#include "engine/cipher_policy.h"
#include "engine/encryption.h"
#include "engine/file_protection.h"
#include "store/catalogue.h"
#include "store/security_records.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace desktop {

namespace fs = std::filesystem;

namespace {

// Hold length handed to WatchIgnoreList::end_write together with the finish time, once for each
// encrypted file.
constexpr double OWN_WRITE_HOLD_SECONDS = 8.0;

double now_seconds()
{
    // Wall-clock seconds since the epoch as a double, the time base that end_write receives.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Symbolic links in the existing part are resolved by weakly_canonical; when that fails, the path
// is only made absolute and lexically normalised, so a path is returned either way.
fs::path resolved(const fs::path& path)
{
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? fs::absolute(path, ec).lexically_normal() : out;
}

// The view points into the SecureBytes buffer without copying, and is valid only while that buffer
// lives unchanged.
std::string_view password_view(const core::SecureBytes& password)
{
    return {reinterpret_cast<const char*>(password.data()), password.size()};
}

// Removes the copies made so far when a copy into the workspace fails; the copies are plain text.
void discard_copies(const std::vector<fs::path>& copies)
{
    for (const fs::path& copy : copies) {
        engine::best_effort_secure_delete(copy);
    }
}

// Removes the folders below `folder` (and the folder itself) that are empty now, deepest first;
// a folder that still holds anything stays.
void remove_empty_folders(const fs::path& folder)
{
    // The start folder is on the list too, so it goes as well once everything below it has gone.
    std::vector<fs::path> folders{folder};
    std::error_code ec;
    // Link entries are never collected, so nothing is removed through a link. An iteration error
    // ends the walk, and the folders found so far are still tried.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end;
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            folders.push_back(it->path());
        }
    }
    // Longer path strings come first, and a child's path always extends its parent's: /a, /a/b and
    // /a/b/c are tried as /a/b/c, /a/b, /a, so each folder is tried only after everything below
    // it.
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        return a.string().size() > b.string().size();
    });
    for (const fs::path& dir : folders) {
        std::error_code remove_ec;
        // A folder that cannot be checked, or that still holds anything, stays; a failed remove is
        // ignored.
        if (fs::is_empty(dir, remove_ec) && !remove_ec) {
            fs::remove(dir, remove_ec);
        }
    }
}

} // namespace

std::string effective_algorithm_for_path(const fs::path& path, const std::string& requested)
{
    // The rule is looked up by extension with its leading dot, ".pdf" for report.pdf. A rule that
    // is blank after trimming counts as none, and the requested name is used.
    const std::string rule = store::get_extension_policy(path.extension().string());
    if (!core::trim(rule).empty()) {
        return engine::choose_algorithm(std::string_view(rule));
    }
    return engine::choose_algorithm(std::string_view(requested));
}

std::string vault_display_name(const fs::path& path, const fs::path& vault_root)
{
    // Both sides are resolved first, so a relative or linked path still gets its name relative to
    // the real vault folder.
    return display_name_for_path(resolved(path), resolved(vault_root));
}

// A folder is counted only when all three owner bits are set after unlock_directory_entry; one
// that stays shut is passed over silently.
std::size_t reopen_shut_folders(const std::vector<fs::path>& tracked_files, const fs::path& vault_root)
{
    std::size_t opened = 0;
    const auto reopen_if_shut = [&opened](const fs::path& folder) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(folder, ec);
        // symlink_status keeps a link from being opened through, and only a folder with every
        // permission bit off is touched.
        if (ec || !fs::is_directory(status) || status.permissions() != fs::perms::none) {
            return;
        }
        engine::unlock_directory_entry(folder);
        if ((fs::status(folder, ec).permissions() & fs::perms::owner_all) == fs::perms::owner_all) {
            ++opened;
        }
    };
    // The home folder and what lies above it were never the program's to shut.
    std::set<fs::path> seen{core::home_dir()};
    // Example with home /h: for /h/a/b/f, /h/a/b and /h/a are checked, and /h is already seen, so
    // the walk stops; a later /h/a/c/g checks only /h/a/c.
    for (const fs::path& file : tracked_files) {
        for (fs::path folder = file.parent_path(); !folder.empty() && folder != folder.root_path();
             folder = folder.parent_path()) {
            // Each folder is looked at once; above a folder seen already, everything was too.
            if (!seen.insert(folder).second) {
                break;
            }
            reopen_if_shut(folder);
        }
    }
    // Below the vault a shut folder hides everything under it: open it, then look inside.
    std::vector<fs::path> pending{vault_root};
    while (!pending.empty()) {
        const fs::path folder = pending.back();
        pending.pop_back();
        reopen_if_shut(folder);
        std::error_code ec;
        // A listing error leaves that folder's children out. Entries are judged by symlink_status,
        // so a link to a folder is never pushed and the walk stays below vault_root.
        for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code entry_ec;
            if (fs::is_directory(it->symlink_status(entry_ec)) && !entry_ec) {
                pending.push_back(it->path());
            }
        }
    }
    return opened;
}

std::vector<fs::path> regular_files_below(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    // Links are never followed: a link inside an imported folder must not pull in files from
    // elsewhere, and a link to a folder must not lead the walk out of the tree.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end;
         it.increment(ec)) {
        // symlink_status makes links, pipes, sockets and devices all fail is_regular_file; an
        // error while advancing ends the walk with the files found so far.
        std::error_code status_ec;
        const fs::file_status status = it->symlink_status(status_ec);
        if (!status_ec && fs::is_regular_file(status)) {
            files.push_back(it->path());
        }
    }
    // Sorted, so imports and their results follow path order.
    std::sort(files.begin(), files.end());
    return files;
}

// m_snapshot is a reference, so the snapshot given must outlive the importer. The watermark is
// settled once here, so every file of this importer gets the same one.
VaultImporter::VaultImporter(const ImportSnapshot& snapshot)
    : m_snapshot(snapshot)
    , m_watermark(core::trim(snapshot.watermark))
{
    if (m_watermark.empty()) {
        m_watermark = engine::create_default_watermark(snapshot.session);
    }
}

void VaultImporter::check_import_root(const fs::path& root) const
{
    // Empty entries are dropped. The rest, the root and the home folder are all resolved, so
    // import_root_refusal compares them in one form.
    std::vector<fs::path> guarded;
    for (const fs::path& protected_root : m_snapshot.protected_roots) {
        if (!protected_root.empty()) {
            guarded.push_back(resolved(protected_root));
        }
    }
    const std::string refusal = import_root_refusal(resolved(root), guarded, resolved(m_snapshot.home));
    // A non-empty refusal text is the reason, thrown unchanged as the one-line error.
    if (!refusal.empty()) {
        throw core::Error(refusal);
    }
}

bool VaultImporter::encrypt_target(const fs::path& target, const fs::path& policy_source)
{
    // The lexically normalised string gives the watcher one spelling per file, whatever form the
    // caller passed.
    const std::string key = target.lexically_normal().string();
    m_snapshot.ignore_watch_paths->begin_write(key);
    // The destructor ends the write whether encryption succeeds, returns false or throws. Because
    // EndWrite is declared after key, it is destroyed first, so its reference never outlives the
    // string.
    struct EndWrite
    {
        WatchIgnoreList& list;
        const std::string& key;
        ~EndWrite() { list.end_write(key, now_seconds(), OWN_WRITE_HOLD_SECONDS); }
    } end_write{*m_snapshot.ignore_watch_paths, key};
    engine::EncryptOptions options;
    options.watermark = m_watermark;
    options.algorithm = effective_algorithm_for_path(policy_source, m_snapshot.algorithm);
    // A container copy takes its policy from the source it came from; in place, the target is its
    // own source and no policy path is set.
    if (policy_source != target) {
        options.policy_path = policy_source;
    }
    // One password derivation for the whole import.
    if (!m_batch) {
        m_batch = engine::new_kdf_batch();
    }
    options.batch = m_batch;
    // False means the engine skipped the file.
    return engine::encrypt_file(target, password_view(m_snapshot.password), m_snapshot.session, options);
}

fs::path VaultImporter::workspace() const
{
    return m_snapshot.vault_root / "workspace";
}

fs::path unique_workspace_target(const fs::path& workspace, const fs::path& preferred)
{
    // Only the last component is kept. For "archive.tar.gz" the candidates are archive.tar.gz,
    // archive.tar-2.gz, archive.tar-3.gz, because stem and extension split at the last dot.
    fs::path name = preferred.filename();
    if (name.empty() || name == "." || name == "..") {
        name = "item";
    }
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    fs::path candidate = workspace / name;
    std::error_code ec;
    // symlink_status makes even a dangling link count as a taken name.
    for (int counter = 2; fs::exists(fs::symlink_status(candidate, ec)); ++counter) {
        candidate = workspace / (stem + "-" + std::to_string(counter) + extension);
    }
    return candidate;
}

fs::path VaultImporter::import_one(const fs::path& raw_source)
{
    // Resolved once, so the root check and the work below see the same path.
    const fs::path source = resolved(raw_source);
    check_import_root(source);
    const std::string name = source.filename().string();
    // In place: the source itself is encrypted and tracked under its resolved path; nothing is
    // copied or deleted.
    if (!m_snapshot.container_only) {
        if (!encrypt_target(source, source)) {
            throw core::Error("Encryption was skipped for " + name);
        }
        store::upsert_tracked_file(source.string(), vault_display_name(source, m_snapshot.vault_root));
        return source;
    }

    // The copy is plain text inside the vault until it is encrypted: every way out but success
    // removes it, and the source is deleted only once its encrypted copy exists.
    const UnlockScope scope({m_snapshot.container_root, m_snapshot.vault_root});
    std::error_code ec;
    // An error here is ignored: a missing workspace surfaces as a filesystem_error from copy_file
    // below.
    fs::create_directories(workspace(), ec);
    const fs::path target = unique_workspace_target(workspace(), source.filename());
    bool encrypted = false;
    try {
        // copy_options::none throws if the target exists; copying the timestamp is best effort.
        fs::copy_file(source, target, fs::copy_options::none);
        fs::last_write_time(target, fs::last_write_time(source), ec);
        encrypted = encrypt_target(target, source);
    } catch (const fs::filesystem_error& error) {
        engine::best_effort_secure_delete(target);
        throw core::Error("Could not copy " + name + " into the container: " + error.code().message());
    } catch (...) {
        engine::best_effort_secure_delete(target);
        throw;
    }
    if (!encrypted) {
        engine::best_effort_secure_delete(target);
        throw core::Error("Encryption was skipped for " + name);
    }
    // Reached only after a successful encryption.
    engine::best_effort_secure_delete(source);
    return target;
}

std::vector<std::string> VaultImporter::import_folder_into_container(const fs::path& folder)
{
    // Both roots stay unlocked through the copying, encryption and source removal below.
    const UnlockScope scope({m_snapshot.container_root, m_snapshot.vault_root});
    std::error_code ec;
    fs::create_directories(workspace(), ec);
    fs::path destination = workspace() / folder.filename();
    if (fs::exists(fs::symlink_status(destination, ec))) {
        destination = unique_workspace_target(workspace(), folder.filename());
    }

    // Copy file by file: only regular files travel, and any copy error ends the import with the
    // copies made so far removed and the source untouched.
    std::vector<std::pair<fs::path, fs::path>> copied;
    std::vector<fs::path> copies;
    for (const fs::path& file : regular_files_below(folder)) {
        // Keeps the source's layout: folder/x/y.txt becomes destination/x/y.txt.
        const fs::path target = destination / file.lexically_relative(folder);
        try {
            fs::create_directories(target.parent_path());
            fs::copy_file(file, target, fs::copy_options::none);
            std::error_code time_ec;
            fs::last_write_time(target, fs::last_write_time(file), time_ec);
        } catch (const fs::filesystem_error& error) {
            discard_copies(copies);
            std::error_code remove_ec;
            // After the secure deletions, remove_all takes the created folders and whatever a
            // failed copy left.
            fs::remove_all(destination, remove_ec);
            throw core::Error("Could not copy " + file.filename().string() +
                              " into the container: " + error.code().message());
        }
        copies.push_back(target);
        copied.emplace_back(file, target);
    }
    // Makes destination exist even when the folder held no regular file.
    fs::create_directories(destination, ec);

    std::vector<std::string> result;
    // On a throw, done is the index of the file that failed, so the cleanup starts with that copy.
    std::size_t done = 0;
    try {
        for (; done < copied.size(); ++done) {
            // Each copy keeps its source's file name, so its own path picks the same extension
            // rule. A skipped file is left out of result.
            if (encrypt_target(copied[done].second, copied[done].second)) {
                result.push_back(copied[done].second.string());
            }
        }
    } catch (...) {
        // The files not reached are plain copies whose sources still exist: they go. The ones
        // encrypted already are kept, and so are their sources, so nothing is lost either way.
        for (std::size_t i = done; i < copied.size(); ++i) {
            engine::best_effort_secure_delete(copied[i].second);
        }
        engine::lock_directory_entry(destination);
        throw;
    }
    // Sources are deleted only after the encryption loop finished without throwing, in reverse
    // path order.
    engine::lock_directory_entry(destination);
    for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
        engine::best_effort_secure_delete(it->first);
    }
    // Only folders left empty are removed, so anything not copied, such as links, special files or
    // unreadable folders, keeps its folder.
    remove_empty_folders(folder);
    return result;
}

std::vector<std::string> VaultImporter::encrypt_directory_in_place(const fs::path& raw_folder)
{
    const fs::path folder = resolved(raw_folder);
    check_import_root(folder);
    // Container-only work copies the folder instead; the root check above has already run for it.
    if (m_snapshot.container_only) {
        return import_folder_into_container(folder);
    }
    std::vector<std::string> result;
    for (const fs::path& file : regular_files_below(folder)) {
        if (encrypt_target(file, file)) {
            const fs::path target = resolved(file);
            // The tracked entry uses the resolved path, while result keeps the path as listed.
            store::upsert_tracked_file(target.string(), vault_display_name(target, m_snapshot.vault_root));
            result.push_back(file.string());
        }
    }
    // A throw from encrypt_target skips this lock and ends the method, leaving earlier files
    // encrypted.
    engine::lock_directory_entry(folder);
    return result;
}

std::vector<std::string> VaultImporter::import_paths(const std::vector<fs::path>& paths)
{
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    for (const fs::path& path : paths) {
        std::error_code ec;
        // A link given directly is neither a regular file nor a folder here, so it is ignored, as
        // is a path that cannot be read.
        const fs::file_status status = fs::symlink_status(path, ec);
        if (ec) {
            continue;
        }
        if (fs::is_regular_file(status)) {
            files.push_back(path);
        } else if (fs::is_directory(status)) {
            folders.push_back(path);
        }
    }
    std::vector<std::string> result;
    for (const fs::path& file : files) {
        // The returned path is dropped; the caller gets the name given, not that of the encrypted
        // file.
        import_one(file);
        result.push_back(file.filename().string());
    }
    for (const fs::path& folder : folders) {
        const std::vector<std::string> encrypted = encrypt_directory_in_place(folder);
        result.insert(result.end(), encrypted.begin(), encrypted.end());
    }
    return result;
}

} // namespace desktop
