#include "engine/chunk_pipeline.h"

#include <algorithm>

namespace engine::detail {

namespace {

// The buffers of all threads together stay below this, so the peak memory
// of a stream does not depend on the file's size.
constexpr std::uint64_t BUFFER_BUDGET = 48ull << 20;
constexpr std::size_t MAX_WORKERS = 4;
// Chunks in flight per helper. A slot is a few numbers, so the look-ahead
// costs nothing, and with it a helper never idles while the caller waits
// for a chunk that another helper is still on.
constexpr std::size_t SLOTS_PER_WORKER = 4;

} // namespace

PipelineShape pipeline_shape(std::uint64_t chunks, std::uint64_t bytes_per_thread)
{
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    const auto affordable =
        static_cast<std::size_t>(BUFFER_BUDGET / std::max<std::uint64_t>(bytes_per_thread, 1));
    PipelineShape shape;
    if (chunks < 2 || cores < 2 || affordable < 2) {
        return shape;
    }
    shape.workers = std::min({cores, MAX_WORKERS, affordable});
    shape.slots = SLOTS_PER_WORKER * shape.workers;
    return shape;
}

ChunkPipeline::ChunkPipeline(PipelineShape shape, Work work)
    : m_work(std::move(work))
    , m_slots(std::max<std::size_t>(shape.slots, 1))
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
    m_done.wait(lock, [&s] { return s.done; });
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
    {
        std::lock_guard lock(m_mutex);
        slot.error = error;
        slot.done = true;
    }
    m_done.notify_all();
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
