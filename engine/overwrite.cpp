#include "engine/overwrite.h"

#include "core/cipher_suite.h"
#include "core/encoding.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/random.h"
#include "engine/cipher_policy.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/file_protection.h"
#include "engine/messages.h"
#include "engine/overwrite_run.h"
#include "store/config.h"
#include "store/db.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace engine {
namespace fs = std::filesystem;

namespace {

// Each step holds this much of the file in memory twice (one step is written
// while the next is sealed), and the journal holds two steps.
constexpr std::uint64_t DEFAULT_STEP_BYTES = 16ull << 20;
constexpr std::uint64_t MAX_STEP_CHUNKS = 1u << 16;
constexpr std::string_view JOURNAL_SUFFIX = ".journal";
constexpr std::string_view WRITE_MODE_OVERWRITE = "overwrite";
// Where a job is: moving step by step, finishing the file at its end
// (trailer, size, attributes), or done with the file and only its row and
// journal left to go. A finished file is never touched again.
constexpr std::string_view PHASE_STEPS = "steps";
constexpr std::string_view PHASE_FINISHING = "finishing";
constexpr std::string_view PHASE_FINISHED = "finished";

std::atomic<std::uint64_t> g_test_chunk_size{0};
std::atomic<std::uint64_t> g_test_step_bytes{0};

std::uint64_t step_chunks_for(std::uint64_t chunk_size)
{
    const std::uint64_t step = g_test_step_bytes.load() ? g_test_step_bytes.load() : DEFAULT_STEP_BYTES;
    return std::clamp<std::uint64_t>(step / chunk_size, 1, MAX_STEP_CHUNKS);
}

std::uint64_t count_of(const core::Json& payload, std::string_view key)
{
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_number_unsigned()) {
        throw core::Error("The in-place job record lacks \"" + std::string(key) + "\"");
    }
    return it->get<std::uint64_t>();
}

std::string text_of(const core::Json& payload, std::string_view key)
{
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) {
        throw core::Error("The in-place job record lacks \"" + std::string(key) + "\"");
    }
    return it->get<std::string>();
}

bool payload_is_overwrite(std::string_view metadata_json) noexcept
{
    try {
        const core::Json payload = core::parse_json(metadata_json);
        const auto it = payload.find("write_mode");
        return payload.is_object() && it != payload.end() && it->is_string() &&
               it->get<std::string>() == WRITE_MODE_OVERWRITE;
    } catch (...) {
        return false;
    }
}

std::string resolved_text(const fs::path& path)
{
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return (ec ? fs::absolute(path) : resolved).string();
}

std::string_view paused_message(const detail::OverwriteState& st)
{
    return st.encrypting ? ENCRYPTION_PAUSED_MESSAGE : DECRYPTION_PAUSED_MESSAGE;
}

std::string_view cancelled_message(const detail::OverwriteState& st)
{
    return st.encrypting ? ENCRYPTION_CANCELLED_MESSAGE : DECRYPTION_CANCELLED_MESSAGE;
}

/// The job's file, open for the run: the very file the job began on.
std::unique_ptr<detail::OverwriteFile> open_target(const detail::OverwriteState& st)
{
    detail::StreamFile file(st.file, detail::StreamFile::Mode::Update);
    if (!file.stamp().same_identity(st.start)) {
        throw core::Error(st.file.filename().string() +
                          " was replaced by another file since its in-place job began; it is left alone");
    }
    return detail::open_overwrite_file(std::move(file), detail::OverwriteRole::Target);
}

/// The run lock on the job's file, held by an open descriptor for the run.
detail::StreamFile lock_target(const detail::OverwriteState& st)
{
    detail::StreamFile file(st.file, detail::StreamFile::Mode::Read);
    detail::lock_for_run(file.fd(), st.file);
    return file;
}

/// The job's data key from the password; the header's signature must agree.
core::Key32 open_job_key(const detail::OverwriteState& st, std::string_view password, bool& header_verified)
{
    const core::EncryptionMetadata& m = st.metadata;
    ContainerKeys keys = open_job_keys(m, password);
    header_verified = false;
    if (!m.header_signature.empty()) {
        if (!core::verify_header_signature(core::view(keys.file_key), m)) {
            throw core::Error(std::string(INTEGRITY_CHECK_FAILED_MESSAGE));
        }
        header_verified = true;
    }
    return std::move(keys.data_key);
}

