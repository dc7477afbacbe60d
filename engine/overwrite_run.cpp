#include "engine/overwrite_run.h"

#include "core/cipher_suite.h"
#include "core/encoding.h"
#include "core/environment.h"
#include "core/errors.h"
#include "engine/chunk_pipeline.h"
#include "engine/progress.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace engine::detail {

namespace {

// A chunk sealed in software goes through the cipher in parts of this size,
// read straight into its place in the step's buffer, so each part is still
// in the core's cache when it is sealed.
constexpr std::size_t PART_BYTES = 256 * 1024;

struct Step
{
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

/// A step's chunks are handled twice: staged (read, sealed or checked, and
/// put in the journal), then, once the journal record is flushed, applied
/// to the file.
enum class Phase {
    Stage,
    Apply,
};

/// What one sequence number of the pipeline works on.
struct Task
{
    std::uint64_t chunk = 0;
    Step step;
    int parity = 0;
    /// The journal record the step becomes.
    std::uint64_t seq = 0;
    Phase phase = Phase::Stage;
};

struct Worker
{
    std::optional<core::ChunkCipher> cipher;
    core::SecureBytes plain;
};

/// Bytes of the largest step's container region: the prefix and a step's frames. A step
/// never holds more than the file, so a small file gets a small buffer: the buffer is
/// locked and wiped, and a step's worth of it for every note of a folder would cost more
/// than the notes.
std::uint64_t region_capacity(const OverwritePlan& plan, std::uint64_t step_chunks)
{
    const std::uint64_t chunks = std::min(step_chunks, plan.chunks());
    const std::uint64_t plain = std::min(step_chunks * plan.chunk_size, plan.plain_size);
    return plan.prefix_size + chunks * (4 + plan.overhead) + plain;
}

/// Where frame `chunk` lies within its step's region.
std::uint64_t frame_at(const OverwritePlan& plan, Step step, std::uint64_t chunk)
{
    return plan.frame_offset(chunk) - plan.region(step.first, step.end).offset;
}

/// The tags of a step's sealed frames, in order, as the record's digest takes them.
std::vector<std::uint8_t> tags_of(const std::uint8_t* region, const OverwritePlan& plan, Step step)
{
    std::vector<std::uint8_t> tags;
    for (std::uint64_t j = step.first; j < step.end; ++j) {
        const std::uint8_t* end = region + frame_at(plan, step, j + 1);
        tags.insert(tags.end(), end - plan.overhead, end);
    }
    return tags;
}

/**
 * Runs the chunks of a step's two phases, and of the next step's staging,
 * on helper threads (or on the caller's thread when there are none). The
 * sequence numbers go stage(i), apply(i), stage(i+1), apply(i+1), ...: at
 * most one apply and one stage are in flight, two steps' worth of chunks.
 */
class StepPipeline
{
public:
    StepPipeline(std::uint64_t step_chunks,
                 PipelineShape shape,
                 std::function<void(std::size_t, const Task&)> work)
        : m_tasks(2 * step_chunks)
    {
        shape.slots = m_tasks.size();
        m_pipeline = std::make_unique<ChunkPipeline>(
            shape, [this, work = std::move(work)](std::size_t worker, ChunkSlot& slot) {
                work(worker, m_tasks[slot.index % m_tasks.size()]);
            });
    }

    /// Hands out every chunk of the step for one phase; returns its first sequence number.
    std::uint64_t submit(Step step, int parity, std::uint64_t seq, Phase phase)
    {
        const std::uint64_t first_seq = m_next;
        for (std::uint64_t j = step.first; j < step.end; ++j) {
            m_tasks[m_next % m_tasks.size()] = Task{j, step, parity, seq, phase};
            ChunkSlot& slot = m_pipeline->slot(m_next);
            slot.index = m_next++;
            m_pipeline->submit(slot);
        }
        return first_seq;
    }

