#include "engine/encryption.h"

#include "core/cipher_suite.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/random.h"
#include "engine/chunk_pipeline.h"
#include "engine/cipher_policy.h"
#include "engine/file_protection.h"
#include "engine/jobs.h"
#include "engine/messages.h"
#include "engine/native_backend.h"
#include "engine/overwrite.h"
#include "engine/progress.h"
#include "engine/protected_paths.h"
#include "engine/stream_file.h"
#include "platform/structured_log.h"
#include "store/catalogue.h"
#include "store/config.h"
#include "store/db.h"
#include "store/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace engine {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MIB = 1048576;
constexpr std::int64_t DEFAULT_CHUNK_MB = 8;
// A file that keeps changing (a log being written) is given up on after this
// many fresh starts instead of being encrypted forever.
constexpr int MAX_ATTEMPTS = 3;
// Progress is recorded at most this often (and always on pause, cancel and
// failure). A resume cuts the temporary file back to the recorded length, so
// a record less often costs only a little repeated work after a kill, while
// one write transaction per chunk cost a database round trip per chunk.
constexpr auto RECORD_INTERVAL = std::chrono::milliseconds(250);
constexpr std::uint64_t RECORD_EVERY_CHUNKS = 16;
// A chunk is read, sealed and written in parts of this size, so that each
// part passes the read, both cipher layers and the write while it is still in
// the core's cache, and the buffers stay small whatever the chunk size.
constexpr std::uint64_t PART_BYTES = 256 * 1024;

/// The source no longer matches what the job recorded.
class SourceChangedError : public core::Error
{
public:
    SourceChangedError()
        : core::Error(std::string(SOURCE_CHANGED_MESSAGE))
    {}
};

/// A job ready to stream: its state and its data key. Its temporary file
/// holds the header and exactly the recorded frames.
struct PreparedJob
{
    EncryptJobState state;
    core::Key32 data_key;
    /// What a fresh start of this job (after the source changed) is built from.
    NewJobRequest restart_request;
};

bool valid_chunk_size(std::uint64_t chunk)
{
    return chunk > 0 && chunk <= core::MAX_CHUNK_BYTES;
}

/**
 * Where the job's temporary file should end, when it can be continued: the
 * source is what the job recorded, and the file starts with this job's header
 * and is at least as long as the recorded frames. A missing or short file, or
 * one whose header another job wrote over, cannot be continued.
 */
std::optional<std::uint64_t> resumable_length(const EncryptJobState& state, const detail::FileStamp& source)
{
    const core::EncryptionMetadata& m = state.metadata;
    if (!state.source_stamp || !state.source_identified || !state.source_stamp->same_file_unchanged(source) ||
        !valid_chunk_size(m.chunk_size) || state.processed_bytes > source.size ||
        (state.processed_bytes % m.chunk_size != 0 && state.processed_bytes != source.size)) {
        return std::nullopt;
    }
    const core::Bytes prefix = core::build_container_prefix(m);
    const std::uint64_t expected =
        prefix.size() +
        frames_length(state.processed_bytes, m.chunk_size, core::cipher_overhead(m.algorithm));
    if (!is_own_temp(state)) {
        return std::nullopt;
    }
    try {
        detail::StreamFile temp(state.temp_path, detail::StreamFile::Mode::Update);
        if (temp.stamp().size < expected) {
            return std::nullopt;
        }
        core::Bytes head(prefix.size());
        if (temp.read_up_to(head) != head.size() || head != prefix) {
            return std::nullopt;
        }
    } catch (const core::Error&) {
        return std::nullopt;
    }
    return expected;
}

PreparedJob start_new_job(const store::UserSession& session,
                          const fs::path& source,
                          std::string_view password,
                          const NewJobRequest& request,
                          const detail::FileStamp& stamp)
{
    // The whole container is written beside the source before the source
    // goes: refused before anything is recorded when it cannot fit. The
    // header is a few KiB and the trailer at most 1536 bytes.
    const std::uint64_t chunk = std::max<std::uint64_t>(get_configured_chunk_size(), 1);
    const std::uint64_t container =
        frames_length(stamp.size, chunk, core::cipher_overhead(request.algorithm)) + (64u << 10);
    detail::require_free_space(
        source.parent_path(), container, "to write the encrypted copy of " + source.filename().string());
    NewEncryptJob job = build_encrypt_job(session, source, password, request, stamp);
    return PreparedJob{std::move(job.state), std::move(job.data_key), request};
}