void set_mtime(int fd, std::int64_t ns)
{
    const std::int64_t seconds = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(seconds), static_cast<long>(ns - seconds * 1000000000)}};
    (void)::futimens(fd, times);
}

/// Gives the file its final shape at the end reached: trailer and size, and
/// the permission bits and time it should have. Safe to repeat.
void finish_file(const detail::OverwriteState& st, const core::Key32& key, detail::OverwriteFile& file)
{
    const detail::OverwritePlan& plan = st.plan;
    if (st.toward_container) {
        if (st.encrypting) {
            if (plan.trailer > 0) {
                file.pwrite(core::random_bytes(static_cast<std::size_t>(plan.trailer)), plan.frames_end());
            }
            file.truncate(plan.container_size());
            // As a container written beside the source would be.
            (void)::fchmod(file.fd(), 0600);
        } else {
            // The container as it was, its trailer never touched.
            set_mtime(file.fd(), st.original_mtime_ns);
        }
    } else {
        file.truncate(plan.plain_size);
        if (st.encrypting) {
            set_mtime(file.fd(), st.original_mtime_ns);
        } else {
            const core::EncryptionMetadata opened = core::open_private_metadata(st.metadata, core::view(key));
            mode_t mode = 0600;
            if (opened.file_mode) {
                mode = static_cast<mode_t>(*opened.file_mode & 0777);
            } else if (st.attributes_fallback) {
                mode = static_cast<mode_t>(st.start.mode & 0777);
            }
            if (::fchmod(file.fd(), mode) != 0) {
                throw core::Error(std::string("Cannot set the permissions of the output: ") +
                                  std::strerror(errno));
            }
            if (opened.modified_ns) {
                set_mtime(file.fd(), *opened.modified_ns);
            } else if (st.attributes_fallback) {
                set_mtime(file.fd(), st.original_mtime_ns);
            }
        }
    }
    file.sync();
}

void save_row(store::JobChannel& channel, const detail::OverwriteState& st, std::string_view status)
{
    channel.update(static_cast<std::int64_t>(st.done_bytes()), status, detail::encode_overwrite_payload(st));
}

std::string current_status(store::JobChannel& channel)
{
    const auto status = channel.status();
    return status ? core::to_lower_ascii(*status) : std::string(store::JOB_RUNNING);
}

/// Closes the job once its file is finished at `end`: row, journal, audit.
void close_job(const detail::OverwriteState& st, const core::Key32& key, std::string_view username)
{
    const std::string path = st.file.string();
    std::error_code ec;
    if (st.encrypting && st.toward_container) {
        protect_encrypted_path(st.file);
        store::complete_job(st.job_id);
        store::delete_job(st.job_id);
        fs::remove(st.journal, ec);
        std::string watermark;
        try {
            watermark = core::open_private_metadata(st.metadata, core::view(key)).watermark;
        } catch (const core::Error&) {
        }
        store::upsert_watermark(path, watermark, username);
        store::log_audit(username,
                         "encrypt",
                         path,
                         "success",
                         "algorithm=" + st.metadata.algorithm + "; watermark=" + watermark);
        return;
    }
    store::delete_job(st.job_id);
    fs::remove(st.journal, ec);
    if (!st.encrypting && !st.toward_container) {
        std::string watermark;
        try {
            watermark = core::open_private_metadata(st.metadata, core::view(key)).watermark;
        } catch (const core::Error&) {
        }
        store::log_audit(username, "decrypt", path, "success", "watermark=" + watermark);
        return;
    }
    if (!st.encrypting) {
        protect_encrypted_path(st.file);
    }
    store::log_audit(username,
                     st.encrypting ? "encrypt" : "decrypt",
                     path,
                     "cancelled",
                     st.encrypting ? "walked back to the plaintext" : "walked back to the container");
}

/// Leaves a job that stopped on a failure as paused (unless the operator's
/// pause or cancel is recorded) and audits the failure.
void record_stop(const detail::OverwriteState& st,
                 std::string_view username,
                 std::string_view message) noexcept
{
    try {
        if (const auto job = store::get_job(st.job_id)) {
            const std::string status = core::to_lower_ascii(job->status);
            if (status != store::JOB_PAUSED && status != store::JOB_CANCELLED) {
                store::set_job_status(st.job_id, store::JOB_PAUSED);
            }
        }
    } catch (...) {
    }
    try {
        store::log_audit(
            username, st.encrypting ? "encrypt" : "decrypt", st.file.string(), "failed", message);
    } catch (...) {
    }
}

