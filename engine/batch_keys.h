#pragma once

// The masters of key-derivation batches, kept for the session. Files written
// together share one costly password derivation (see core::batch_file_key); a
// master kept here lets every later file of the same batch open without
// paying for it again. Entries are found by the batch's profile, costs and
// salt and by a keyed digest of the password, so a different password never
// meets another's master. Thread-safe.

#include "core/kdf.h"
#include "core/secure_memory.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// Files encrypted together: one password derivation under the batch salt serves them all.
struct KdfBatch
{
    /// A batch profile ("BATCH_MULTI_V1").
    std::string profile;
    /// The costs in force when the batch began, with its batch salt.
    core::KdfParams params;
};

/// A new batch under the settings in force: the batch form of the default
/// profile, the costs new files are derived with and a fresh batch salt.
/// Throws core::Error as new_file_kdf_params.
KdfBatch new_kdf_batch();

/// How many masters the session keeps at most; the oldest goes first.
inline constexpr std::size_t MAX_KEPT_BATCH_MASTERS = 32;

/// The master kept for this password and batch, if any.
std::optional<core::Key32>
kept_batch_master(std::string_view password, std::string_view profile, const core::KdfParams& params);

/// Keeps a master that is known to be right for this password and batch: the
/// owner's own new batch, or one whose file opened with it.
void keep_batch_master(std::string_view password,
                       std::string_view profile,
                       const core::KdfParams& params,
                       const core::Key32& master);

/// Wipes and drops every kept master: at sign-out, at every lock and at exit.
void forget_batch_masters() noexcept;

/// How many masters are kept; for tests.
std::size_t kept_batch_master_count() noexcept;

} // namespace engine
