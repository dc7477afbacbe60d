#include "engine/chunk_pipeline.h"

#include <algorithm>
#include <stdexcept>

namespace engine::detail {

namespace {

// Plaintext and frame buffers of all slots together stay below this, so the
// peak memory of a stream does not depend on the file's size.
constexpr std::uint64_t BUFFER_BUDGET = 48ull << 20;
constexpr std::size_t MAX_WORKERS = 4;

} // namespace

PipelineShape pipeline_shape(std::uint64_t chunks, std::uint64_t chunk_bytes)
{
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    const std::uint64_t per_slot = 2 * std::max<std::uint64_t>(chunk_bytes, 1);
    const auto affordable = static_cast<std::size_t>(std::max<std::uint64_t>(BUFFER_BUDGET / per_slot, 1));
    PipelineShape shape;
    if (chunks < 2 || cores < 2 || affordable < 2) {
        return shape;
    }
    // One slot more than helpers, so a helper that finished its chunk can
    // start the next while another waits for its turn to write.
    shape.workers = std::min({cores, MAX_WORKERS, affordable - 1});
    shape.slots = shape.workers + 1;
    return shape;
}

ChunkPipeline::ChunkPipeline(PipelineShape shape, std::uint64_t first, Work work, Finish finish)
    : m_work(std::move(work))
    , m_finish(std::move(finish))
    , m_slots(std::max<std::size_t>(shape.slots, 1))
    , m_next_finish(first)
{
    for (std::size_t i = 0; i < shape.workers; ++i) {
        m_threads.emplace_back([this, i] { run_worker(i + 1); });
    }
}

ChunkPipeline::~ChunkPipeline()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_work_ready.notify_all();
    m_turn.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

void ChunkPipeline::submit(ChunkSlot& slot)
{
    slot.done = false;
    slot.error = nullptr;
    if (m_threads.empty()) {
        process(0, slot);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(&slot);
    }
    m_work_ready.notify_one();
}

ChunkSlot& ChunkPipeline::wait(std::uint64_t index)
{
    ChunkSlot& s = slot(index);
    std::unique_lock lock(m_mutex);
    m_turn.wait(lock, [&s] { return s.done; });
    return s;
}

void ChunkPipeline::process(std::size_t worker, ChunkSlot& slot)
{
    std::exception_ptr error;
    try {
        m_work(worker, slot);
    } catch (...) {
        error = std::current_exception();
    }
    std::unique_lock lock(m_mutex);
    if (!m_finish) {
        slot.error = error;
        slot.done = true;
        lock.unlock();
        m_turn.notify_all();
        return;
    }
    m_turn.wait(lock, [&] { return m_stop || m_next_finish == slot.index; });
    if (m_stop) {
        return;
    }
    if (!error && !m_failed) {
        lock.unlock();
        try {
            m_finish(slot);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
    }
    // After a failure nothing more is written: a later chunk would land
    // after a missing one.
    if (!error && m_failed) {
        error = std::make_exception_ptr(std::runtime_error("skipped after an earlier chunk failed"));
    }
    m_failed = m_failed || error != nullptr;
    slot.error = error;
    slot.done = true;
    ++m_next_finish;
    lock.unlock();
    m_turn.notify_all();
}

void ChunkPipeline::run_worker(std::size_t worker)
{
    while (true) {
        ChunkSlot* slot = nullptr;
        {
            std::unique_lock lock(m_mutex);
            m_work_ready.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop) {
                return;
            }
            slot = m_queue.front();
            m_queue.pop_front();
        }
        process(worker, *slot);
    }
}

} // namespace engine::detail