/**
 * Runs a job whose file is open and locked to the end its row points at, and
 * closes it there. `journal` is the new job's journal, or empty to open (or,
 * for a job stopped before it had one, create) the recorded one and finish
 * its last step first.
 */
detail::OverwriteEnd run_job(detail::OverwriteState& st,
                             const core::Key32& key,
                             detail::OverwriteFile& file,
                             std::optional<detail::OverwriteJournal> journal,
                             std::string_view username,
                             detail::OverwriteIntent intent,
                             bool header_verified)
{
    store::JobChannel channel(st.job_id);
    if (journal) {
        // A new job: whatever its row says now, the owner said since it was
        // created (a pause or cancel clicked at once), before any step.
        intent = detail::OverwriteIntent::AsRecorded;
    }
    if (st.phase == PHASE_STEPS) {
        const bool fresh = journal.has_value();
        std::error_code ec;
        // Stopped before its journal was made, or while it was being made: no step can have
        // reached the file, so there is nothing to redo.
        bool nothing_to_redo = false;
        if (!journal) {
            if (st.seq == 0 && !detail::OverwriteJournal::made(st.journal)) {
                nothing_to_redo = true;
                fs::remove(st.journal, ec);
                journal = detail::OverwriteJournal::create(
                    st.journal,
                    st.job_id,
                    st.plan.prefix_size + st.step_chunks * (4 + st.plan.chunk_size + st.plan.overhead));
            } else {
                journal = detail::OverwriteJournal::open(st.journal, st.job_id);
            }
        }
        detail::OverwriteRun run(st, key, file, *journal, channel);
        if (!fresh) {
            if (!nothing_to_redo) {
                run.recover();
            }
            // No step reached the file: it is the job's only while it is as
            // the job found it.
            if (st.seq == 0 && !detail::stamp_of(st.file).same_file_unchanged(st.start)) {
                store::delete_job(st.job_id);
                fs::remove(st.journal, ec);
                throw detail::StaleJobError(st.file.filename().string() +
                                            " changed since its in-place job began; that job is dropped");
            }
        }
        // Which way before any step: the owner's new request, or the word
        // the row holds (a paused job stops with its half step done; a
        // cancelled one goes back).
        std::string status = current_status(channel);
        const bool back = intent == detail::OverwriteIntent::WalkBack ||
                          (intent == detail::OverwriteIntent::AsRecorded &&
                           (status == store::JOB_CANCELLED || st.walking_back()));
        if (back != st.walking_back()) {
            st.toward_container = !st.toward_container;
        }
        if (intent != detail::OverwriteIntent::AsRecorded) {
            status = back ? store::JOB_CANCELLED : store::JOB_RUNNING;
        } else if (status == store::JOB_PAUSED) {
            save_row(channel, st, store::JOB_PAUSED);
            throw core::Error(std::string(paused_message(st)));
        }
        save_row(channel, st, status);
        detail::OverwriteRun::Stop stop = detail::OverwriteRun::Stop::Reached;
        try {
            stop = run.run();
        } catch (const detail::FrameOpenError&) {
            // Frames this job wrote itself that no longer open are damage on
            // the disk: the job stays, and can still seal its file to the end.
            if (st.encrypting || st.walking_back()) {
                throw;
            }
            // A damaged container: put it back exactly as it was, then say so.
            st.toward_container = true;
            save_row(channel, st, store::JOB_CANCELLED);
            if (run.run() == detail::OverwriteRun::Stop::Paused) {
                throw core::Error(std::string(paused_message(st)));
            }
            st.phase = PHASE_FINISHING;
            save_row(channel, st, store::JOB_CANCELLED);
            finish_file(st, key, file);
            store::delete_job(st.job_id);
            fs::remove(st.journal, ec);
            detail::report_frame_failure(st.file, header_verified);
        }
        if (stop == detail::OverwriteRun::Stop::Paused) {
            throw core::Error(std::string(paused_message(st)));
        }
        st.phase = PHASE_FINISHING;
        save_row(channel, st, current_status(channel));
    }
    if (st.phase == PHASE_FINISHING) {
        finish_file(st, key, file);
        st.phase = PHASE_FINISHED;
        save_row(channel, st, current_status(channel));
    }
    close_job(st, key, username);
    if (st.walking_back() && intent != detail::OverwriteIntent::WalkBack) {
        throw core::Error(std::string(cancelled_message(st)));
    }
    return st.toward_container ? detail::OverwriteEnd::Container : detail::OverwriteEnd::Plain;
}

