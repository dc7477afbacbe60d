#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace desktop {

/// What a vault move did, entry by entry.
struct VaultMoveResult
{
    /// Entries now at the target (their old paths).
    std::vector<std::filesystem::path> moved;
    /// Entries left where they were: a name taken at the target, a working file, the lock
    /// marker, or a failed copy.
    std::vector<std::filesystem::path> kept;
    /// One line per failure, for the log.
    std::vector<std::string> failures;
};

/**
 * Moves the entries of the vault folder `from` into `to`, which may lie on another file system.
 * Working files (".partial", ".relock.tmp", ".repack.plain", ".plain.tmp") and the lock marker
 * stay, as does every entry whose name `to` already holds. Each entry is copied under a
 * temporary name, flushed to the device, renamed and compared by size with its source; only when
 * every copy is sound and the catalogue's stored paths were rewritten in one transaction are the
 * sources deleted. When the rewrite fails the copies are removed again and nothing moves.
 * The caller keeps both folders unlocked and makes sure no task writes to them.
 */
VaultMoveResult move_vault_entries(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace desktop
