#pragma once

// The journal of a file being overwritten in place, and the file access the
// overwriting goes through. Before a step destroys bytes of the file, the
// container bytes that step writes (or, going back, reads) are put in the
// journal and flushed; a run stopped anywhere, a power cut included, is then
// finished or walked back from the file and the journal alone. The journal
// holds only container bytes: frames sealed under the file's data key and
// the public header, never plaintext.

#include "core/crypto.h"
#include "engine/stream_file.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace engine::detail {

/// What a file is to an in-place run.
enum class OverwriteRole {
    /// The file being turned into a container or back.
    Target,
    Journal,
};

/**
 * Positional access to one file of an in-place run. Reads and writes may come
 * from several threads at once, never to overlapping ranges; syncs and size
 * changes come from one thread while no write is under way. Every failure
 * throws core::Error.
 */
class OverwriteFile
{
public:
    virtual ~OverwriteFile() = default;
    virtual std::size_t pread(std::span<std::uint8_t> out, std::uint64_t offset) const = 0;
    virtual void pwrite(std::span<const std::uint8_t> data, std::uint64_t offset) = 0;
    /// Forces what was written to the storage device.
    virtual void sync() = 0;
    virtual void truncate(std::uint64_t size) = 0;
    virtual std::uint64_t size() const = 0;
    /// The descriptor, for calls that the access above does not cover
    /// (permission bits, times, space reservation).
    virtual int fd() const = 0;
};

/// Wraps an open file; tests may have every file of a run wrapped otherwise.
std::unique_ptr<OverwriteFile> open_overwrite_file(StreamFile file, OverwriteRole role);

using OverwriteFileFactory = std::function<std::unique_ptr<OverwriteFile>(StreamFile, OverwriteRole)>;
/// Replaces how in-place runs reach their files (an empty function restores
/// the plain one): a test stops a run at a chosen byte, or drops the writes
/// a power cut would lose.
void set_overwrite_file_factory_for_testing(OverwriteFileFactory factory);

/// Which way a journal record moves the file.
enum class RecordKind : std::uint8_t {
    /// Chunks are sealed: the record holds the frames to write.
    Seal = 1,
    /// Chunks are opened: the record holds the frames about to be destroyed.
    Open = 2,
};

/// One step of a run as the journal keeps it.
struct JournalRecord
{
    /// Counts the steps of the job from 1; the newest valid record is the last step.
    std::uint64_t seq = 0;
    RecordKind kind = RecordKind::Seal;
    /// Chunks [first, end) of the step.
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    /// SHA-256 over the record's fields and the tags of its frames (see record_digest).
    std::array<std::uint8_t, 32> digest{};
};

/// A record read back, with the container bytes it holds.
struct StoredRecord
{
    JournalRecord record;
    std::vector<std::uint8_t> region;
};

/**
 * The journal file: two slots, used in turn, so that the record before the
 * newest one survives while the newest is being written. Created whole at
 * the start (all the space it will ever take), mode 600, never following a
 * link. Not thread-safe.
 */
class OverwriteJournal
{
public:
    /// Bytes a journal takes whose records hold at most `region_capacity` bytes each.
    static std::uint64_t file_size(std::uint64_t region_capacity) noexcept;

    /// Creates the file (exclusively) with room for records of up to
    /// `region_capacity` bytes. Throws core::Error, naming the space missing
    /// when the file system is full.
    static OverwriteJournal
    create(const std::filesystem::path& path, std::int64_t job_id, std::uint64_t region_capacity);
    /// Opens an existing journal of the job.
    static OverwriteJournal open(const std::filesystem::path& path, std::int64_t job_id);
    /// Whether the file has a journal's size: false for one whose making a kill cut short
    /// (created, not yet given its room), which can hold no record.
    static bool made(const std::filesystem::path& path) noexcept;

    /// Writes part of the region of the record numbered `seq` into its slot,
    /// at `offset` within the region. Safe from several threads at once.
    void write_region(std::uint64_t seq, std::span<const std::uint8_t> bytes, std::uint64_t offset);
    /// Writes the record's fields after its whole region and flushes the
    /// journal: from here on the record is the run's newest step.
    void commit(const JournalRecord& record, std::uint64_t region_length);
    /// write_region of the whole region, then commit.
    void write(const JournalRecord& record, std::span<const std::uint8_t> region);
    /// The records of both slots whose header belongs to this job and whose
    /// sizes fit; their content is still to be checked by the caller.
    std::vector<StoredRecord> read_all() const;

private:
    OverwriteJournal(std::unique_ptr<OverwriteFile> file, std::int64_t job_id, std::uint64_t slot_size);

    std::unique_ptr<OverwriteFile> m_file;
    std::int64_t m_job_id = 0;
    std::uint64_t m_slot_size = 0;
};

/// The digest a record carries: SHA-256 of its fields, the job, the length
/// of its region and `tags`, the tags (each frame's last `overhead` bytes, as
/// sealed) of its frames in order. Each tag authenticates its frame, so this
/// commits to the whole record without a pass over it.
std::array<std::uint8_t, 32> record_digest(std::int64_t job_id,
                                           const JournalRecord& record,
                                           std::uint64_t region_length,
                                           std::span<const std::uint8_t> tags);

} // namespace engine::detail
