#pragma once

// Encryption jobs as the engine keeps them in the store: the resumption
// payload, the creation of a new job with its container header, and the
// search for a job to resume.

#include "core/container_format.h"
#include "core/secure_memory.h"
#include "engine/batch_keys.h"
#include "engine/stream_file.h"
#include "store/accounts.h"
#include "store/catalogue.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// Ending of the temporary file beside the source while a container is built.
inline constexpr std::string_view PARTIAL_SUFFIX = ".partial";

/// What an encryption needs to continue a job.
struct EncryptJobState
{
    std::int64_t job_id = 0;
    /// Public fields only; a payload carries no private field.
    core::EncryptionMetadata metadata;
    std::filesystem::path temp_path;
    std::uint64_t processed_bytes = 0;
    /// The source's size and modification time when the job was created;
    /// absent in payloads that did not record them.
    std::optional<detail::FileStamp> source_stamp;
    /// Whether the stamp also holds the change time, device and inode (jobs
    /// recorded before those were kept cannot be continued safely).
    bool source_identified = false;
    /// Device and inode of the temporary file this job created.
    std::optional<detail::FileStamp> temp_identity;
};

/// A job just created, with the keys derived for it (so they are derived once).
struct NewEncryptJob
{
    EncryptJobState state;
    core::Key32 file_key;
    core::Key32 data_key;
};

/// The settings of a new job that do not come from the session.
struct NewJobRequest
{
    std::string algorithm;
    std::string watermark;
    bool bind_to_account = true;
    bool strict_mode = false;
    std::optional<std::string> name_override;
    std::optional<std::string> source_path_override;
    /// The key-derivation batch the file joins; a batch of its own when absent.
    std::optional<KdfBatch> batch;
};

/// The temporary file of a source: its name followed by ".partial", beside it.
std::filesystem::path partial_path_for(const std::filesystem::path& source);

/**
 * The job payload: JSON with ", " and ": ", ASCII only, members algorithm,
 * kdf_profile, salt, chunk_nonce, user_wrap_nonce, account_wrap_nonce,
 * wrapped_user_key, wrapped_account_key, chunk_size, private_meta_nonce,
 * private_metadata, header_signature, decoy_trailer_len, kdf_params (when
 * the header records it), then the source's
 * recorded "source_size", "source_mtime_ns", "source_ctime_ns",
 * "source_device", "source_inode" and the temporary file's "temp_device" and
 * "temp_inode". No private field.
 */
std::string encode_job_payload(const core::EncryptionMetadata& metadata,
                               const detail::FileStamp& source,
                               const std::optional<detail::FileStamp>& temp);

/**
 * Reads a job row back: "algorithm", the six key and nonce members and
 * "chunk_size" are required; "kdf_profile" defaults to "ARGON2ID", private
 * fields are taken when present, "decoy_trailer_len" defaults to 0.
 * Throws core::Error for a payload that is not such a record.
 */
EncryptJobState load_encrypt_job(const store::Job& job);

/// The user's newest incomplete "encrypt" job for this resolved source whose
/// payload algorithm ("AESGCM" when missing) equals `algorithm` in any case.
std::optional<store::Job> resume_job_if_exists(std::string_view username,
                                               const std::filesystem::path& source,
                                               std::string_view algorithm);

/// The two keys of a container: the one derived from the password and the data key it wraps.
struct ContainerKeys
{
    core::Key32 file_key;
    core::Key32 data_key;
};

/**
 * Opens the data key of one of this installation's own jobs. The job is its
 * own record, so only the ceilings bound its costs. Throws
 * core::AuthenticationError (wrong_password_message) for a password that does
 * not open it and core::Error for a data key of the wrong size.
 */
ContainerKeys open_job_keys(const core::EncryptionMetadata& metadata, std::string_view password);

/// A fresh container header with the keys drawn and derived for it.
struct NewContainerHeader
{
    core::EncryptionMetadata metadata;
    core::Key32 file_key;
    core::Key32 data_key;
};

/**
 * Draws salt, data key and nonces, takes the file key from the request's
 * batch (derived once per batch and session, see batch_keys.h), wraps the data key (also under the account
 * key when bound), seals the private metadata (naming `file_name` unless the request overrides it, and the
 * source's size, permission bits and modification time from `source`) and signs the header.
 */
NewContainerHeader new_container_header(const store::UserSession& session,
                                        std::string_view file_name,
                                        std::string_view password,
                                        const NewJobRequest& request,
                                        const detail::FileStamp& source);

/**
 * Creates a job for `source`: draws salt, data key and nonces, derives the
 * file key once with the default profile, wraps the data key (also under the
 * account key when bound), seals the private metadata, signs the header,
 * records the job with `stamp`, and only then creates the temporary file
 * (exclusively: anything at its name is refused, and the row goes again)
 * with "SCV1", the header length and the header, recording its identity in
 * the job. A kill at any point leaves nothing or a job that names its file.
 * Returns the job with both keys.
 */
NewEncryptJob build_encrypt_job(const store::UserSession& session,
                                const std::filesystem::path& source,
                                std::string_view password,
                                const NewJobRequest& request,
                                const detail::FileStamp& stamp);

/**
 * Whether the job's work is already done: its temporary file is gone and
 * `source` holds the whole container the job was building. The file must
 * start with exactly the header the job recorded (its salt, nonces, wrapped
 * keys and signature were drawn for this job alone), have every frame of the
 * length that the recorded source size gives, and end after them and the
 * trailer. False whenever that cannot be shown, among them a payload that did
 * not record the source's size, or a file that cannot be read. Never throws.
 */
bool holds_finished_container(const EncryptJobState& state, const std::filesystem::path& source) noexcept;

/// Whether the job's temporary path holds the regular file this job created:
/// the recorded identity, or, without one, a file holding this job's header
/// or the start of it.
bool is_own_temp(const EncryptJobState& state) noexcept;
/// Deletes the job's temporary file when it is the job's own (see is_own_temp).
void remove_own_temp(const EncryptJobState& state) noexcept;

/// Bytes of the frames that hold `processed` plaintext bytes.
std::uint64_t frames_length(std::uint64_t processed, std::uint64_t chunk_size, std::size_t overhead);

} // namespace engine
