#pragma once

// Turning a plain file into a container in place, as a resumable job.

#include "engine/batch_keys.h"
#include "engine/write_mode.h"
#include "store/accounts.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// Options of encrypt_file beyond the path, password and session.
struct EncryptOptions
{
    /// Stored with the file; the default watermark when blank.
    std::string watermark;
    /// Preferred algorithm; a forced policy algorithm wins.
    std::string algorithm = "HYBRID";
    /// Also wrap the data key under the owner's account key (never in strict mode).
    bool bind_to_account = true;
    /// The name recorded in the container instead of the source's.
    std::optional<std::string> name_override;
    /// A source path recorded in the container (none by default).
    std::optional<std::string> source_path_override;
    /// The file whose extension and size the policy judges, instead of the source.
    std::optional<std::filesystem::path> policy_path;
    /// Encrypt a file that has other names (hard links), which keep the
    /// plaintext; refused unless asked for.
    bool allow_hard_links = false;
    /// The source is the program's own scratch copy inside the secure
    /// temporary root, which is otherwise refused as one of its folders.
    bool scratch_copy = false;
    /// Overwrite the source where it lies, or write the container beside it
    /// and rename it over the source.
    WriteMode write_mode = WriteMode::Setting;
    /// The key-derivation batch of the files encrypted together with this one
    /// (new_kdf_batch once per import, folder or command): the password is
    /// derived once for all of them. A batch of its own when absent.
    std::optional<KdfBatch> batch;
};

/**
 * Encrypts the file in place, under a job row that is the pause and cancel
 * channel. Two ways, chosen by options.write_mode:
 *
 * - Overwriting (where overwrite_refusal allows it): the container is
 *   written over the plaintext in the same file, a few chunks at a time,
 *   each step journalled before it destroys anything; no second copy exists
 *   and no plaintext block is left behind. The row is read after every step;
 *   a cancel walks the file back to the exact plaintext. A run stopped
 *   anywhere (a kill, a power cut) is finished or walked back by the next
 *   call for the file (or resume_incomplete_jobs, or cancel_job), whatever
 *   algorithm that call asks for.
 * - Copying: the container is built in "<name>.partial" beside the source
 *   (refused at once when the file system lacks the room), read after every
 *   chunk, and replaces the source by one atomic rename once it is complete
 *   and flushed to the storage device; the source is never touched before.
 *   Its old blocks are then overwritten where the file system allows. An
 *   earlier unfinished job for the same user, source and algorithm is
 *   resumed where it stopped, provided the source is unchanged since and its
 *   temporary file holds what the job recorded; otherwise it starts again
 *   from scratch. A source that changes during the run is never replaced by
 *   a container of part of it.
 *
 * Returns false, recording nothing, when the path is not a regular file, is a
 * container already, or is the lock marker. Throws core::Error, recording
 * nothing, for a symbolic link, one of the program's own files (see
 * refuse_program_path), a file with hard links (unless allowed), a file
 * another run is encrypting, and a policy refusal; "Encryption paused by operator" and
 * "Encryption cancelled by operator"; core::AuthenticationError ("Invalid
 * file password") when resuming with a password that does not open the job;
 * any other failure once the work started leaves the job paused, is audited
 * and passed on. Runs on the calling thread; reports progress through the
 * process-wide callback.
 */
bool encrypt_file(const std::filesystem::path& path,
                  std::string_view password,
                  const store::UserSession& session,
                  const EncryptOptions& options = {});

/// Throws core::Error when the admin policy refuses the file: its last
/// extension ("." and what follows the last dot of the name, lower-cased)
/// outside a non-empty allowed list, or a size above the maximum in MiB.
void enforce_file_policy(const std::filesystem::path& path);

/// "<user name> | YYYY-MM-DD HH:MM" in local time.
std::string create_default_watermark(const store::UserSession& session);

/// Plaintext bytes per chunk for new containers: the stored
/// performance_chunk_size_mb, else SECURE_CHUNK_MB, else 8 MiB, bounded to
/// 1..64 and then to what the native library recommends.
std::uint64_t get_configured_chunk_size();

} // namespace engine
