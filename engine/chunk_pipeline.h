#pragma once

// Chunks of one stream sealed or opened on several threads. Chunks are
// independent (each has its own nonce) and each one's place in the input and
// in the output is known before it is processed, so every thread reads,
// processes and writes its own chunk where it belongs, with buffers of its
// own, and never waits for another's turn. The calling thread hands chunks
// out and collects them in order.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace engine::detail {

/// One chunk in flight: where it is read from and written to, filled in by
/// the caller before submitting.
struct ChunkSlot
{
    std::uint64_t index = 0;
    std::uint64_t input_at = 0;
    std::size_t input_len = 0;
    std::uint64_t output_at = 0;
    /// Bytes of plaintext the chunk holds.
    std::size_t plain_len = 0;
    /// What the work on this chunk threw, if anything.
    std::exception_ptr error;
    bool done = false;
};

/// How many helper threads a stream of `chunks` chunks gets when each thread
/// needs `bytes_per_thread` of buffers, and how many chunks may be in flight:
/// no helpers for a single chunk or a single core, and never more helpers
/// than keep their buffers within a fixed memory budget.
struct PipelineShape
{
    std::size_t workers = 0;
    std::size_t slots = 1;
};
PipelineShape pipeline_shape(std::uint64_t chunks, std::uint64_t bytes_per_thread);

/**
 * Runs `work(worker, slot)` for each submitted slot, on helper threads or at
 * once on the caller's thread when there are none. The caller numbers chunks
 * from `first` up without gaps, and submits chunk i only after wait(i -
 * slots()) returned, so every slot is used by one chunk at a time. `worker`
 * numbers the thread (0 on the caller's), so that work can keep per-thread
 * state such as a cipher and its buffers. Slots hold no buffers, so there
 * are several per helper: a helper that finished a chunk starts the next
 * while the caller still waits for an older one.
 */
class ChunkPipeline
{
public:
    using Work = std::function<void(std::size_t worker, ChunkSlot& slot)>;

    ChunkPipeline(PipelineShape shape, Work work);
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;
    /// Lets the helpers finish the chunk each is on, drops the queued ones
    /// and waits for the helpers: nothing is written after it returns.
    ~ChunkPipeline();

    std::size_t slots() const noexcept { return m_slots.size(); }
    /// The slot that chunk `index` uses.
    ChunkSlot& slot(std::uint64_t index) { return m_slots[index % m_slots.size()]; }
    /// Hands the filled slot over.
    void submit(ChunkSlot& slot);
    /// Waits until chunk `index` is done (or failed) and returns its slot.
    ChunkSlot& wait(std::uint64_t index);

private:
    void process(std::size_t worker, ChunkSlot& slot);
    void run_worker(std::size_t worker);

    Work m_work;
    std::vector<ChunkSlot> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::condition_variable m_done;
    std::deque<ChunkSlot*> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

} // namespace engine::detail
