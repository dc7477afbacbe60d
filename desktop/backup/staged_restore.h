#pragma once

#include "core/secure_memory.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace desktop {

/// What a staged restore asks of the one who runs it. It holds no widget: the prompts are the
/// caller's, which may show them, answer them from a script or refuse them.
struct RestorePrompts
{
    /// The backup password of a sealed archive; nullopt (or an empty password) when the owner
    /// cancelled.
    std::function<std::optional<core::SecureBytes>()> backup_password;
    /// Asked, where an owner's vault would be replaced, with the text that lists what goes; false
    /// stops the restore before anything is written.
    std::function<bool(const QString& question)> confirm_replacement;
};

/// The places a restore writes to, and how it tells the folder watcher about its own writes.
struct RestoreTargets
{
    /// Folders held open while files are placed (the active container and its vault).
    std::vector<std::filesystem::path> unlocked_folders;
    /// Called before and after each path the restore writes, moves or removes, so the watcher does
    /// not take those changes for the owner's. Either may be empty.
    std::function<void(const std::filesystem::path&)> begin_write;
    std::function<void(const std::filesystem::path&)> end_write;
};

/**
 * Stages, checks and applies a backup archive in the data folder: a sealed one is opened with the
 * backup password, the keys it carries go into this machine's secret store, and the vault files it
 * carries go back to their recorded places. False when a prompt was cancelled or refused. Throws
 * core::Error; a wrong password, a refused archive or a damaged database changes nothing, and a
 * failure part-way puts back what was replaced. Needs no window.
 */
bool restore_staged_backup(const std::filesystem::path& archive,
                           const RestorePrompts& prompts,
                           const RestoreTargets& targets);

} // namespace desktop
