#pragma once

// Encryption and decryption where the file lies: the container is written
// over the plaintext in the same file (or the plaintext over the container),
// step by step, each step journalled before it destroys anything, so that a
// run stopped anywhere is finished or walked back exactly. Where overwriting
// would not overwrite (copy-on-write and network file systems, shared
// extents) or is unsafe (other names, other writers), callers write a new
// file beside the old one instead.

#include "core/container_format.h"
#include "core/secure_memory.h"
#include "engine/jobs.h"
#include "engine/stream_file.h"
#include "engine/write_mode.h"
#include "store/accounts.h"
#include "store/catalogue.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/**
 * Why the file at `path` cannot be overwritten in place, as one line, or
 * nullopt when it can: it is empty; it has other names (hard links); its file
 * system writes elsewhere on overwrite or is not known to overwrite in place
 * (only ext2/3/4, XFS and tmpfs are); it shares blocks with another file (a
 * reflinked copy); another program has it open for writing, or that cannot
 * be told. Never throws; a file that cannot be looked at gets a reason.
 */
std::optional<std::string> overwrite_refusal(const std::filesystem::path& path) noexcept;

/// Whether the job works on its file in place (it has a journal, not a working file).
bool is_overwrite_job(const store::Job& job) noexcept;

/// What cancel_job did.
enum class CancelOutcome {
    /// The file is as it was before the job: work undone, row and files gone.
    Undone,
    /// Another run is working on the file; it was told to cancel, and walks back itself.
    Requested,
};

/**
 * Cancels an unfinished job. A copy job's working file (when it is the
 * job's own) and row go. An in-place job is walked back to where it started
 * (the plaintext for an encryption, the container for a decryption), which
 * needs the file password; `password` is not used for a copy job. A wrong
 * password throws core::AuthenticationError and changes nothing. Throws
 * core::Error for an unknown or finished job.
 */
CancelOutcome cancel_job(std::int64_t job_id, std::string_view password, const store::UserSession& session);

struct DecryptOptions;

namespace detail {

/// Another run of the program holds the file.
class FileBusyError : public core::Error
{
public:
    using core::Error::Error;
};

/// An in-place job that never changed its file, which has changed since:
/// the job and its journal are gone, and the caller starts afresh.
class StaleJobError : public core::Error
{
public:
    using core::Error::Error;
};

/// The user's (or anyone's, for an empty name) unfinished in-place job on
/// the file at `path` (compared as a resolved path).
std::optional<store::Job> overwrite_job_for(const std::filesystem::path& path,
                                            std::string_view username = {});

/**
 * Encrypts the source over itself under a new job. The caller holds the
 * source's run lock; `stamp` is what the source looked like when it was
 * locked. Returns the watermark the container seals. Throws as
 * encrypt_file does; a run stopped by a failure leaves the job paused, and
 * the file finishable either way.
 */
std::string encrypt_overwriting(const std::filesystem::path& source,
                                const FileStamp& stamp,
                                std::string_view password,
                                const store::UserSession& session,
                                const NewJobRequest& request);

/**
 * Decrypts the container over itself under a new job when it can be
 * (an "SCV1" container in the layout this program writes, on a file that may
 * be overwritten): `done` is then true and the container's record (private
 * fields opened) is returned. Otherwise `done` is false, nothing was
 * recorded or written, and the caller decrypts by copy. Holds the file's run
 * lock throughout. Throws as decrypt_stream_to_path does, and the job's
 * pause; a stop by failure leaves the job paused, the file finishable either
 * way. A frame that does not open puts the container back exactly before the
 * failure is reported.
 */
core::EncryptionMetadata decrypt_overwriting(const std::filesystem::path& container,
                                             std::string_view password,
                                             std::string_view username,
                                             const DecryptOptions& options,
                                             bool attributes_fallback,
                                             bool& done);

/// What continue_overwrite_job reached.
enum class OverwriteEnd {
    Container,
    Plain,
};

/// Which way continue_overwrite_job takes a job.
enum class OverwriteIntent {
    /// As the row says: a paused job stays paused (its half-done step
    /// finished), a cancelled one is walked back, a running one goes on.
    AsRecorded,
    /// To the end the job was started for, whatever the row says: the owner
    /// asked for the operation again.
    Finish,
    /// Back to where the job started.
    WalkBack,
};

/**
 * Continues an in-place job as `intent` says, after finishing or undoing
 * whatever step a stopped run left half done, and closes it at the end it
 * reaches. Takes the file's run lock (FileBusyError when another run holds
 * it). Throws StaleJobError (having removed the job) when no step reached
 * the file and the file changed since the job began. Throws core::AuthenticationError for a wrong password
 * (nothing written), the job's pause message when the operator pauses it, and its cancel message when a walk
 * back that `intent` did not ask for ends.
 */
OverwriteEnd continue_overwrite_job(const store::Job& job,
                                    std::string_view password,
                                    const store::UserSession& session,
                                    OverwriteIntent intent);

/// As overwrite_refusal, for the file open at `fd` (named `path`).
std::optional<std::string> overwrite_refusal_of_open(int fd, const std::filesystem::path& path);

/// Locks an open file for one run (flock, never waiting). Throws
/// FileBusyError naming the file when another run holds it.
void lock_for_run(int fd, const std::filesystem::path& path);

/**
 * Opens the source for writing so that its blocks can be overwritten once
 * the copy mode has renamed the container over it; -1 (nothing to wipe)
 * where overwriting would not reach the old blocks (copy-on-write file
 * systems, shared extents), the file has other names, or another program
 * writes it.
 */
int open_source_for_wipe(const std::filesystem::path& source) noexcept;
/// Overwrites the replaced source still open at `fd` with noise, forced to
/// the device, when it has no name left and still holds `size` bytes.
/// Best effort, never throws.
void wipe_replaced_source(int fd, std::uint64_t size) noexcept;

/// Throws core::Error when the file system holding `folder` has less than
/// `needed` bytes free for this user, naming what the write is for.
void require_free_space(const std::filesystem::path& folder, std::uint64_t needed, std::string_view what);
/// Throws the error of require_free_space whatever is free.
[[noreturn]] void
throw_no_space(const std::filesystem::path& folder, std::uint64_t needed, std::string_view what);

/// Deletes journals that no unfinished job names (never plaintext; only space).
void sweep_orphaned_journals() noexcept;

/// Smaller chunks and steps for tests of the in-place runs (0 restores the defaults).
void set_overwrite_sizes_for_testing(std::uint64_t chunk_size, std::uint64_t step_bytes);
/// The chunk size a test set for new containers, or 0.
std::uint64_t chunk_size_for_testing() noexcept;

} // namespace detail

} // namespace engine
