#pragma once

#include <filesystem>

namespace store {

/**
 * Writes a copy of the database to `target` (which must not exist) for a support bundle, with
 * everything an offline guesser or a reader could use cleared: the users' salts, hashes, wrap
 * nonces and wrapped account keys, the job records (they carry wrapped data keys), the values of
 * notes and stored passwords, recipient and managed-user e-mail addresses, and the values of the
 * secret-bearing settings. The copy is made with VACUUM INTO from a consistent read and vacuumed
 * again after clearing, so no cleared byte stays in a free page. A single-file database (no
 * write-ahead log beside it). Throws store::Error.
 */
void write_diagnostics_snapshot(const std::filesystem::path& target);

} // namespace store
