#pragma once

// The steps of an in-place run: a few chunks at a time, each step written to
// the journal and flushed before it touches the file, the file flushed before
// the job's record counts the step. Helper threads seal or open the chunks of
// the next step while the calling thread writes the current one.

#include "core/container_format.h"
#include "core/secure_memory.h"
#include "engine/overwrite_journal.h"
#include "engine/overwrite_layout.h"
#include "engine/stream_file.h"
#include "store/catalogue.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace engine::detail {

/// An in-place job as its row records it.
struct OverwriteState
{
    std::int64_t job_id = 0;
    /// An encryption starts from the plaintext; a decryption from the container.
    bool encrypting = true;
    /// The public header, read from `prefix`.
    core::EncryptionMetadata metadata;
    /// The container's bytes before frame 0, exactly as they are (or will be) in the file.
    core::Bytes prefix;
    OverwritePlan plan;
    /// Chunks per step.
    std::uint64_t step_chunks = 1;
    std::filesystem::path file;
    std::filesystem::path journal;
    /// The file when the job began, just before its first step (its size,
    /// times, identity, and its mode before the job touched it).
    FileStamp start;
    /// The file's modification time before the job touched it, given back by a walk back.
    std::int64_t original_mtime_ns = 0;
    /// A decryption whose container recorded no mode or time gives the plain
    /// file the container's own.
    bool attributes_fallback = false;
    /// The first `state` chunks are plaintext; the rest are frames in place.
    std::uint64_t state = 0;
    /// The newest step the row knows of, and its record's digest (hex).
    std::uint64_t seq = 0;
    std::string digest;
    bool toward_container = true;
    /// "steps" while the file moves, "finishing" while it is given its final
    /// size and attributes, "finished" once only the row and journal remain.
    std::string phase = "steps";

    std::uint64_t start_state() const noexcept { return encrypting ? plan.chunks() : 0; }
    std::uint64_t target_state() const noexcept { return toward_container ? 0 : plan.chunks(); }
    bool walking_back() const noexcept { return toward_container != encrypting; }
    /// Plaintext bytes on the target's side of the file, for progress.
    std::uint64_t done_bytes() const noexcept
    {
        const std::uint64_t front = plan.plain_offset(state);
        return toward_container ? plan.plain_size - front : front;
    }
};

/// The row's payload: the fields of an encryption job's payload (so that
/// readers of those see the algorithm and keys) and the in-place members.
std::string encode_overwrite_payload(const OverwriteState& state);
/// Reads an in-place job's row. Throws core::Error for anything else.
OverwriteState load_overwrite_state(const store::Job& job);

/// The folder of the journals, in the data folder (created, private).
std::filesystem::path journal_folder();

/// A frame of the file that does not open under the job's key.
class FrameOpenError : public core::Error
{
public:
    explicit FrameOpenError(std::uint64_t chunk)
        : core::Error("A frame of the file does not authenticate (chunk " + std::to_string(chunk) + ")")
    {}
};

/// Moves one job's file step by step. Not thread-safe; one per run.
class OverwriteRun
{
public:
    enum class Stop {
        Reached,
        Paused,
    };

    OverwriteRun(OverwriteState& state,
                 const core::Key32& data_key,
                 OverwriteFile& file,
                 OverwriteJournal& journal,
                 store::JobChannel& channel);

    /**
     * Redoes the newest valid journal record, which a stopped run may have
     * left half applied, and takes the state it leads to. Throws core::Error
     * when the journal is older than the row (it was lost or replaced): the
     * file is then left as it is.
     */
    void recover();
    /**
     * Moves towards state.toward_container until the end is reached or the
     * operator pauses; a cancel turns the job round towards where it
     * started (recorded in the row) and goes on. Throws FrameOpenError
     * before writing anything of a step whose frame does not open.
     */
    Stop run();

private:
    /// Steps towards the container (sealing) or the plaintext until the end,
    /// a pause or a turn; true at the end.
    bool steps(bool sealing);
    /// Records the step in the row and reads the operator's word: false to stop.
    bool after_step();
    void save(std::string_view status);

    OverwriteState& m_state;
    const core::Key32& m_key;
    OverwriteFile& m_file;
    OverwriteJournal& m_journal;
    store::JobChannel& m_channel;
    bool m_paused = false;
};

} // namespace engine::detail