/// Runs `work`, leaving the job paused and audited when it fails other than
/// by the operator's word or a wrong password.
template <typename Work>
detail::OverwriteEnd guarded(const detail::OverwriteState& st, std::string_view username, Work&& work)
{
    try {
        return work();
    } catch (const core::AuthenticationError&) {
        throw;
    } catch (const std::exception& e) {
        const std::string_view message = e.what();
        if (message != paused_message(st) && message != cancelled_message(st)) {
            record_stop(st, username, message);
        }
        throw;
    }
}

/**
 * The layout of a container if it is the one this program writes (every
 * frame but the last holds a whole chunk, the frames end where the trailer
 * begins), which is the only one overwritten in place; nullopt otherwise.
 */
std::optional<detail::OverwritePlan> canonical_plan(const detail::StreamFile& in,
                                                    const core::ParsedFile& parsed)
{
    const core::EncryptionMetadata& m = parsed.metadata;
    if (m.chunk_size == 0 || m.chunk_size > core::MAX_CHUNK_BYTES || core::header_problem(m)) {
        return std::nullopt;
    }
    detail::OverwritePlan plan;
    plan.chunk_size = m.chunk_size;
    plan.prefix_size = parsed.header_size;
    plan.overhead = core::cipher_overhead(m.algorithm);
    plan.trailer = m.decoy_trailer_len;
    const std::uint64_t size = in.stamp().size;
    if (size < plan.prefix_size + plan.trailer) {
        return std::nullopt;
    }
    const std::uint64_t stream_end = size - plan.trailer;
    std::uint64_t at = plan.prefix_size;
    std::uint64_t plain = 0;
    bool last = false;
    while (at < stream_end) {
        std::array<std::uint8_t, 4> field{};
        if (last || in.pread_up_to(field, at) != field.size()) {
            return std::nullopt;
        }
        const std::uint64_t length = core::get_u32_be(field.data());
        if (length <= plan.overhead || length > plan.chunk_size + plan.overhead ||
            length > stream_end - at - 4) {
            return std::nullopt;
        }
        last = length < plan.chunk_size + plan.overhead;
        plain += length - plan.overhead;
        at += 4 + length;
    }
    plan.plain_size = plain;
    if (plain == 0 || plan.frames_end() != stream_end) {
        return std::nullopt;
    }
    return plan;
}

} // namespace

bool wants_overwrite(WriteMode mode)
{
    if (mode != WriteMode::Setting) {
        return mode == WriteMode::Overwrite;
    }
    return core::trim(store::get_config(OVERWRITE_IN_PLACE_KEY, "1")) != "0";
}

bool is_overwrite_job(const store::Job& job) noexcept
{
    return payload_is_overwrite(job.metadata_json);
}

