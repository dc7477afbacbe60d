#pragma once

#include "core/secure_memory.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace store {

/// Writes a consistent copy of the live database to `target`, replacing it.
/// Taken with VACUUM INTO inside one read transaction, so rows committed by
/// another connection and still in the write-ahead log are included; the copy
/// is one self-contained file, written as "<target>.part" and renamed. Throws
/// store::Error.
void snapshot_database(const std::filesystem::path& target);

/// Replaces the content of the live database with the database file `staged`.
/// The staged file must pass `PRAGMA integrity_check` first; it is then copied
/// in through SQLite's online backup, as one write, so a stale "-wal" or "-shm"
/// beside the live file cannot resurrect old pages. Throws store::Error and
/// changes nothing when the staged file is damaged or not a database.
void restore_database(const std::filesystem::path& staged);

/// Rewrites every stored catalogue path equal to `old_prefix` or below it to the
/// same place below `new_prefix`, in one transaction. The audit log keeps its
/// history unchanged. Returns the number of values rewritten.
int rewrite_stored_paths(const std::filesystem::path& old_prefix, const std::filesystem::path& new_prefix);

/// As above for several (old, new) prefix pairs at once, all in one transaction:
/// either every pair is applied or, on a failure, none. A value is rewritten by
/// the first pair that covers it.
int rewrite_stored_paths(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moves);

/// The secrets without which a restored database cannot be read on another
/// machine: the key that seals secret settings and the settings signing secret.
/// nullopt means "not carried" (the slot is left as it is); when installed, an
/// empty value means "this slot held nothing" (the slot is cleared).
struct BackupSecrets
{
    std::optional<core::SecureBytes> sealing_key;
    std::optional<core::SecureBytes> signing_secret;
};

/// The sealing key (nullopt when none was ever drawn) and the signing secret
/// in use, as a backup carries them. Throws SecretStoreNotAnswering when the
/// secret store did not answer.
BackupSecrets read_backup_secrets();

/// Hands the carried secrets to this machine's secret store, replacing what
/// its slots held, and drops the in-process copies so the next use reads them
/// anew. Returns what the slots held before (nullopt for a slot whose store
/// did not answer), for putting back with another call. Throws store::Error
/// when the store did not accept a secret; slots written before that stay
/// written, so a caller puts the returned secrets back.
BackupSecrets install_backup_secrets(const BackupSecrets& carried);

} // namespace store
