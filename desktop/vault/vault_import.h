#pragma once

// Bringing files and folders into the vault: the work of an import once the window has checked
// the session and the vault password. Everything here reads only its snapshot, never a widget,
// so it runs on the worker as well as on the window thread.

#include "core/secure_memory.h"
#include "desktop/rules/ui_watch.h"
#include "engine/batch_keys.h"
#include "store/accounts.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

/// What an import needs from the window, taken on the window thread when it starts.
struct ImportSnapshot
{
    store::UserSession session;
    /// The validated vault password in its normalised form.
    core::SecureBytes password;
    /// The watermark field trimmed; the default watermark is used when it is empty.
    std::string watermark;
    /// The algorithm field's text.
    std::string algorithm;
    bool container_only = false;
    std::filesystem::path container_root;
    std::filesystem::path vault_root;
    /// Roots an import must never reach (data folder, secure temporary root, resource folder).
    std::vector<std::filesystem::path> protected_roots;
    std::filesystem::path home;
    /// Keeps the watcher away from the files the import rewrites.
    std::shared_ptr<WatchIgnoreList> ignore_watch_paths;
};

/// The algorithm for a file: the stored rule for its suffix when there is one, else the
/// requested name, each through the forced-algorithm policy.
std::string effective_algorithm_for_path(const std::filesystem::path& path, const std::string& requested);

/// The display name a path gets in the vault list (resolved first when possible).
std::string vault_display_name(const std::filesystem::path& path, const std::filesystem::path& vault_root);

/// A free path in `workspace` for the last component of `preferred` ("name-2.ext", "name-3.ext",
/// ...); a name that is empty, "." or ".." becomes "item", so nothing leads out of the workspace.
std::filesystem::path unique_workspace_target(const std::filesystem::path& workspace,
                                              const std::filesystem::path& preferred);

/// Runs imports for one snapshot. Throws core::Error with a one-line message on failure.
class VaultImporter
{
public:
    explicit VaultImporter(const ImportSnapshot& snapshot);

    /// Imports one regular file; returns the path of the encrypted file. Throws "Encryption was
    /// skipped for NAME" when the engine skips it, and the engine's message when it refuses it.
    std::filesystem::path import_one(const std::filesystem::path& source);

    /// Encrypts every regular file below `folder` (links and special files are not followed or
    /// touched); returns the paths of the files it encrypted. Skipped files are left out.
    std::vector<std::string> encrypt_directory_in_place(const std::filesystem::path& folder);

    /// Files first, then folders, whatever the order given; other paths are ignored. Returns the
    /// file names of imported files followed by the paths of the folders' encrypted files. The
    /// first failure ends the batch; what was imported before stays imported.
    std::vector<std::string> import_paths(const std::vector<std::filesystem::path>& paths);

    /// Throws when `root` is one the import must refuse (see import_root_refusal).
    void check_import_root(const std::filesystem::path& root) const;

private:
    /// encrypt_file on `target` with the watcher kept away; true when it was encrypted.
    bool encrypt_target(const std::filesystem::path& target, const std::filesystem::path& policy_source);
    std::filesystem::path workspace() const;
    std::vector<std::string> import_folder_into_container(const std::filesystem::path& folder);

    const ImportSnapshot& m_snapshot;
    std::string m_watermark;
    std::optional<engine::KdfBatch> m_batch;
};

/**
 * Opens again, to their owner only (700), the folders that an earlier release shut (mode 000)
 * around imported files: every folder above one of `tracked_files` (up to the home folder), and
 * every folder below `vault_root`, whose permission bits are all off. Shut, they kept the owner's own
 * programs and file manager out and the files unlisted. Links are not followed. Best effort; returns the
 * number of folders opened.
 */
std::size_t reopen_shut_folders(const std::vector<std::filesystem::path>& tracked_files,
                                const std::filesystem::path& vault_root);

/**
 * Every regular file below `folder` in sorted path order. Symbolic links are neither followed nor
 * listed, and special files (sockets, pipes, devices) are left out. A sub-folder that cannot be
 * read is skipped.
 */
std::vector<std::filesystem::path> regular_files_below(const std::filesystem::path& folder);

} // namespace desktop