// A job started afresh keeps what the interrupted one was made with: its
// binding (as far as this caller can bind at all), and the watermark and names
// sealed in its header.
NewJobRequest request_of_job(const EncryptJobState& state, const core::Key32& data_key, NewJobRequest request)
{
    request.bind_to_account = request.bind_to_account && !state.metadata.wrapped_account_key.empty();
    try {
        const core::EncryptionMetadata sealed =
            core::open_private_metadata(state.metadata, core::view(data_key));
        request.watermark = sealed.watermark;
        request.name_override = sealed.original_name;
        request.source_path_override = sealed.source_path;
    } catch (const core::Error&) {
        // An unreadable seal leaves the caller's choices in force.
    }
    return request;
}

// A temporary file left by another of the user's jobs for this source (one
// under another algorithm, say) is ours to replace; anything else at that
// name is not, and the new job's exclusive create refuses it.
void clear_stale_temp(std::string_view username, const fs::path& source)
{
    for (const store::Job& row : store::list_incomplete_jobs(username)) {
        if (row.source_path != source.string() || row.job_type != store::JOB_TYPE_ENCRYPT ||
            is_overwrite_job(row)) {
            continue;
        }
        try {
            remove_own_temp(load_encrypt_job(row));
        } catch (const core::Error&) {
        }
    }
}

PreparedJob prepare_job(const store::UserSession& session,
                        const fs::path& source,
                        std::string_view password,
                        const NewJobRequest& request,
                        const detail::FileStamp& stamp)
{
    const auto row = resume_job_if_exists(session.username, source, request.algorithm);
    if (!row) {
        clear_stale_temp(session.username, source);
        return start_new_job(session, source, password, request, stamp);
    }
    EncryptJobState state;
    try {
        state = load_encrypt_job(*row);
    } catch (const core::Error&) {
        // An unreadable record proves nothing about the password; a new job
        // takes over the temporary file and the old row stays for the owner.
        clear_stale_temp(session.username, source);
        return start_new_job(session, source, password, request, stamp);
    }
    // The password must open the job before anything is written, also when
    // the job is then started afresh: a mistyped password must never become
    // the file's new password.
    core::Key32 data_key = open_job_keys(state.metadata, password).data_key;
    const NewJobRequest same_job = request_of_job(state, data_key, request);
    if (const auto length = resumable_length(state, stamp)) {
        detail::StreamFile temp(state.temp_path, detail::StreamFile::Mode::Update);
        // Frames written after the last recorded one (the program stopped in
        // between) are cut, so no frame is ever duplicated.
        temp.truncate(*length);
        temp.close();
        return PreparedJob{std::move(state), std::move(data_key), same_job};
    }
    remove_own_temp(state);
    PreparedJob fresh = start_new_job(session, source, password, same_job, stamp);
    store::delete_job(state.job_id);
    return fresh;
}

/// The operator's request read from the job row, lower-cased; nothing when
/// the row is gone.
std::optional<std::string> operator_request(store::JobChannel& channel)
{
    auto status = channel.status();
    if (status) {
        *status = core::to_lower_ascii(*status);
    }
    return status;
}

/// One sealing thread's cipher and buffers, made for its first chunk and
/// reused for every later one.
struct SealWorker
{
    std::optional<core::ChunkCipher> cipher;
    core::SecureBytes plain;
    std::vector<std::uint8_t> sealed;
};

/**
 * Appends the remaining frames (and the trailer) to the job's temporary file
 * and flushes it to the device. Returns false when the source changed under
 * the run, in which case the temporary file must not be used.
 */
