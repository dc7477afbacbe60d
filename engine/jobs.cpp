/*
 * Builds, records and recovers encryption jobs, each of which writes a container into a working
 * file beside its source. build_encrypt_job draws a fresh header through new_container_header,
 * stores it with the source's stamp as JSON through encode_job_payload, creates the job row, then
 * writes the header prefix to the working file. load_encrypt_job reads such a record back, and
 * open_job_keys recovers the keys from the password for a resume. is_own_temp and remove_own_temp
 * decide whether the working file may be touched, and holds_finished_container recognises a job
 * whose output already replaced the source.
 */
#include "engine/jobs.h"

#include "core/cipher_suite.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/kdf.h"
#include "core/random.h"
#include "engine/cipher_policy.h"
#include "engine/encryption.h"
#include "engine/overwrite.h"
#include "engine/working_files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace engine {
namespace fs = std::filesystem;

namespace {

// localtime_r fills the caller's struct rather than a shared one, so two threads never overwrite
// each other's result.
std::tm local_now()
{
    const std::time_t now = core::Clock::to_time_t(core::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

/// Local time to the second, "YYYY-MM-DDTHH:MM:SS", as containers record it.
std::string local_created_at()
{
    const std::tm t = local_now();
    char text[40];
    // struct tm counts years from 1900 and months from zero, hence the +1900 and +1.
    std::snprintf(text,
                  sizeof text,
                  "%04d-%02d-%02dT%02d:%02d:%02d",
                  t.tm_year + 1900,
                  t.tm_mon + 1,
                  t.tm_mday,
                  t.tm_hour,
                  t.tm_min,
                  t.tm_sec);
    return text;
}

const core::Json& member(const core::Json& payload, std::string_view key)
{
    const auto it = payload.find(key);
    if (it == payload.end()) {
        throw core::Error("The job record lacks \"" + std::string(key) + "\"");
    }
    return *it;
}

// A missing or null key gives the fallback; any other value that is not text throws rather than
// being converted.
std::string text_member(const core::Json& payload, std::string_view key, std::string_view fallback)
{
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) {
        return std::string(fallback);
    }
    if (!it->is_string()) {
        throw core::Error("The job record's \"" + std::string(key) + "\" is not text");
    }
    return it->get<std::string>();
}

core::Bytes required_bytes(const core::Json& payload, std::string_view key)
{
    const core::Json& value = member(payload, key);
    if (!value.is_string()) {
        throw core::Error("The job record's \"" + std::string(key) + "\" is not text");
    }
    return core::b64d(value.get_ref<const std::string&>());
}

// A missing key, a null and empty text all give empty bytes, so the caller cannot tell them apart.
core::Bytes optional_bytes(const core::Json& payload, std::string_view key)
{
    const std::string text = text_member(payload, key, "");
    return text.empty() ? core::Bytes{} : core::b64d(text);
}

// Accepts an unsigned integer, or a signed one of zero or more; -1, 3.5 and "7" all throw.
std::uint64_t count_member(const core::Json& value, std::string_view key)
{
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    throw core::Error("The job record's \"" + std::string(key) + "\" is not a whole number");
}

} // namespace

fs::path partial_path_for(const fs::path& source)
{
    // The suffix goes after the whole name, extension included; a source with no folder part gives
    // a bare relative name.
    return source.parent_path() / (source.filename().string() + std::string(PARTIAL_SUFFIX));
}

std::string encode_job_payload(const core::EncryptionMetadata& m,
                               const detail::FileStamp& source,
                               const std::optional<detail::FileStamp>& temp)
{
    // Salt, nonces, wrapped keys and sealed private metadata are stored as base64 text. The raw
    // file and data keys never enter the record, which is why a resume needs open_job_keys and the
    // password.
    core::Json j = core::Json::object();
    j["algorithm"] = m.algorithm;
    j["kdf_profile"] = m.kdf_profile;
    j["salt"] = core::b64e(m.salt);
    j["chunk_nonce"] = core::b64e(m.chunk_nonce);
    j["user_wrap_nonce"] = core::b64e(m.user_wrap_nonce);
    j["account_wrap_nonce"] = core::b64e(m.account_wrap_nonce);
    j["wrapped_user_key"] = core::b64e(m.wrapped_user_key);
    j["wrapped_account_key"] = core::b64e(m.wrapped_account_key);
    j["chunk_size"] = m.chunk_size;
    j["private_meta_nonce"] = core::b64e(m.private_meta_nonce);
    j["private_metadata"] = core::b64e(m.encrypted_private_metadata);
    j["header_signature"] = core::b64e(m.header_signature);
    j["decoy_trailer_len"] = m.decoy_trailer_len;
    if (m.kdf_params) {
        j["kdf_params"] = core::kdf_params_json(*m.kdf_params);
    }
    // Our own members: what the source looked like when the job began, so a
    // resume never mixes two contents of the file under one key (the change
    // time catches a rewrite whose modification time was set back).
    j["source_size"] = source.size;
    j["source_mtime_ns"] = source.mtime_ns;
    j["source_ctime_ns"] = source.ctime_ns;
    j["source_device"] = source.device;
    j["source_inode"] = source.inode;
    // Which file at the temporary name is ours: anything else there is
    // never written to, truncated or deleted.
    if (temp) {
        // This identity is absent from the first record that build_encrypt_job writes, because the
        // working file does not exist yet.
        j["temp_device"] = temp->device;
        j["temp_inode"] = temp->inode;
    }
    return core::dump_json(j, core::JSON_SPACED);
}

EncryptJobState load_encrypt_job(const store::Job& job)
{
    // Parse errors propagate from core::parse_json; the checks below throw core::Error naming the
    // first bad key.
    const core::Json payload = core::parse_json(job.metadata_json);
    if (!payload.is_object()) {
        throw core::Error("The job record is not a JSON object");
    }
    EncryptJobState state;
    core::EncryptionMetadata& m = state.metadata;
    const core::Json& algorithm = member(payload, "algorithm");
    if (!algorithm.is_string()) {
        throw core::Error("The job record's \"algorithm\" is not text");
    }
    m.algorithm = algorithm.get<std::string>();
    // A record without kdf_profile is read as Argon2id. Watermark, owner, original name, creation
    // time and source path become empty when absent.
    m.kdf_profile = text_member(payload, "kdf_profile", core::KDF_PROFILE_ARGON2ID);
    m.salt = required_bytes(payload, "salt");
    m.chunk_nonce = required_bytes(payload, "chunk_nonce");
    m.user_wrap_nonce = required_bytes(payload, "user_wrap_nonce");
    m.account_wrap_nonce = required_bytes(payload, "account_wrap_nonce");
    m.wrapped_user_key = required_bytes(payload, "wrapped_user_key");
    m.wrapped_account_key = required_bytes(payload, "wrapped_account_key");
    m.chunk_size = count_member(member(payload, "chunk_size"), "chunk_size");
    m.watermark = text_member(payload, "watermark", "");
    m.owner = text_member(payload, "owner", "");
    m.original_name = text_member(payload, "original_name", "");
    m.created_at = text_member(payload, "created_at", "");
    m.source_path = text_member(payload, "source_path", "");
    m.private_meta_nonce = optional_bytes(payload, "private_meta_nonce");
    m.encrypted_private_metadata = optional_bytes(payload, "private_metadata");
    m.header_signature = optional_bytes(payload, "header_signature");
    const auto trailer = payload.find("decoy_trailer_len");
    // An absent or null decoy_trailer_len means no trailer; a present one must be a whole number.
    m.decoy_trailer_len =
        trailer == payload.end() || trailer->is_null() ? 0 : count_member(*trailer, "decoy_trailer_len");
    // Jobs recorded before the costs were kept are derived under the settings in force.
    if (const auto params = payload.find("kdf_params"); params != payload.end() && !params->is_null()) {
        m.kdf_params = core::parse_kdf_params(*params);
    }

    const auto size = payload.find("source_size");
    const auto mtime = payload.find("source_mtime_ns");
    // A source stamp needs the size and an integer mtime; source_identified also needs ctime,
    // device and inode. A record with only size and mtime gives a stamp whose identity fields keep
    // their defaults, and source_identified stays false.
    if (size != payload.end() && mtime != payload.end() && mtime->is_number_integer()) {
        detail::FileStamp stamp;
        stamp.size = count_member(*size, "source_size");
        stamp.mtime_ns = mtime->get<std::int64_t>();
        const auto ctime = payload.find("source_ctime_ns");
        const auto device = payload.find("source_device");
        const auto inode = payload.find("source_inode");
        state.source_identified = ctime != payload.end() && ctime->is_number_integer() &&
                                  device != payload.end() && inode != payload.end();
        if (state.source_identified) {
            stamp.ctime_ns = ctime->get<std::int64_t>();
            stamp.device = count_member(*device, "source_device");
            stamp.inode = count_member(*inode, "source_inode");
        }
        state.source_stamp = stamp;
    }
    const auto temp_device = payload.find("temp_device");
    const auto temp_inode = payload.find("temp_inode");
    // Both temp keys must be present. With either one missing, is_own_temp falls back to comparing
    // header bytes.
    if (temp_device != payload.end() && temp_inode != payload.end()) {
        detail::FileStamp temp;
        temp.device = count_member(*temp_device, "temp_device");
        temp.inode = count_member(*temp_inode, "temp_inode");
        state.temp_identity = temp;
    }
    state.job_id = job.id;
    state.temp_path = job.temp_path;
    // A negative processed count in the row is read as zero.
    state.processed_bytes = job.processed_bytes > 0 ? static_cast<std::uint64_t>(job.processed_bytes) : 0;
    return state;
}

std::optional<store::Job>
resume_job_if_exists(std::string_view username, const fs::path& source, std::string_view algorithm)
{
    // Both names are upper-cased, so algorithm names that differ only in letter case match.
    const std::string wanted = core::to_upper_ascii(algorithm);
    // The first match in the store's listing order wins. The source is matched by exact path text,
    // so another spelling of the same file does not match.
    for (store::Job& job : store::list_incomplete_jobs(username)) {
        // An in-place job is never continued as a copy.
        if (job.source_path != source.string() || job.job_type != store::JOB_TYPE_ENCRYPT ||
            is_overwrite_job(job)) {
            continue;
        }
        // A record without an algorithm, or whose payload is not an object, counts as AES-GCM. A
        // non-text algorithm makes text_member throw core::Error, and the job is skipped.
        std::string recorded = std::string(core::ALGORITHM_AESGCM);
        try {
            const core::Json payload = core::parse_json(job.metadata_json);
            if (payload.is_object()) {
                recorded = text_member(payload, "algorithm", core::ALGORITHM_AESGCM);
            }
        } catch (const core::Error&) {
            continue; // a damaged record cannot be resumed; a new job replaces it
        }
        if (core::to_upper_ascii(recorded) == wanted) {
            return std::move(job);
        }
    }
    return std::nullopt;
}

ContainerKeys open_job_keys(const core::EncryptionMetadata& m, std::string_view password)
{
    ContainerKeys keys;
    // The password derives the file key from the job's metadata, and that key unwraps the user's
    // copy of the data key. The account-wrapped copy is not used here.
    keys.file_key = derive_file_key_for(password, m, KdfCostLimit::AllowCostly);
    core::SecureBytes key;
    try {
        key = core::decrypt_with_algorithm(
            m.algorithm, core::view(keys.file_key), m.user_wrap_nonce, m.wrapped_user_key);
    } catch (const core::AuthenticationError&) {
        // An authentication failure at this step means the password is wrong, so it is rethrown
        // with the message for these metadata rather than the cipher's.
        throw core::AuthenticationError(std::string(wrong_password_message(m)));
    }
    // An unwrap that authenticates but yields any length other than KEY_LEN cannot become a Key32,
    // so the record is treated as damaged.
    if (key.size() != core::KEY_LEN) {
        throw core::Error("The job's data key is damaged");
    }
    keys.data_key = core::Key32(key.data());
    return keys;
}

NewContainerHeader new_container_header(const store::UserSession& session,
                                        std::string_view file_name,
                                        std::string_view password,
                                        const NewJobRequest& request,
                                        const detail::FileStamp& source)
{
    NewContainerHeader header;
    core::EncryptionMetadata& m = header.metadata;

    m.algorithm = request.algorithm;
    // A prepared batch from the caller is reused when given; the salt is drawn fresh either way,
    // so containers from one batch still differ in salt.
    KdfBatch batch = request.batch ? *request.batch : new_kdf_batch();
    m.kdf_profile = std::move(batch.profile);
    m.kdf_params = std::move(batch.params);
    m.salt = core::random_bytes(core::SALT_LEN);
    header.file_key = new_file_key(password, m);
    // The data key is random and independent of the password; the file key only wraps it, so the
    // account key can wrap the same data key as well.
    const core::SecureBytes data_key = core::random_secret(core::KEY_LEN);
    header.data_key = core::Key32(data_key.data());

    m.chunk_nonce = core::random_bytes(core::NONCE_LEN);
    m.user_wrap_nonce = core::random_bytes(core::NONCE_LEN);
    if (request.bind_to_account) {
        m.account_wrap_nonce = core::random_bytes(core::NONCE_LEN);
    }
    const std::string_view watermark = core::trim(request.watermark);
    m.watermark = watermark.empty() ? create_default_watermark(session) : std::string(watermark);
    m.owner = session.username;
    // Example: an override of only spaces trims to empty, so the source's file name is kept.
    // Without an override the file name itself is trimmed.
    const std::string_view name = core::trim(request.name_override ? *request.name_override : file_name);
    m.original_name = name.empty() ? std::string(file_name) : std::string(name);
    m.created_at = local_created_at();
    m.chunk_size = get_configured_chunk_size();
    m.source_path =
        request.source_path_override ? std::string(core::trim(*request.source_path_override)) : "";
    if (request.strict_mode) {
        // span counts the allowed lengths inclusively. With MIN 16 and MAX 64 it is 49;
        // random_below then gives 0 to 48, so the length falls between 16 and 64.
        const auto span =
            static_cast<std::uint32_t>(core::STRICT_DECOY_TRAILER_MAX - core::STRICT_DECOY_TRAILER_MIN + 1);
        m.decoy_trailer_len = core::STRICT_DECOY_TRAILER_MIN + core::random_below(span);
    }
    // Sealed with the private fields, so a reader notices a container that
    // lost whole frames at its end.
    m.plaintext_size = source.size;
    // Given back on decryption; the container itself stays private.
    m.file_mode = source.mode & 0777;
    m.modified_ns = source.mtime_ns;

    // The order matters here. The keys are wrapped first, the private fields are sealed under the
    // data key once every field is set, and the signature is taken last from the finished metadata
    // under the file key.
    m.wrapped_user_key = core::encrypt_with_algorithm(
        m.algorithm, core::view(header.file_key), m.user_wrap_nonce, core::view(header.data_key));
    if (request.bind_to_account) {
        m.wrapped_account_key = core::encrypt_with_algorithm(
            m.algorithm, core::view(session.account_key), m.account_wrap_nonce, core::view(header.data_key));
    }
    core::seal_private_metadata(m, core::view(header.data_key));
    m.header_signature = core::compute_header_signature(core::view(header.file_key), m);
    return header;
}

NewEncryptJob build_encrypt_job(const store::UserSession& session,
                                const fs::path& source,
                                std::string_view password,
                                const NewJobRequest& request,
                                const detail::FileStamp& stamp)
{
    NewEncryptJob job;
    EncryptJobState& state = job.state;
    state.temp_path = partial_path_for(source);
    state.source_stamp = stamp;
    NewContainerHeader header =
        new_container_header(session, source.filename().string(), password, request, stamp);
    state.metadata = std::move(header.metadata);
    job.file_key = std::move(header.file_key);
    job.data_key = std::move(header.data_key);
    const core::EncryptionMetadata& m = state.metadata;

    // The journal entry and the row first, then the file: a kill at any
    // point leaves either nothing or a job that lists, resumes and cancels
    // its working file. A file that cannot be made takes its row away again.
    record_partial_file(state.temp_path, core::build_container_prefix(m));
    // The row first records no temp identity. If the run stops before the second metadata write,
    // is_own_temp falls back to the header bytes.
    state.job_id = store::create_job(session.username,
                                     store::JOB_TYPE_ENCRYPT,
                                     source.string(),
                                     state.temp_path.string(),
                                     source.string(),
                                     encode_job_payload(m, stamp, std::nullopt),
                                     static_cast<std::int64_t>(stamp.size));
    try {
        // A throw while opening skips the inner handler, so only the row is removed.
        detail::StreamFile temp(state.temp_path, detail::StreamFile::Mode::Create);
        try {
            // The identity comes from the open handle before any byte is written, so the recorded
            // device and inode belong to the file this run made.
            state.temp_identity = temp.stamp();
            temp.write_all(core::build_container_prefix(m));
            temp.close();
            store::set_job_metadata(state.job_id, encode_job_payload(m, stamp, state.temp_identity));
        } catch (...) {
            // Replacing the stream drops the open handle before removal. remove_own_temp deletes
            // the file only if it matches the identity or the prefix.
            temp = detail::StreamFile();
            remove_own_temp(state);
            throw;
        }
    } catch (...) {
        try {
            // A failed row deletion is swallowed, so the original error is the one rethrown.
            store::delete_job(state.job_id);
        } catch (...) {
        }
        throw;
    }
    // A new job's payload holds all five source fields, so its source counts as identified.
    state.source_identified = true;
    return job;
}

bool is_own_temp(const EncryptJobState& state) noexcept
{
    const auto now = detail::regular_file_stamp(state.temp_path);
    if (!now) {
        return false;
    }
    if (state.temp_identity) {
        return now->same_identity(*state.temp_identity);
    }
    // A job whose file identity was not recorded (an earlier version, or a
    // run stopped between creating the file and recording it): the file is
    // the job's when it holds the header this job drew, or the start of it
    // (the run stopped while writing it). The header's salt and nonces were
    // drawn for this job alone.
    try {
        const core::Bytes prefix = core::build_container_prefix(state.metadata);
        // Comparing the stamp of the opened file with the one taken by name catches a name that
        // was swapped between the two calls.
        detail::StreamFile file(state.temp_path, detail::StreamFile::Mode::Update);
        const std::uint64_t size = file.stamp().size;
        // Only the bytes present are compared. A 60-byte file against a 200-byte prefix checks 60
        // bytes, and an empty file compares nothing and counts as the job's.
        core::Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(size, prefix.size())));
        return file.stamp().same_identity(*now) && file.read_up_to(head) == head.size() &&
               std::equal(head.begin(), head.end(), prefix.begin());
    } catch (...) {
        return false;
    }
}

