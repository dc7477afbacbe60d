#pragma once

// The reading side of the engine: containers back to plain files, and the
// operations built from reading and writing together (relock after an open
// session, rewriting a container in the current form, permanent decryption,
// finishing interrupted encryptions).

#include "core/container_format.h"
#include "core/crypto.h"
#include "engine/cipher_policy.h"
#include "engine/working_files.h"
#include "store/accounts.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// Endings of the working files beside a target.
inline constexpr std::string_view PLAIN_TMP_SUFFIX = ".plain.tmp";
inline constexpr std::string_view RELOCK_TMP_SUFFIX = ".relock.tmp";
inline constexpr std::string_view REPACK_PLAIN_SUFFIX = ".repack.plain";
/// Folder of saved versions in the data folder, and the ending of each copy.
inline constexpr std::string_view VERSIONS_DIR_NAME = "versions";
inline constexpr std::string_view VERSION_SUFFIX = ".version";

/// The pause after a wrong password: SECURE_FAIL_DELAY seconds, read once, 2.0 by default.
double fail_delay_seconds();
/// Blocks the calling thread for fail_delay_seconds().
void throttle_attempts();

/// How a container is decrypted, beyond its path and password.
struct DecryptOptions
{
    /// The signed-in owner's account key (empty when there is none): a
    /// container bound to another account is then refused.
    core::ByteView account_key;
    /// Whether the container's recorded key-derivation costs are held to
    /// this installation's (see check_kdf_cost).
    KdfCostLimit kdf_cost_limit = KdfCostLimit::Bounded;
    /// Give the output the permission bits and modification time recorded at
    /// encryption, when the container recorded them; otherwise (and by
    /// default) the output is private (600) and new.
    bool restore_file_attributes = false;
};

/**
 * Decrypts a container ("SCV1", or the older "SEC5" and "SEC4") to a plain
 * file at `output` (parent folders created, permissions made private) and
 * returns its record with the private fields filled. A wrong password (or
 * altered data in a container whose header is not signed) pauses, mails an
 * alert to the owner (not for an "SEC5" tag) and throws
 * core::AuthenticationError("Invalid file password"). A header signature that
 * does not match, an account wrap that does not open under the account key
 * (when given and the container is bound), or a frame that fails once the
 * password opened the data key and the signed header verified, throws
 * "Encrypted file integrity check failed", without pause or alert; a frame
 * cut short, or a container that lost frames at its end, "Corrupted
 * encrypted chunk"; costs far above this installation's,
 * CostlyKeyDerivationError. No output is left behind by any failure.
 * Progress is reported as "Decrypting".
 *
 * The plaintext is written to "<output>.plain.tmp" (recorded in the working
 * journal before it is created exclusively, so an existing file or link of
 * that name is refused, never followed) and moved to `output` only when
 * complete. An existing `output` is replaced only when it is a regular file
 * (checked without following links); a symbolic link, a device, a pipe or a
 * folder is refused, as is the container itself by any name.
 */
[[nodiscard]] core::EncryptionMetadata decrypt_stream_to_path(const std::filesystem::path& container,
                                                              std::string_view password,
                                                              const std::filesystem::path& output,
                                                              const DecryptOptions& options);
/// As above with the default options and `account_key`.
[[nodiscard]] core::EncryptionMetadata decrypt_stream_to_path(const std::filesystem::path& container,
                                                              std::string_view password,
                                                              const std::filesystem::path& output,
                                                              core::ByteView account_key = {});

/**
 * Decrypts a container to the open descriptor `fd` (standard output, a
 * pipe), chunk by chunk, each chunk written only after it authenticated;
 * nothing is stored anywhere, so no kill can leave plaintext behind. Fails
 * as decrypt_stream_to_path does, but a failure met after some chunks (a
 * damaged later chunk, a container cut short) leaves those chunks written:
 * the caller must report it, and a reader must check how the run ended.
 * "SEC5" containers, authenticated only at their end, are read twice: the
 * whole stream is checked before any byte is written. A write that fails
 * throws core::Error("Cannot write standard output: ...").
 */
core::EncryptionMetadata decrypt_to_stream(const std::filesystem::path& container,
                                           std::string_view password,
                                           int fd,
                                           const DecryptOptions& options = {});