bool stream_chunks(PreparedJob& job,
                   const detail::StreamFile& input,
                   const detail::FileStamp& stamp,
                   const fs::path& source)
{
    EncryptJobState& state = job.state;
    const core::EncryptionMetadata& m = state.metadata;
    if (!valid_chunk_size(m.chunk_size)) {
        throw core::Error("The job's chunk size is out of range");
    }
    const std::uint64_t chunk = m.chunk_size;
    const std::uint64_t total = stamp.size;
    const std::size_t overhead = core::cipher_overhead(m.algorithm);
    const std::uint64_t chunks = (total + chunk - 1) / chunk;
    const auto start = ProgressClock::now();

    const std::uint64_t prefix_length = core::build_container_prefix(m).size();
    detail::StreamFile out(state.temp_path, detail::StreamFile::Mode::Update);
    if (state.temp_identity && !out.stamp().same_identity(*state.temp_identity)) {
        throw core::Error(state.temp_path.filename().string() +
                          " was replaced by another file; it is left alone");
    }
    store::JobChannel channel(state.job_id);

    // Recorded progress is whole chunks, or the whole file once the last
    // (shorter) chunk is done.
    const std::uint64_t first = (state.processed_bytes + chunk - 1) / chunk;
    const std::size_t part_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, PART_BYTES));
    // A native session seals whole chunks only; the software ciphers take a
    // chunk in parts that stay in the cache from read to write.
    core::ChunkCipher first_cipher(m.algorithm, core::view(job.data_key));
    const bool whole_chunks = first_cipher.uses_native_session();
    const detail::PipelineShape shape = detail::pipeline_shape(
        chunks - std::min(first, chunks), 2 * (whole_chunks ? chunk + overhead : part_bytes + overhead));
    // Declared before the pipeline so that the pipeline's threads are gone
    // before the ciphers and buffers they use.
    std::vector<SealWorker> workers(shape.workers + 1);
    workers[0].cipher.emplace(std::move(first_cipher));

    // Every frame but the last holds a whole chunk, so each frame's place in
    // the file is known before the frames ahead of it are written, and every
    // thread writes its own chunk where it belongs without waiting its turn.
    auto seal_whole = [&](SealWorker& w, const detail::ChunkSlot& slot) {
        const core::Bytes nonce = core::encode_chunk_nonce(m.chunk_nonce, slot.index);
        const std::size_t length = slot.input_len;
        // Grown to the largest chunk met, not to the chunk size: a small file's stream is small.
        w.plain.resize(std::max(w.plain.size(), length));
        w.sealed.resize(std::max(w.sealed.size(), 4 + length + overhead));
        if (input.pread_up_to({w.plain.data(), length}, slot.input_at) != length) {
            throw SourceChangedError();
        }
        w.cipher->seal_into(nonce, {w.plain.data(), length}, w.sealed.data() + 4);
        core::put_u32_be(static_cast<std::uint32_t>(length + overhead), w.sealed.data());
        out.pwrite_all({w.sealed.data(), 4 + length + overhead}, slot.output_at);
    };
    auto seal_in_parts = [&](SealWorker& w, const detail::ChunkSlot& slot) {
        const core::Bytes nonce = core::encode_chunk_nonce(m.chunk_nonce, slot.index);
        const std::size_t length = slot.input_len;
        w.plain.resize(part_bytes);
        w.sealed.resize(4 + part_bytes + overhead);
        w.cipher->begin_seal(nonce);
        // The length field goes out with the first part, the tags with the last.
        core::put_u32_be(static_cast<std::uint32_t>(length + overhead), w.sealed.data());
        std::size_t head = 4;
        std::uint64_t at = slot.output_at;
        for (std::size_t done = 0; done < length;) {
            const std::size_t n = std::min(part_bytes, length - done);
            // Exactly the recorded size is read; a file that shrank shows here.
            if (input.pread_up_to({w.plain.data(), n}, slot.input_at + done) != n) {
                throw SourceChangedError();
            }
            w.cipher->seal_part({w.plain.data(), n}, w.sealed.data() + head);
            std::size_t used = head + n;
            done += n;
            if (done == length) {
                w.cipher->finish_seal(w.sealed.data() + used);
                used += overhead;
            }
            out.pwrite_all({w.sealed.data(), used}, at);
            at += used;
            head = 0;
        }
    };
    auto seal = [&](std::size_t worker, detail::ChunkSlot& slot) {
        SealWorker& w = workers[worker];
        if (!w.cipher) {
            w.cipher.emplace(m.algorithm, core::view(job.data_key));
        }
        // A native session that failed falls back to software for good.
        if (w.cipher->uses_native_session()) {
            seal_whole(w, slot);
        } else {
            seal_in_parts(w, slot);
        }
    };
    auto pipeline = std::make_unique<detail::ChunkPipeline>(shape, seal);

    // Frames are written out of order, so the file may hold a hole past the
    // last recorded frame. Everything up to it is made durable before a
    // record claims it: after a power cut a resume never continues a file
    // whose counted frames are not all there.
    auto record = [&](std::string_view status) {
        out.sync_data();
        channel.update(static_cast<std::int64_t>(state.processed_bytes), status);
    };
    try {
        std::uint64_t next_to_submit = first;
        auto last_record = ProgressClock::now();
        std::uint64_t recorded_chunks = first;
        for (std::uint64_t i = first; i < chunks; ++i) {
            while (next_to_submit < chunks && next_to_submit < i + pipeline->slots()) {
                detail::ChunkSlot& slot = pipeline->slot(next_to_submit);
                slot.index = next_to_submit++;
                slot.input_at = slot.index * chunk;
                slot.input_len = static_cast<std::size_t>(std::min(chunk, total - slot.input_at));
                slot.plain_len = slot.input_len;
                slot.output_at = prefix_length + frames_length(slot.input_at, chunk, overhead);
                pipeline->submit(slot);
            }
            detail::ChunkSlot& slot = pipeline->wait(i);
            if (slot.error) {
                try {
                    std::rethrow_exception(slot.error);
                } catch (const SourceChangedError&) {
                    return false;
                }
            }
            state.processed_bytes += slot.plain_len;
            // The status is still read after every chunk, so a pause takes
            // effect within one chunk.
            const auto request = operator_request(channel);
            if (request == store::JOB_PAUSED) {
                record(store::JOB_PAUSED);
                throw core::Error(std::string(ENCRYPTION_PAUSED_MESSAGE));
            }
            if (request == store::JOB_CANCELLED) {
                record(store::JOB_CANCELLED);
                throw core::Error(std::string(ENCRYPTION_CANCELLED_MESSAGE));
            }
            const auto now = ProgressClock::now();
            if (i + 1 == chunks || i + 1 - recorded_chunks >= RECORD_EVERY_CHUNKS ||
                now - last_record >= RECORD_INTERVAL) {
                record(store::JOB_RUNNING);
                last_record = now;
                recorded_chunks = i + 1;
            }
            render_progress(state.processed_bytes, total, start, ACTION_ENCRYPTING);
        }
    } catch (...) {
        // Helpers may have written frames past the recorded progress; the
        // temporary file is left holding exactly what the job records, on
        // the device before the failure is recorded.
        pipeline.reset();
        out.truncate(prefix_length + frames_length(state.processed_bytes, chunk, overhead));
        out.sync_data();
        throw;
    }
    pipeline.reset();
    if (m.decoy_trailer_len > 0) {
        out.pwrite_all(core::random_bytes(static_cast<std::size_t>(m.decoy_trailer_len)),
                       prefix_length + frames_length(total, chunk, overhead));
    }

    // Growth, rewrites in place and a file swapped under its name all show
    // as a different size, time or identity than at the start.
    try {
        const detail::FileStamp now_open = input.stamp();
        const detail::FileStamp now_named = detail::stamp_of(source);
        if (!now_open.same_file_unchanged(stamp) || !now_named.same_file_unchanged(stamp)) {
            return false;
        }
    } catch (const core::Error&) {
        return false;
    }
    // On the device before the rename, so a power cut never leaves the
    // source replaced by a container that is not there.
    out.sync();
    out.close();
    return true;
}

