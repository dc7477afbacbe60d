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

/// What one sequence number of the pipeline works on.
struct Task
{
    std::uint64_t chunk = 0;
    Step step;
    int parity = 0;
};

struct Worker
{
    std::optional<core::ChunkCipher> cipher;
    core::SecureBytes plain;
};

/// Bytes of the largest step's container region: the prefix and a step's frames.
std::uint64_t region_capacity(const OverwritePlan& plan, std::uint64_t step_chunks)
{
    return plan.prefix_size + step_chunks * (4 + plan.chunk_size + plan.overhead);
}

std::vector<std::uint64_t> frame_ends(const OverwritePlan& plan, Step step)
{
    const FileRange region = plan.region(step.first, step.end);
    std::vector<std::uint64_t> ends;
    for (std::uint64_t j = step.first; j < step.end; ++j) {
        ends.push_back(plan.frame_offset(j + 1) - region.offset);
    }
    return ends;
}

std::uint8_t* frame_in(std::uint8_t* region, const OverwritePlan& plan, Step step, std::uint64_t chunk)
{
    return region + (plan.frame_offset(chunk) - plan.region(step.first, step.end).offset);
}

/// Runs the chunks of at most two steps at once on helper threads.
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

    /// Hands out every chunk of the step; returns the first sequence number.
    std::uint64_t submit(Step step, int parity)
    {
        const std::uint64_t first_seq = m_next;
        for (std::uint64_t j = step.first; j < step.end; ++j) {
            m_tasks[m_next % m_tasks.size()] = Task{j, step, parity};
            ChunkSlot& slot = m_pipeline->slot(m_next);
            slot.index = m_next++;
            m_pipeline->submit(slot);
        }
        return first_seq;
    }

    /// Waits for every chunk of a submitted step; throws the first failure.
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
        if (record_digest(m_state.job_id, r, stored.region, frame_ends(plan, step), plan.overhead) !=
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
            const std::uint8_t* frame = frame_in(stored.region.data(), plan, step, j);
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
        if (m_state.toward_container) {
            seal_steps();
        } else {
            open_steps();
        }
        if (m_paused) {
            return Stop::Paused;
        }
    }
    return Stop::Reached;
}

bool OverwriteRun::seal_steps()
{
    const OverwritePlan& plan = m_state.plan;
    const core::EncryptionMetadata& m = m_state.metadata;
    const std::uint64_t step_chunks = m_state.step_chunks;
    const std::uint64_t capacity = region_capacity(plan, step_chunks);
    // The steps' buffers hold plaintext until each part is sealed in place.
    core::SecureBytes regions(static_cast<std::size_t>(2 * capacity));

    core::ChunkCipher first_cipher(m.algorithm, core::view(m_key));
    // A native session seals whole chunks only; software takes a chunk in parts.
    const bool whole_chunks = first_cipher.uses_native_session();
    const PipelineShape shape = pipeline_shape(
        m_state.state, whole_chunks ? plan.chunk_size + plan.overhead : PART_BYTES + plan.overhead);
    std::vector<Worker> workers(shape.workers + 1);
    workers[0].cipher.emplace(std::move(first_cipher));

    auto seal = [&](std::size_t worker, const Task& task) {
        Worker& w = workers[worker];
        if (!w.cipher) {
            w.cipher.emplace(m.algorithm, core::view(m_key));
        }
        const std::uint64_t j = task.chunk;
        const auto length = static_cast<std::size_t>(plan.chunk_length(j));
        std::uint8_t* frame = frame_in(regions.data() + task.parity * capacity, plan, task.step, j);
        const core::Bytes nonce = core::encode_chunk_nonce(m.chunk_nonce, j);
        core::put_u32_be(static_cast<std::uint32_t>(length + plan.overhead), frame);
        const std::uint64_t at = plan.plain_offset(j);
        const auto read = [&](std::uint8_t* out, std::size_t n, std::uint64_t offset) {
            if (m_file.pread({out, n}, offset) != n) {
                throw core::Error(m_state.file.filename().string() +
                                  " is shorter than when the job began; it is left as it is");
            }
        };
        if (w.cipher->uses_native_session()) {
            w.plain.resize(length);
            read(w.plain.data(), length, at);
            w.cipher->seal_into(nonce, {w.plain.data(), length}, frame + 4);
            return;
        }
        w.cipher->begin_seal(nonce);
        for (std::size_t done = 0; done < length;) {
            const std::size_t n = std::min(PART_BYTES, length - done);
            std::uint8_t* part = frame + 4 + done;
            read(part, n, at + done);
            w.cipher->seal_part({part, n}, part);
            done += n;
        }
        w.cipher->finish_seal(frame + 4 + length);
    };
    StepPipeline pipeline(step_chunks, shape, seal);

    const auto step_below = [&](std::uint64_t end) {
        return Step{end > step_chunks ? end - step_chunks : 0, end};
    };
    const auto start = ProgressClock::now();
    Step current = step_below(m_state.state);
    int parity = 0;
    std::uint64_t current_seq = pipeline.submit(current, parity);
    while (true) {
        // The next step is sealed while this one is written: it reads only
        // plaintext below this step's frames.
        std::optional<Step> ahead;
        std::uint64_t ahead_seq = 0;
        if (current.first > 0) {
            ahead = step_below(current.first);
            ahead_seq = pipeline.submit(*ahead, parity ^ 1);
        }
        pipeline.wait(current_seq, current);
        std::uint8_t* region = regions.data() + parity * capacity;
        const FileRange range = plan.region(current.first, current.end);
        if (current.first == 0) {
            std::memcpy(region, m_state.prefix.data(), m_state.prefix.size());
        }
        JournalRecord record;
        record.seq = m_state.seq + 1;
        record.kind = RecordKind::Seal;
        record.first = current.first;
        record.end = current.end;
        const std::span<const std::uint8_t> bytes(region, static_cast<std::size_t>(range.length));
        record.digest =
            record_digest(m_state.job_id, record, bytes, frame_ends(plan, current), plan.overhead);
        m_journal.write(record, bytes);
        m_file.pwrite(bytes, range.offset);
        m_file.sync();
        m_state.state = current.first;
        m_state.seq = record.seq;
        m_state.digest = core::to_hex(record.digest);
        render_progress(m_state.done_bytes(), plan.plain_size, start, ACTION_ENCRYPTING);
        if (!after_step()) {
            return false;
        }
        if (!ahead) {
            return true;
        }
        current = *ahead;
        current_seq = ahead_seq;
        parity ^= 1;
    }
}