void remove_own_temp(const EncryptJobState& state) noexcept
{
    if (is_own_temp(state)) {
        std::error_code ec;
        fs::remove(state.temp_path, ec);
    }
}

// Each frame is a four-byte length, the chunk and the cipher's overhead; a last partial chunk adds
// one smaller frame. Example: 2500 bytes, chunk 1000, overhead 16 give 2 × 1020 + 520 = 2560.
// chunk_size must not be zero.
std::uint64_t frames_length(std::uint64_t processed, std::uint64_t chunk_size, std::size_t overhead)
{
    const std::uint64_t full = processed / chunk_size;
    const std::uint64_t rest = processed % chunk_size;
    return full * (4 + chunk_size + overhead) + (rest > 0 ? 4 + rest + overhead : 0);
}

bool holds_finished_container(const EncryptJobState& state, const fs::path& source) noexcept
{
    try {
        std::error_code ec;
        // While the temporary file exists the rename has not happened, and
        // whatever sits at the source is not this job's finished output.
        if (fs::exists(state.temp_path, ec) || ec || !state.source_stamp) {
            return false;
        }
        const core::EncryptionMetadata& m = state.metadata;
        // Zero would divide by zero in frames_length.
        if (m.chunk_size == 0 || m.chunk_size > core::MAX_CHUNK_BYTES) {
            return false;
        }
        const core::Bytes prefix = core::build_container_prefix(m);
        const std::uint64_t total = state.source_stamp->size;
        const std::size_t overhead = core::cipher_overhead(m.algorithm);
        detail::StreamFile file(source, detail::StreamFile::Mode::Read);
        // The file must be exactly as long as prefix, frames and decoy trailer together; any other
        // size means it is not this job's output.
        if (file.stamp().size !=
            prefix.size() + frames_length(total, m.chunk_size, overhead) + m.decoy_trailer_len) {
            return false;
        }
        core::Bytes head(prefix.size());
        if (file.read_up_to(head) != head.size() || head != prefix) {
            return false;
        }
        // The header alone would also match a file cut and padded back to
        // length; each frame must say it holds the chunk the job wrote there.
        std::uint64_t position = prefix.size();
        // Only the length fields are read; frame bodies and the trailer go unchecked. A source of
        // size 0 has no frames, so size and prefix alone decide.
        for (std::uint64_t done = 0; done < total;) {
            const std::uint64_t length = std::min(m.chunk_size, total - done);
            std::array<std::uint8_t, 4> field{};
            if (file.pread_up_to(field, position) != field.size() ||
                core::get_u32_be(field.data()) != length + overhead) {
                return false;
            }
            position += 4 + length + overhead;
            done += length;
        }
        return true;
    } catch (...) {
        // Any failure to open or read, including a missing source, answers false.
        return false;
    }
}

// Unlike created_at, this text uses a space instead of the T and stops at the minute, after the
// username and a bar.
std::string create_default_watermark(const store::UserSession& session)
{
    const std::tm t = local_now();
    char text[40];
    std::snprintf(text,
                  sizeof text,
                  "%04d-%02d-%02d %02d:%02d",
                  t.tm_year + 1900,
                  t.tm_mon + 1,
                  t.tm_mday,
                  t.tm_hour,
                  t.tm_min);
    return session.username + " | " + text;
}

} // namespace engine