// flock on the open source: held until the descriptor closes, also when the
// process is killed or stopped, and shared by every name of the file.
void lock_source(const detail::StreamFile& input, const fs::path& source)
{
    detail::lock_for_run(input.fd(), source);
}

/// Closes a descriptor when it leaves scope.
class FdCloser
{
public:
    explicit FdCloser(int fd)
        : m_fd(fd)
    {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int fd() const noexcept { return m_fd; }

private:
    int m_fd;
};

// A file that an in-place job left part done is that job's, whatever it
// holds now: it is finished (or walked back, after a cancel), never started
// again as if it were plaintext.
bool continue_in_place(const store::Job& job,
                       const fs::path& source,
                       std::string_view password,
                       const store::UserSession& session)
{
    if (job.username != session.username) {
        throw core::Error(source.filename().string() +
                          " is in the middle of another user's in-place job; it is left alone");
    }
    if (job.job_type != store::JOB_TYPE_ENCRYPT) {
        throw core::Error(source.filename().string() +
                          " is being decrypted in place; resume or cancel that job first");
    }
    return detail::continue_overwrite_job(job, password, session, detail::OverwriteIntent::Finish) ==
           detail::OverwriteEnd::Container;
}

void record_failure(std::int64_t job_id,
                    std::uint64_t processed,
                    const store::UserSession& session,
                    const fs::path& source,
                    std::string_view message) noexcept
{
    try {
        if (const auto job = job_id == 0 ? std::nullopt : store::get_job(job_id)) {
            const std::string status = core::to_lower_ascii(job->status);
            if (status != store::JOB_PAUSED && status != store::JOB_CANCELLED) {
                store::update_job(job_id, static_cast<std::int64_t>(processed), store::JOB_PAUSED);
            }
        }
    } catch (...) {
    }
    try {
        store::log_audit(session.username, "encrypt", source.string(), "failed", message);
    } catch (...) {
    }
}

} // namespace

