#pragma once

// Chunks of one stream sealed or opened on several threads, with their output
// written strictly in chunk order. Chunks are independent (each has its own
// nonce), so only their order on disk matters. The thread that produced a
// chunk also writes it, while the bytes are still in its core's cache, and
// waits its turn to do so; the calling thread records progress in order.

#include "core/secure_memory.h"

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

/// Buffers of one chunk in flight.
struct ChunkSlot
{
    std::uint64_t index = 0;
    /// Plaintext and its length in use.
    core::SecureBytes plain;
    std::size_t plain_len = 0;
    /// The frame: 4-byte length field, then the sealed chunk.
    std::vector<std::uint8_t> frame;
    std::size_t sealed_len = 0;
    /// What the work on this chunk threw, if anything.
    std::exception_ptr error;
    bool done = false;
};

/// How many helper threads and slots a stream of `chunks` chunks of
/// `chunk_bytes` gets: no threads for a single chunk or a single core, and
/// never more slots than keep the buffers within a fixed memory budget.
struct PipelineShape
{
    std::size_t workers = 0;
    std::size_t slots = 1;
};
PipelineShape pipeline_shape(std::uint64_t chunks, std::uint64_t chunk_bytes);

/**
 * For each submitted slot runs `work(worker, slot)` and then, in chunk order,
 * `finish(slot)` (the write), on helper threads or at once on the caller's
 * thread when there are none. A chunk whose work failed skips its finish and
 * passes the turn on; so does every chunk after a failed finish, so nothing is
 * written past a gap. The caller numbers chunks from `first` up without gaps,
 * and submits chunk i only after wait(i - slots()) returned, so every slot is
 * used by one chunk at a time. `worker` numbers the thread (0 on the
 * caller's), so that work can keep per-thread state such as a cipher.
 * Without a finish (an empty one), chunks are independent: each is done as
 * soon as its work is, and no thread waits for another's turn.
 */
class ChunkPipeline
{
public:
    using Work = std::function<void(std::size_t worker, ChunkSlot& slot)>;
    using Finish = std::function<void(ChunkSlot& slot)>;

    ChunkPipeline(PipelineShape shape, std::uint64_t first, Work work, Finish finish);
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;
    /// Stops the helpers (a chunk waiting for its turn is not finished) and waits for them.
    ~ChunkPipeline();

    std::size_t slots() const noexcept { return m_slots.size(); }
    /// The slot that chunk `index` uses.
    ChunkSlot& slot(std::uint64_t index) { return m_slots[index % m_slots.size()]; }
    /// Hands the filled slot over.
    void submit(ChunkSlot& slot);
    /// Waits until chunk `index` is finished (or failed) and returns its slot.
    ChunkSlot& wait(std::uint64_t index);

private:
    void process(std::size_t worker, ChunkSlot& slot);
    void run_worker(std::size_t worker);

    Work m_work;
    Finish m_finish;
    std::vector<ChunkSlot> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::condition_variable m_turn;
    std::deque<ChunkSlot*> m_queue;
    std::uint64_t m_next_finish;
    bool m_failed = false;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

} // namespace engine::detail