namespace detail {

fs::path journal_folder()
{
    const fs::path folder = store::get_app_dir() / "journals";
    harden_temp_directory(folder);
    return folder;
}

std::string encode_overwrite_payload(const OverwriteState& st)
{
    core::Json j = core::parse_json(encode_job_payload(st.metadata, st.start, std::nullopt));
    j["write_mode"] = WRITE_MODE_OVERWRITE;
    j["prefix"] = core::b64e(st.prefix);
    j["plain_size"] = st.plan.plain_size;
    j["step_chunks"] = st.step_chunks;
    j["journal"] = st.journal.filename().string();
    j["source_mode"] = st.start.mode;
    j["original_mtime_ns"] = st.original_mtime_ns;
    j["attributes_fallback"] = st.attributes_fallback;
    j["target"] = st.toward_container ? "container" : "plain";
    j["state"] = st.state;
    j["seq"] = st.seq;
    j["digest"] = st.digest;
    j["phase"] = st.phase;
    return core::dump_json(j, core::JSON_SPACED);
}

OverwriteState load_overwrite_state(const store::Job& job)
{
    if (!payload_is_overwrite(job.metadata_json)) {
        throw core::Error("Job " + std::to_string(job.id) + " is not an in-place job");
    }
    const core::Json p = core::parse_json(job.metadata_json);
    const EncryptJobState base = load_encrypt_job(job);
    OverwriteState st;
    st.job_id = job.id;
    if (job.job_type != store::JOB_TYPE_ENCRYPT && job.job_type != store::JOB_TYPE_DECRYPT) {
        throw core::Error("Job " + std::to_string(job.id) + " has an unknown type");
    }
    st.encrypting = job.job_type == store::JOB_TYPE_ENCRYPT;
    st.prefix = core::b64d(text_of(p, "prefix"));
    if (st.prefix.size() < 8 ||
        std::string_view(reinterpret_cast<const char*>(st.prefix.data()), 4) != core::MAGIC_SCV1 ||
        core::get_u32_be(st.prefix.data() + 4) != st.prefix.size() - 8) {
        throw core::Error("The in-place job record's header is damaged");
    }
    st.metadata = core::parse_header_bytes({st.prefix.data() + 8, st.prefix.size() - 8});
    if (const auto problem = core::header_problem(st.metadata)) {
        throw core::Error("The in-place job record's header is damaged: " + *problem);
    }
    st.plan.plain_size = count_of(p, "plain_size");
    st.plan.chunk_size = st.metadata.chunk_size;
    st.plan.prefix_size = st.prefix.size();
    st.plan.overhead = core::cipher_overhead(st.metadata.algorithm);
    st.plan.trailer = st.metadata.decoy_trailer_len;
    st.step_chunks = count_of(p, "step_chunks");
    if (st.plan.plain_size == 0 || st.step_chunks == 0 || st.step_chunks > MAX_STEP_CHUNKS) {
        throw core::Error("The in-place job record's sizes are out of range");
    }
    // The record names a journal in the journal folder, nothing else.
    const std::string journal = text_of(p, "journal");
    if (journal.empty() || journal.find('/') != std::string::npos ||
        journal.find('\\') != std::string::npos || !journal.ends_with(JOURNAL_SUFFIX) ||
        journal.front() == '.') {
        throw core::Error("The in-place job record names no journal of its own");
    }
    st.journal = journal_folder() / journal;
    st.file = job.source_path;
    if (!base.source_stamp || !base.source_identified) {
        throw core::Error("The in-place job record does not identify its file");
    }
    st.start = *base.source_stamp;
    st.start.mode = static_cast<std::uint32_t>(count_of(p, "source_mode"));
    const auto original = p.find("original_mtime_ns");
    if (original == p.end() || !original->is_number_integer()) {
        throw core::Error("The in-place job record lacks \"original_mtime_ns\"");
    }
    st.original_mtime_ns = original->get<std::int64_t>();
    const auto fallback = p.find("attributes_fallback");
    st.attributes_fallback = fallback != p.end() && fallback->is_boolean() && fallback->get<bool>();
    const std::string target = text_of(p, "target");
    if (target != "container" && target != "plain") {
        throw core::Error("The in-place job record's target is unknown");
    }
    st.toward_container = target == "container";
    st.state = count_of(p, "state");
    st.seq = count_of(p, "seq");
    st.digest = text_of(p, "digest");
    st.phase = text_of(p, "phase");
    if (st.state > st.plan.chunks() ||
        (st.phase != PHASE_STEPS && st.phase != PHASE_FINISHING && st.phase != PHASE_FINISHED)) {
        throw core::Error("The in-place job record's state is out of range");
    }
    return st;
}

std::optional<store::Job> overwrite_job_for(const fs::path& path, std::string_view username)
{
    const std::string wanted = resolved_text(path);
    for (store::Job& job : store::list_incomplete_jobs(username)) {
        if (job.source_path == wanted && is_overwrite_job(job)) {
            return std::move(job);
        }
    }
    return std::nullopt;
}

std::string encrypt_overwriting(const fs::path& source,
                                const FileStamp& stamp,
                                std::string_view password,
                                const store::UserSession& session,
                                const NewJobRequest& request)
{
    StreamFile target(source, StreamFile::Mode::Update);
    if (!target.stamp().same_file_unchanged(stamp)) {
        throw core::Error(std::string(SOURCE_CHANGED_MESSAGE));
    }
    NewContainerHeader header =
        new_container_header(session, source.filename().string(), password, request, stamp);
    OverwriteState st;
    st.encrypting = true;
    st.metadata = std::move(header.metadata);
    st.prefix = core::build_container_prefix(st.metadata);
    st.plan.plain_size = stamp.size;
    st.plan.chunk_size = st.metadata.chunk_size;
    st.plan.prefix_size = st.prefix.size();
    st.plan.overhead = core::cipher_overhead(st.metadata.algorithm);
    st.plan.trailer = st.metadata.decoy_trailer_len;
    st.step_chunks = step_chunks_for(st.plan.chunk_size);
    st.file = source;
    st.journal = journal_folder() / (core::to_hex(core::random_bytes(12)) + std::string(JOURNAL_SUFFIX));
    st.state = st.plan.chunks();
    st.toward_container = true;

    // The container is longer than the plaintext; its blocks are taken now,
    // so that a full disk stops the run before it changes a byte.
    const std::uint64_t growth = st.plan.container_size() - stamp.size;
    int result = 0;
    do {
        result = ::fallocate(
            target.fd(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(stamp.size), static_cast<off_t>(growth));
    } while (result != 0 && errno == EINTR);
    const std::string what = "to encrypt " + source.filename().string() + " in place";
    if (result != 0 && errno == ENOSPC) {
        throw_no_space(source.parent_path(), growth, what);
    }
    if (result != 0) {
        require_free_space(source.parent_path(), growth, what);
    }
    st.start = target.stamp();
    st.start.mode = stamp.mode;
    st.original_mtime_ns = stamp.mtime_ns;

    const std::uint64_t capacity =
        st.plan.prefix_size + st.step_chunks * (4 + st.plan.chunk_size + st.plan.overhead);
    st.job_id = store::create_job(session.username,
                                  store::JOB_TYPE_ENCRYPT,
                                  source.string(),
                                  st.journal.string(),
                                  source.string(),
                                  encode_overwrite_payload(st),
                                  static_cast<std::int64_t>(stamp.size));
    std::optional<OverwriteJournal> journal;
    try {
        // The row must outlive a power cut from here on: it is what finds the
        // journal, and the first step changes the file.
        store::sync_job_records();
        journal = OverwriteJournal::create(st.journal, st.job_id, capacity);
    } catch (...) {
        store::delete_job(st.job_id);
        throw;
    }
    std::unique_ptr<OverwriteFile> file = open_overwrite_file(std::move(target), OverwriteRole::Target);
    guarded(st, session.username, [&] {
        return run_job(
            st, header.data_key, *file, std::move(journal), session.username, OverwriteIntent::Finish, true);
    });
    return st.metadata.watermark;
}

core::EncryptionMetadata decrypt_overwriting(const fs::path& container,
                                             std::string_view password,
                                             std::string_view username,
                                             const DecryptOptions& options,
                                             bool attributes_fallback,
                                             bool& done)
{
    done = false;
    StreamFile in(container, StreamFile::Mode::Read);
    lock_for_run(in.fd(), container);
    if (core::get_encrypted_file_magic(container) != core::MAGIC_SCV1 ||
        overwrite_refusal_of_open(in.fd(), container)) {
        return {};
    }
    const core::ParsedFile parsed = core::parse_new_format(container);
    const std::optional<OverwritePlan> plan = canonical_plan(in, parsed);
    if (!plan) {
        return {};
    }
    const OpenedContainer opened = open_container(container, password, options);
    if (!core::plaintext_size_matches(opened.metadata, plan->plain_size)) {
        throw core::Error(std::string(CORRUPTED_CHUNK_MESSAGE));
    }
    OverwriteState st;
    st.encrypting = false;
    st.prefix.resize(static_cast<std::size_t>(parsed.header_size));
    if (in.pread_up_to(st.prefix, 0) != st.prefix.size()) {
        throw core::Error(std::string(core::HEADER_TRUNCATED_MESSAGE));
    }
    st.metadata = parsed.metadata;
    st.plan = *plan;
    st.step_chunks = step_chunks_for(st.plan.chunk_size);
    st.file = fs::path(resolved_text(container));
    st.journal = journal_folder() / (core::to_hex(core::random_bytes(12)) + std::string(JOURNAL_SUFFIX));
    st.state = 0;
    st.toward_container = false;
    st.attributes_fallback = attributes_fallback;
    // The container's own mode and time, before unprotecting changes them:
    // a walk back gives its time back, a container that recorded no
    // attributes may give them to the plaintext.
    const FileStamp before = in.stamp();
    unprotect_encrypted_path(container);
    StreamFile target(container, StreamFile::Mode::Update);
    if (!target.stamp().same_identity(before)) {
        throw core::Error(container.filename().string() +
                          " was replaced while it was opened; it is left alone");
    }
    // Unprotecting changed the file's status time: a stopped job tells its
    // own file from a changed one by the stamp taken after it.
    st.start = target.stamp();
    st.start.mode = before.mode;
    st.original_mtime_ns = before.mtime_ns;
    st.job_id = store::create_job(username,
                                  store::JOB_TYPE_DECRYPT,
                                  st.file.string(),
                                  st.journal.string(),
                                  st.file.string(),
                                  encode_overwrite_payload(st),
                                  static_cast<std::int64_t>(st.plan.plain_size));
    std::optional<OverwriteJournal> journal;
    try {
        // The row must outlive a power cut from here on: it is what finds the
        // journal, and the first step changes the file.
        store::sync_job_records();
        journal = OverwriteJournal::create(st.journal,
                                           st.job_id,
                                           st.plan.prefix_size +
                                               st.step_chunks * (4 + st.plan.chunk_size + st.plan.overhead));
    } catch (...) {
        store::delete_job(st.job_id);
        throw;
    }
    std::unique_ptr<OverwriteFile> file = open_overwrite_file(std::move(target), OverwriteRole::Target);
    guarded(st, username, [&] {
        return run_job(st,
                       opened.data_key,
                       *file,
                       std::move(journal),
                       username,
                       OverwriteIntent::Finish,
                       opened.header_verified);
    });
    done = true;
    return opened.metadata;
}

OverwriteEnd continue_overwrite_job(const store::Job& job,
                                    std::string_view password,
                                    const store::UserSession& session,
                                    OverwriteIntent intent)
{
    OverwriteState st = load_overwrite_state(job);
    const StreamFile lock = lock_target(st);
    std::unique_ptr<OverwriteFile> file = open_target(st);
    bool header_verified = false;
    const core::Key32 key = open_job_key(st, password, header_verified);
    return guarded(st, session.username, [&] {
        return run_job(st, key, *file, std::nullopt, session.username, intent, header_verified);
    });
}

void set_overwrite_sizes_for_testing(std::uint64_t chunk_size, std::uint64_t step_bytes)
{
    g_test_chunk_size = chunk_size;
    g_test_step_bytes = step_bytes;
}

std::uint64_t chunk_size_for_testing() noexcept
{
    return g_test_chunk_size.load();
}

void sweep_orphaned_journals() noexcept
{
    try {
        const fs::path folder = store::get_app_dir() / "journals";
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            return;
        }
        std::vector<std::string> named;
        for (const store::Job& job : store::list_incomplete_jobs()) {
            named.push_back(fs::path(job.temp_path).filename().string());
        }
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.ends_with(JOURNAL_SUFFIX) &&
                std::find(named.begin(), named.end(), name) == named.end()) {
                std::error_code remove_ec;
                fs::remove(it->path(), remove_ec);
            }
        }
    } catch (...) {
    }
}

} // namespace detail

CancelOutcome cancel_job(std::int64_t job_id, std::string_view password, const store::UserSession& session)
{
    const std::optional<store::Job> job = store::get_job(job_id);
    if (!job || job->status == store::JOB_COMPLETED) {
        throw core::Error("No unfinished job " + std::to_string(job_id));
    }
    if (!is_overwrite_job(*job)) {
        // The source was never touched: only the working file and the row go.
        store::set_job_status(job_id, store::JOB_CANCELLED);
        if (fs::path(job->temp_path) == partial_path_for(job->source_path)) {
            try {
                remove_own_temp(load_encrypt_job(*job));
            } catch (const core::Error&) {
                // A record that cannot be read names no file that could be checked.
            }
        }
        store::delete_job(job_id);
        return CancelOutcome::Undone;
    }
    try {
        (void)detail::continue_overwrite_job(*job, password, session, detail::OverwriteIntent::WalkBack);
    } catch (const detail::FileBusyError&) {
        store::set_job_status(job_id, store::JOB_CANCELLED);
        return CancelOutcome::Requested;
    }
    return CancelOutcome::Undone;
}

} // namespace engine
