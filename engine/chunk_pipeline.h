#pragma once

// Chunks of one stream sealed or opened on several threads while the calling
// thread reads, writes and records progress strictly in chunk order. Chunks
// are independent (each has its own nonce), so only their order on disk
// matters, and that stays with the calling thread.

#include "engine/core/secure_memory.h"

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
 * Runs `work(worker, slot)` for each submitted slot, on helper threads (or
 * at once on the caller's thread when there are none). The caller submits
 * chunk i only after it has released chunk i - slots, so every slot is used
 * by one chunk at a time. `worker` numbers the thread (0 on the caller's), so
 * the work can keep per-thread state such as a cipher context.
 */
class ChunkPipeline
{
public:
    using Work = std::function<void(std::size_t worker, ChunkSlot& slot)>;

    ChunkPipeline(PipelineShape shape, Work work);
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;
    /// Stops the helpers after their current chunk and waits for them.
    ~ChunkPipeline();

    std::size_t slots() const noexcept { return m_slots.size(); }
    /// The slot that chunk `index` uses.
    ChunkSlot& slot(std::uint64_t index) { return m_slots[index % m_slots.size()]; }
    /// Hands the filled slot over for work.
    void submit(ChunkSlot& slot);
    /// Waits until the work on chunk `index` is done and returns its slot.
    ChunkSlot& wait(std::uint64_t index);

private:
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