bool encrypt_file(const fs::path& path,
                  std::string_view password,
                  const store::UserSession& session,
                  const EncryptOptions& options)
{
    std::error_code ec;
    if (is_lock_marker(path)) {
        return false;
    }
    // A link is never encrypted in place of what it names: in a folder it may
    // lead anywhere, and the rename would replace the link, not the file.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        throw core::Error(path.filename().string() +
                          " is a symbolic link; name the file it points to instead");
    }
    const fs::path source = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(source, ec) || is_lock_marker(source)) {
        return false;
    }
    if (const auto job = detail::overwrite_job_for(source)) {
        try {
            return continue_in_place(*job, source, password, session);
        } catch (const detail::StaleJobError&) {
            // Nothing of that job reached the file: it starts afresh below.
        }
    }
    if (core::is_encrypted_file(source)) {
        return false;
    }
    if (options.scratch_copy) {
        refuse_program_path_except_scratch(source);
    } else {
        refuse_program_path(source);
    }
    fs::path policy_path = source;
    if (options.policy_path) {
        policy_path = fs::weakly_canonical(*options.policy_path, ec);
        if (ec) {
            policy_path = *options.policy_path;
        }
    }
    enforce_file_policy(policy_path);

    NewJobRequest request;
    request.strict_mode = store::get_enterprise_controls().strict_zero_knowledge_mode;
    request.bind_to_account = options.bind_to_account && !request.strict_mode;
    request.algorithm = choose_algorithm(options.algorithm);
    request.watermark = options.watermark;
    request.name_override = options.name_override;
    request.source_path_override = options.source_path_override;
    request.batch = options.batch;

    auto input = std::make_unique<detail::StreamFile>(source, detail::StreamFile::Mode::Read);
    // One run per file at a time: a second run (or a resume while a stopped
    // run still holds the file) would share the temporary file and the job.
    lock_source(*input, source);
    // What another run finished while this one waited is a container now.
    if (core::is_encrypted_file(source) || !detail::stamp_of(source).same_identity(input->stamp())) {
        return false;
    }
    detail::FileStamp stamp = input->stamp();
    if (stamp.links > 1 && !options.allow_hard_links) {
        throw core::Error(
            source.filename().string() +
            " has other names (hard links) that would keep the plaintext; it was left unencrypted");
    }
    // An unfinished copy job goes on as it began; otherwise the source is
    // overwritten where it lies when it can be.
    if (wants_overwrite(options.write_mode) &&
        !resume_job_if_exists(session.username, source, request.algorithm)) {
        const std::optional<std::string> refusal = detail::overwrite_refusal_of_open(input->fd(), source);
        if (!refusal) {
            (void)detail::encrypt_overwriting(source, stamp, password, session, request);
            return true;
        }
        platform::log_event("encrypt_by_copy", {{"path", source.string()}, {"reason", *refusal}});
    }
    PreparedJob job;
    try {
        job = prepare_job(session, source, password, request, stamp);
    } catch (const core::AuthenticationError&) {
        throw;
    } catch (const std::exception& e) {
        record_failure(0, 0, session, source, e.what());
        throw;
    }

    try {
        for (int attempt = 1; !stream_chunks(job, *input, stamp, source); ++attempt) {
            if (attempt == MAX_ATTEMPTS) {
                throw SourceChangedError();
            }
            // Fresh salt, keys and nonces: two contents never share a key stream.
            input = std::make_unique<detail::StreamFile>(source, detail::StreamFile::Mode::Read);
            lock_source(*input, source);
            if (core::is_encrypted_file(source)) {
                throw SourceChangedError();
            }
            stamp = input->stamp();
            const std::int64_t stale = job.state.job_id;
            remove_own_temp(job.state);
            job = start_new_job(session, source, password, job.restart_request, stamp);
            store::delete_job(stale);
        }
        input.reset();

        const fs::path temp = job.state.temp_path;
        // Open before the rename: afterwards the plaintext has no name left.
        const FdCloser old_source(detail::open_source_for_wipe(source));
        fs::rename(temp, source, ec);
        if (ec) {
            throw core::Error("Cannot replace " + source.filename().string() + ": " + ec.message());
        }
        detail::sync_directory(source.parent_path());
        if (old_source.fd() >= 0) {
            detail::wipe_replaced_source(old_source.fd(), stamp.size);
        }
        protect_encrypted_path(source);
        store::complete_job(job.state.job_id);
        store::delete_job(job.state.job_id);
        // A resumed job's payload holds no private field; its watermark is
        // the one sealed in its header, which the restart request carries.
        const std::string& watermark = job.state.metadata.watermark.empty() ? job.restart_request.watermark
                                                                            : job.state.metadata.watermark;
        store::upsert_watermark(source.string(), watermark, session.username);
        store::log_audit(session.username,
                         "encrypt",
                         source.string(),
                         "success",
                         "algorithm=" + request.algorithm + "; watermark=" + watermark);
        return true;
    } catch (const std::exception& e) {
        record_failure(job.state.job_id, job.state.processed_bytes, session, source, e.what());
        throw;
    }
}