    /// Waits for every chunk of a submitted phase; throws the first failure.
    void wait(std::uint64_t first_seq, Step step)
    {
        std::exception_ptr error;
        for (std::uint64_t seq = first_seq; seq < first_seq + (step.end - step.first); ++seq) {
            ChunkSlot& slot = m_pipeline->wait(seq);
            if (slot.error && !error) {
                error = slot.error;
            }
        }
        if (error) {
            std::rethrow_exception(error);
        }
    }

private:
    std::vector<Task> m_tasks;
    std::unique_ptr<ChunkPipeline> m_pipeline;
    std::uint64_t m_next = 0;
};

} // namespace

OverwriteRun::OverwriteRun(OverwriteState& state,
                           const core::Key32& data_key,
                           OverwriteFile& file,
                           OverwriteJournal& journal,
                           store::JobChannel& channel)
    : m_state(state)
    , m_key(data_key)
    , m_file(file)
    , m_journal(journal)
    , m_channel(channel)
{}

void OverwriteRun::recover()
{
    const OverwritePlan& plan = m_state.plan;
    const core::EncryptionMetadata& m = m_state.metadata;
    core::ChunkCipher cipher(m.algorithm, core::view(m_key));
    std::optional<StoredRecord> best;
    core::SecureBytes best_plain;
    for (StoredRecord& stored : m_journal.read_all()) {
        const JournalRecord& r = stored.record;
        const Step step{r.first, r.end};
        if (r.end > plan.chunks() || stored.region.size() != plan.region(r.first, r.end).length ||
            (best && best->record.seq >= r.seq)) {
            continue;
        }
        if (record_digest(
                m_state.job_id, r, stored.region.size(), tags_of(stored.region.data(), plan, step)) !=
            r.digest) {
            continue;
        }
        if (r.first == 0 &&
            !std::equal(m_state.prefix.begin(), m_state.prefix.end(), stored.region.begin())) {
            continue;
        }
        // The tags are in the digest; the bodies are checked by opening each
        // frame, which a torn write would not survive.
        core::SecureBytes plain(static_cast<std::size_t>(plan.plain(r.first, r.end).length));
        bool whole = true;
        for (std::uint64_t j = r.first; j < r.end && whole; ++j) {
            const std::uint8_t* frame = stored.region.data() + frame_at(plan, step, j);
            const std::uint64_t length = plan.chunk_length(j) + plan.overhead;
            try {
                whole = core::get_u32_be(frame) == length;
                if (whole) {
                    cipher.open_into(core::encode_chunk_nonce(m.chunk_nonce, j),
                                     {frame + 4, static_cast<std::size_t>(length)},
                                     plain.data() + (plan.plain_offset(j) - plan.plain_offset(r.first)));
                }
            } catch (const core::AuthenticationError&) {
                whole = false;
            }
        }
        if (whole) {
            best = std::move(stored);
            best_plain = std::move(plain);
        }
    }
    if (!best) {
        if (m_state.seq != 0) {
            throw core::Error("The journal of " + m_state.file.filename().string() +
                              " is missing or damaged; the file is left as it is");
        }
        return;
    }
    const JournalRecord& r = best->record;
    if (r.seq < m_state.seq || (r.seq == m_state.seq && core::to_hex(r.digest) != m_state.digest)) {
        throw core::Error("The journal of " + m_state.file.filename().string() +
                          " is older than its job; the file is left as it is");
    }
    if (r.kind == RecordKind::Seal) {
        m_file.pwrite(best->region, plan.region(r.first, r.end).offset);
        m_state.state = r.first;
    } else {
        m_file.pwrite(best_plain, plan.plain_offset(r.first));
        m_state.state = r.end;
    }
    m_file.sync();
    m_state.seq = r.seq;
    m_state.digest = core::to_hex(r.digest);
}

OverwriteRun::Stop OverwriteRun::run()
{
    while (m_state.state != m_state.target_state()) {
        steps(m_state.toward_container);
        if (m_paused) {
            return Stop::Paused;
        }
    }
    return Stop::Reached;
}

bool OverwriteRun::steps(bool sealing)
{
    const OverwritePlan& plan = m_state.plan;
    const core::EncryptionMetadata& m = m_state.metadata;
    const std::uint64_t n = plan.chunks();
    const std::uint64_t step_chunks = m_state.step_chunks;
    const std::uint64_t capacity = region_capacity(plan, step_chunks);
    // Two steps' container bytes: one is applied while the next is staged.
    // Sealing reads plaintext into them before sealing it in place, and
    // opening leaves plaintext in them, so they are wiped when freed.
    core::SecureBytes regions(static_cast<std::size_t>(2 * capacity));
    const auto region_of = [&](int parity) { return regions.data() + parity * capacity; };
    // Each step's tags as sealed, kept apart: opening writes over them.
    std::vector<std::uint8_t> tags(static_cast<std::size_t>(2 * step_chunks * plan.overhead));
    const auto tags_at = [&](int parity, Step step, std::uint64_t chunk) {
        return tags.data() +
               (static_cast<std::uint64_t>(parity) * step_chunks + (chunk - step.first)) * plan.overhead;
    };

    core::ChunkCipher first_cipher(m.algorithm, core::view(m_key));
    // A native session works on whole chunks, through a buffer of each
    // thread's own; software seals in parts and opens in place.
    const bool whole_chunks = first_cipher.uses_native_session();
    const std::uint64_t remaining = sealing ? m_state.state : n - m_state.state;
    const PipelineShape shape = pipeline_shape(
        remaining, whole_chunks ? plan.chunk_size + plan.overhead : PART_BYTES + plan.overhead);
    std::vector<Worker> workers(shape.workers + 1);
    workers[0].cipher.emplace(std::move(first_cipher));

    const auto read_exactly = [&](std::uint8_t* out, std::size_t length, std::uint64_t offset) {
        if (m_file.pread({out, length}, offset) != length) {
            throw core::Error(m_state.file.filename().string() +
                              " is shorter than its job expects; it is left as it is");
        }
    };
    // Sealing, staged: the chunk's plaintext becomes its frame in the step's
    // buffer, then in the journal.
    const auto stage_seal = [&](Worker& w, const Task& task, std::uint8_t* frame, std::uint64_t at) {
        const std::uint64_t j = task.chunk;
        const auto length = static_cast<std::size_t>(plan.chunk_length(j));
        const core::Bytes nonce = core::encode_chunk_nonce(m.chunk_nonce, j);
        core::put_u32_be(static_cast<std::uint32_t>(length + plan.overhead), frame);
        const std::uint64_t from = plan.plain_offset(j);
        if (w.cipher->uses_native_session()) {
            w.plain.resize(length);
            read_exactly(w.plain.data(), length, from);
            w.cipher->seal_into(nonce, {w.plain.data(), length}, frame + 4);
        } else {
            w.cipher->begin_seal(nonce);
            for (std::size_t done = 0; done < length;) {
                const std::size_t part = std::min(PART_BYTES, length - done);
                read_exactly(frame + 4 + done, part, from + done);
                w.cipher->seal_part({frame + 4 + done, part}, frame + 4 + done);
                done += part;
            }
            w.cipher->finish_seal(frame + 4 + length);
        }
        const std::size_t frame_length = 4 + length + plan.overhead;
        m_journal.write_region(task.seq, {frame, frame_length}, at);
        std::memcpy(tags_at(task.parity, task.step, j), frame + frame_length - plan.overhead, plan.overhead);
    };
    // Opening, staged: the frame is read and journalled as it is, then
    // opened where it lies in the buffer, so that a frame that does not open
    // stops the run before its step changes the file.
    const auto stage_open = [&](Worker& w, const Task& task, std::uint8_t* frame, std::uint64_t at) {
        const std::uint64_t j = task.chunk;
        const std::uint64_t sealed = plan.chunk_length(j) + plan.overhead;
        const auto frame_length = static_cast<std::size_t>(4 + sealed);
        read_exactly(frame, frame_length, plan.frame_offset(j));
        if (core::get_u32_be(frame) != sealed) {
            throw FrameOpenError(j);
        }
        m_journal.write_region(task.seq, {frame, frame_length}, at);
        std::memcpy(tags_at(task.parity, task.step, j), frame + frame_length - plan.overhead, plan.overhead);
        try {
            w.cipher->open_in_place(core::encode_chunk_nonce(m.chunk_nonce, j),
                                    {frame + 4, static_cast<std::size_t>(sealed)});
        } catch (const core::AuthenticationError&) {
            throw FrameOpenError(j);
        }
    };
    // Applied: the frames (or the plaintext opened from them) go to their
    // places in the file.
    auto work = [&](std::size_t worker, const Task& task) {
        Worker& w = workers[worker];
        if (!w.cipher) {
            w.cipher.emplace(m.algorithm, core::view(m_key));
        }
        const std::uint64_t j = task.chunk;
        const std::uint64_t at = frame_at(plan, task.step, j);
        std::uint8_t* frame = region_of(task.parity) + at;
        if (task.phase == Phase::Stage) {
            if (sealing) {
                stage_seal(w, task, frame, at);
            } else {
                stage_open(w, task, frame, at);
            }
        } else if (sealing) {
            m_file.pwrite({frame, static_cast<std::size_t>(4 + plan.chunk_length(j) + plan.overhead)},
                          plan.frame_offset(j));
        } else {
            m_file.pwrite({frame + 4, static_cast<std::size_t>(plan.chunk_length(j))}, plan.plain_offset(j));
        }
    };
    StepPipeline pipeline(step_chunks, shape, work);

    const auto next_step = [&](std::uint64_t state) {
        return sealing ? Step{state > step_chunks ? state - step_chunks : 0, state}
                       : Step{state, std::min(n, state + step_chunks)};
    };
    const auto start = ProgressClock::now();
    Step current = next_step(m_state.state);
    int parity = 0;
    std::uint64_t staged = pipeline.submit(current, parity, m_state.seq + 1, Phase::Stage);
    while (true) {
        pipeline.wait(staged, current);
        const FileRange range = plan.region(current.first, current.end);
        std::uint8_t* region = region_of(parity);
        if (current.first == 0) {
            std::memcpy(region, m_state.prefix.data(), m_state.prefix.size());
            m_journal.write_region(m_state.seq + 1, m_state.prefix, 0);
        }
        JournalRecord record;
        record.seq = m_state.seq + 1;
        record.kind = sealing ? RecordKind::Seal : RecordKind::Open;
        record.first = current.first;
        record.end = current.end;
        const auto tag_bytes = static_cast<std::size_t>((current.end - current.first) * plan.overhead);
        record.digest = record_digest(
            m_state.job_id, record, range.length, {tags_at(parity, current, current.first), tag_bytes});
        m_journal.commit(record, range.length);

        const std::uint64_t applied = pipeline.submit(current, parity, record.seq, Phase::Apply);
        // The next step is staged while this one is applied: it reads only
        // bytes this step does not write (plaintext below this step's frames
        // when sealing, frames above this step's plaintext when opening),
        // and it journals into the other slot.
        const std::uint64_t next_state = sealing ? current.first : current.end;
        std::optional<Step> ahead;
        if (next_state != m_state.target_state()) {
            ahead = next_step(next_state);
            staged = pipeline.submit(*ahead, parity ^ 1, record.seq + 1, Phase::Stage);
        }
        pipeline.wait(applied, current);
        if (sealing && current.first == 0) {
            m_file.pwrite(m_state.prefix, 0);
        }
        m_file.sync();
        m_state.state = next_state;
        m_state.seq = record.seq;
        m_state.digest = core::to_hex(record.digest);
        render_progress(
            m_state.done_bytes(), plan.plain_size, start, sealing ? ACTION_ENCRYPTING : ACTION_DECRYPTING);
        if (!after_step()) {
            return false;
        }
        if (!ahead) {
            return true;
        }
        current = *ahead;
        parity ^= 1;
    }
}

bool OverwriteRun::after_step()
{
    const auto status = m_channel.status();
    const std::string word = status ? core::to_lower_ascii(*status) : std::string(store::JOB_RUNNING);
    if (word == store::JOB_PAUSED) {
        save(store::JOB_PAUSED);
        m_paused = true;
        return false;
    }
    if (word == store::JOB_CANCELLED && !m_state.walking_back()) {
        // Turned round for good: the row now says where the file goes, so
        // that a run stopped on the way back goes on back.
        m_state.toward_container = !m_state.toward_container;
        save(store::JOB_CANCELLED);
        return false;
    }
    save(word == store::JOB_CANCELLED ? store::JOB_CANCELLED : store::JOB_RUNNING);
    return true;
}

void OverwriteRun::save(std::string_view status)
{
    m_channel.update(
        static_cast<std::int64_t>(m_state.done_bytes()), status, encode_overwrite_payload(m_state));
}

} // namespace engine::detail