bool OverwriteRun::open_steps()
{
    const OverwritePlan& plan = m_state.plan;
    const core::EncryptionMetadata& m = m_state.metadata;
    const std::uint64_t n = plan.chunks();
    const std::uint64_t step_chunks = m_state.step_chunks;
    const std::uint64_t capacity = region_capacity(plan, step_chunks);
    const std::uint64_t plain_capacity = step_chunks * plan.chunk_size;
    std::vector<std::uint8_t> regions(static_cast<std::size_t>(2 * capacity));
    core::SecureBytes plains(static_cast<std::size_t>(2 * plain_capacity));

    const PipelineShape shape = pipeline_shape(n - m_state.state, 2 * (plan.chunk_size + plan.overhead));
    std::vector<Worker> workers(shape.workers + 1);
    auto open = [&](std::size_t worker, const Task& task) {
        Worker& w = workers[worker];
        if (!w.cipher) {
            w.cipher.emplace(m.algorithm, core::view(m_key));
        }
        const std::uint64_t j = task.chunk;
        const std::uint64_t sealed = plan.chunk_length(j) + plan.overhead;
        std::uint8_t* frame = frame_in(regions.data() + task.parity * capacity, plan, task.step, j);
        const auto length = static_cast<std::size_t>(4 + sealed);
        if (m_file.pread({frame, length}, plan.frame_offset(j)) != length) {
            throw core::Error(m_state.file.filename().string() +
                              " is shorter than its frames; it is left as it is");
        }
        if (core::get_u32_be(frame) != sealed) {
            throw FrameOpenError(j);
        }
        std::uint8_t* out = plains.data() + task.parity * plain_capacity +
                            (plan.plain_offset(j) - plan.plain_offset(task.step.first));
        try {
            w.cipher->open_into(core::encode_chunk_nonce(m.chunk_nonce, j),
                                {frame + 4, static_cast<std::size_t>(sealed)},
                                out);
        } catch (const core::AuthenticationError&) {
            throw FrameOpenError(j);
        }
    };
    StepPipeline pipeline(step_chunks, shape, open);

    const auto step_above = [&](std::uint64_t first) {
        return Step{first, std::min(n, first + step_chunks)};
    };
    const auto start = ProgressClock::now();
    Step current = step_above(m_state.state);
    int parity = 0;
    std::uint64_t current_seq = pipeline.submit(current, parity);
    while (true) {
        // The next step's frames lie above this step's plaintext.
        std::optional<Step> ahead;
        std::uint64_t ahead_seq = 0;
        if (current.end < n) {
            ahead = step_above(current.end);
            ahead_seq = pipeline.submit(*ahead, parity ^ 1);
        }
        pipeline.wait(current_seq, current);
        std::uint8_t* region = regions.data() + parity * capacity;
        const FileRange range = plan.region(current.first, current.end);
        if (current.first == 0) {
            std::memcpy(region, m_state.prefix.data(), m_state.prefix.size());
        }
        JournalRecord record;
        record.seq = m_state.seq + 1;
        record.kind = RecordKind::Open;
        record.first = current.first;
        record.end = current.end;
        const std::span<const std::uint8_t> bytes(region, static_cast<std::size_t>(range.length));
        record.digest =
            record_digest(m_state.job_id, record, bytes, frame_ends(plan, current), plan.overhead);
        m_journal.write(record, bytes);
        const FileRange plain = plan.plain(current.first, current.end);
        m_file.pwrite({plains.data() + parity * plain_capacity, static_cast<std::size_t>(plain.length)},
                      plain.offset);
        m_file.sync();
        m_state.state = current.end;
        m_state.seq = record.seq;
        m_state.digest = core::to_hex(record.digest);
        render_progress(m_state.done_bytes(), plan.plain_size, start, ACTION_DECRYPTING);
        if (!after_step()) {
            return false;
        }
        if (!ahead) {
            return true;
        }
        current = *ahead;
        current_seq = ahead_seq;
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