void enforce_file_policy(const fs::path& path)
{
    const std::vector<std::string> allowed = store::get_policy_allowed_extensions();
    if (!allowed.empty()) {
        const std::string name = path.filename().string();
        const auto dot = name.rfind('.');
        const std::string extension = dot == std::string::npos ? "" : core::to_lower_ascii(name.substr(dot));
        if (std::find(allowed.begin(), allowed.end(), extension) == allowed.end()) {
            throw core::Error(std::string(EXTENSION_NOT_ALLOWED_MESSAGE));
        }
    }
    const std::int64_t max_mb = store::get_policy_max_file_size_mb();
    if (max_mb > 0) {
        std::error_code ec;
        const std::uint64_t size = fs::file_size(path, ec);
        // A maximum too large to count in bytes limits nothing; it must not
        // wrap around to a tiny one.
        const auto limit_mb = static_cast<std::uint64_t>(max_mb);
        const bool countable = limit_mb <= std::numeric_limits<std::uint64_t>::max() / MIB;
        if (!ec && countable && size > limit_mb * MIB) {
            throw core::Error(std::string(FILE_TOO_LARGE_MESSAGE));
        }
    }
}

std::uint64_t get_configured_chunk_size()
{
    if (const std::uint64_t chunk = detail::chunk_size_for_testing()) {
        return chunk;
    }
    std::string text = store::get_config("performance_chunk_size_mb", "");
    if (core::trim(text).empty()) {
        text = core::env_text("SECURE_CHUNK_MB").value_or(std::to_string(DEFAULT_CHUNK_MB));
    }
    const std::string_view trimmed = core::trim(text);
    std::int64_t mb = DEFAULT_CHUNK_MB;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), mb);
    if (ec != std::errc() || end != trimmed.data() + trimmed.size() || trimmed.empty()) {
        mb = DEFAULT_CHUNK_MB;
    }
    mb = std::clamp<std::int64_t>(mb, 1, 64);
    try {
        return recommended_chunk_bytes(0, static_cast<std::uint64_t>(mb));
    } catch (const std::exception&) {
        return static_cast<std::uint64_t>(mb) * MIB;
    }
}

} // namespace engine