namespace detail {

/// Decrypts `container` into the working file `output` (flushed, closed and
/// made private, or given its recorded attributes, on success), as
/// decrypt_stream_to_path does.
core::EncryptionMetadata decrypt_into(const std::filesystem::path& container,
                                      std::string_view password,
                                      PlainWorkingFile& output,
                                      const DecryptOptions& options);

/// Throws core::Error unless `output` may be written: a new name, or an
/// existing regular file (looked at without following a link) that is not
/// `container`.
void check_output_path(const std::filesystem::path& container, const std::filesystem::path& output);

} // namespace detail

/**
 * Relock after an open session: saves the current container as a version
 * (trimmed to the policy's count), encrypts the plain copy into a working file
 * beside the target, replaces the target with it by one rename, then deletes
 * the plain copy securely. The target is unchanged by any failure. Throws
 * "Temporary file is missing" when the copy is gone.
 */
void reencrypt_open_file(const std::filesystem::path& temp_plain,
                         const std::filesystem::path& target,
                         std::string_view password,
                         const store::UserSession& session,
                         std::string_view watermark,
                         std::string_view algorithm = "HYBRID");

/**
 * Rewrites a legacy or unsigned container in the current form from
 * `plain_copy` (its content, just decrypted by the caller, who keeps it) and
 * `record` (what decrypt_stream_to_path returned for it). Blank `watermark`
 * and empty `algorithm` take the record's. Returns the record.
 */
core::EncryptionMetadata repackage_encrypted_file(const std::filesystem::path& target,
                                                  std::string_view password,
                                                  const store::UserSession& session,
                                                  std::string_view watermark,
                                                  std::optional<std::string> algorithm,
                                                  const std::filesystem::path& plain_copy,
                                                  const core::EncryptionMetadata& record);

/// How a permanent decryption treats costs and file attributes.
struct PermanentDecryptOptions
{
    KdfCostLimit kdf_cost_limit = KdfCostLimit::Bounded;
    /// For a container that did not record its file's mode and modification
    /// time, give the plain file the container's own instead.
    bool container_attributes_as_fallback = false;
};

/**
 * Turns a container, or every container below a folder, back into plain
 * files in place, each with the permission bits and modification time
 * recorded at encryption. A locked folder is unlocked for the duration and
 * locked again. Throws "Permanent decrypt is disabled by strict
 * zero-knowledge mode" in strict mode and "No encrypted files were found in
 * this directory" for a folder (or a missing path) without containers; files
 * done before a failure stay decrypted. In a folder, every container is tried
 * and the failures are reported together, except a wrong password and
 * CostlyKeyDerivationError, which end the run at once with that error.
 */
void decrypt_item_permanent(const std::filesystem::path& path,
                            std::string_view password,
                            const store::UserSession& session,
                            const PermanentDecryptOptions& options = {});
/// As above for a caller without a signed-in session (the command line):
/// audited under `username`, and the account wrap is checked only when
/// `account_key` is given.
void decrypt_item_permanent(const std::filesystem::path& path,
                            std::string_view password,
                            std::string_view username,
                            core::ByteView account_key,
                            const PermanentDecryptOptions& options = {});

/**
 * Offers each of the user's interrupted encryptions whose source still
 * exists to the owner through the operator prompts (titled "Resume"): a
 * paused or cancelled job is set back to "running" first, so that it is
 * finished rather than stopped again after one chunk; an empty password
 * skips the job; errors are shown and the loop goes on. A job whose source
 * already holds its finished container (the run stopped after the final
 * rename, before the job was closed) is closed without a prompt and audited,
 * and is not counted. Returns the number of jobs handed to the encryption.
 */
std::size_t resume_incomplete_jobs(const store::UserSession& session);

/// How a caller without the owner's account key resumes jobs.
struct ResumeOptions
{
    /// False when the session carries only the owner's name (the command
    /// line without the login password): a job bound to the account is then
    /// left as it is, with an error shown, since a restart would have to bind
    /// it again; an unbound job needs only its file password.
    bool account_key_usable = true;
};

/// As above, under `options`.
std::size_t resume_incomplete_jobs(const store::UserSession& session, const ResumeOptions& options);

} // namespace engine
