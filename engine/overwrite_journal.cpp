/*
 * Keeps each step of an in-place run in one of two slots of a journal file whose whole size is
 * reserved when it is made, and reads those steps back after a stop. A slot holds a fixed header
 * in its first 4096-byte block and the step's container bytes after it. The slot is picked by the
 * parity of the record's sequence number, so consecutive records alternate and the older one stays
 * readable. write_region fills the region first, then commit writes the header and syncs. read_all
 * screens both headers, and record_digest hashes the same field encoding. Every file goes through
 * open_overwrite_file, which a test can reroute through a factory.
 */
#include "engine/overwrite_journal.h"

#include "core/errors.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace engine::detail {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint8_t, 8> RECORD_MAGIC = {'O', 'V', 'W', 'J', 'R', 'N', 'L', '1'};
// The record's fields sit in the first block of its slot; the region follows.
constexpr std::uint64_t HEADER_BLOCK = 4096;
// Magic (8), six 64-bit fields (48) and the digest (32): 88 bytes, well inside HEADER_BLOCK.
constexpr std::size_t HEADER_BYTES = 8 + 8 * 6 + 32;

// Shared by every run; the mutex guards only the copy of the function, not calls made through it.
std::mutex g_factory_mutex;
OverwriteFileFactory g_factory;

class PlainOverwriteFile final : public OverwriteFile
{
public:
    explicit PlainOverwriteFile(StreamFile file)
        : m_file(std::move(file))
    {}

    std::size_t pread(std::span<std::uint8_t> out, std::uint64_t offset) const override
    {
        // May return fewer bytes than asked near the end of the file; read_all treats a short
        // count as an absent record.
        return m_file.pread_up_to(out, offset);
    }
    void pwrite(std::span<const std::uint8_t> data, std::uint64_t offset) override
    {
        m_file.pwrite_all(data, offset);
    }
    void sync() override { m_file.sync_data(); }
    void truncate(std::uint64_t size) override { m_file.truncate(size); }
    std::uint64_t size() const override { return m_file.stamp().size; }
    int fd() const override { return m_file.fd(); }

private:
    StreamFile m_file;
};

// Big-endian: 0x0102 becomes 00 00 00 00 00 00 01 02, matching get_u64.
void put_u64(std::uint64_t value, std::uint8_t* out) noexcept
{
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

std::uint64_t get_u64(const std::uint8_t* in) noexcept
{
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

// The fields as they are stored and digested, in this order.
void put_fields(std::int64_t job_id,
                const JournalRecord& record,
                std::uint64_t region_length,
                std::uint8_t* out) noexcept
{
    // Offsets: magic 0, job 8, seq 16, kind 24, first 32, end 40, region length 48; commit adds
    // the digest at 56.
    std::memcpy(out, RECORD_MAGIC.data(), RECORD_MAGIC.size());
    put_u64(static_cast<std::uint64_t>(job_id), out + 8);
    put_u64(record.seq, out + 16);
    put_u64(static_cast<std::uint64_t>(record.kind), out + 24);
    put_u64(record.first, out + 32);
    put_u64(record.end, out + 40);
    put_u64(region_length, out + 48);
}

} // namespace

std::unique_ptr<OverwriteFile> open_overwrite_file(StreamFile file, OverwriteRole role)
{
    // The factory is copied under the lock and called outside it, so a slow factory does not block
    // another thread setting one.
    OverwriteFileFactory factory;
    {
        std::lock_guard lock(g_factory_mutex);
        factory = g_factory;
    }
    if (factory) {
        return factory(std::move(file), role);
    }
    return std::make_unique<PlainOverwriteFile>(std::move(file));
}

void set_overwrite_file_factory_for_testing(OverwriteFileFactory factory)
{
    std::lock_guard lock(g_factory_mutex);
    g_factory = std::move(factory);
}

std::uint64_t OverwriteJournal::file_size(std::uint64_t region_capacity) noexcept
{
    // The region is rounded up to whole blocks: a capacity of 5000 gives a slot of 4096 + 8192 =
    // 12288 and a file of 24576; a capacity of 0 gives 8192.
    const std::uint64_t slot =
        HEADER_BLOCK + (region_capacity + HEADER_BLOCK - 1) / HEADER_BLOCK * HEADER_BLOCK;
    return 2 * slot;
}

OverwriteJournal
OverwriteJournal::create(const fs::path& path, std::int64_t job_id, std::uint64_t region_capacity)
{
    StreamFile file(path, StreamFile::Mode::Create);
    const std::uint64_t size = file_size(region_capacity);
    // All of it now: a full disk shows before the run destroys anything,
    // and the slots are rewritten in place from then on.
    int result = 0;
    // posix_fallocate returns its error rather than setting errno, so the loop retries only on an
    // interrupted call.
    do {
        result = ::posix_fallocate(file.fd(), 0, static_cast<off_t>(size));
    } while (result == EINTR);
    if (result != 0) {
        // The handle is dropped before the partial file is removed, so a failed create leaves no
        // half-made journal behind.
        file = StreamFile();
        std::error_code ec;
        fs::remove(path, ec);
        if (result == ENOSPC) {
            throw core::Error("Not enough free space for the journal of an in-place run: it needs " +
                              std::to_string((size + 1048575) / 1048576) + " MiB in " +
                              path.parent_path().string());
        }
        throw core::Error("Cannot make the journal " + path.filename().string() + ": " +
                          std::strerror(result));
    }
    // Both the data and the directory entry are flushed, so the journal's existence survives a
    // power cut before its first record.
    file.sync();
    sync_directory(path.parent_path());
    const std::uint64_t slot = size / 2;
    return OverwriteJournal(open_overwrite_file(std::move(file), OverwriteRole::Journal), job_id, slot);
}

bool OverwriteJournal::made(const fs::path& path) noexcept
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // Every size file_size gives is an even number of 4096-byte slots, so this holds for a
    // finished journal. A file cut short before its space was reserved has size 0 and fails.
    return !ec && size >= 2 * HEADER_BLOCK && size % (2 * HEADER_BLOCK) == 0;
}

OverwriteJournal OverwriteJournal::open(const fs::path& path, std::int64_t job_id)
{
    StreamFile file(path, StreamFile::Mode::Update);
    const std::uint64_t size = file.stamp().size;
    // Same test as made; each slot is half the file.
    if (size < 2 * HEADER_BLOCK || size % (2 * HEADER_BLOCK) != 0) {
        throw core::Error("The journal " + path.filename().string() + " is damaged (wrong size)");
    }
    return OverwriteJournal(open_overwrite_file(std::move(file), OverwriteRole::Journal), job_id, size / 2);
}

OverwriteJournal::OverwriteJournal(std::unique_ptr<OverwriteFile> file,
                                   std::int64_t job_id,
                                   std::uint64_t slot_size)
    : m_file(std::move(file))
    , m_job_id(job_id)
    , m_slot_size(slot_size)
{}

void OverwriteJournal::write_region(std::uint64_t seq,
                                    std::span<const std::uint8_t> bytes,
                                    std::uint64_t offset)
{
    // Each slot's region has room for slot size minus the header block.
    if (offset + bytes.size() > m_slot_size - HEADER_BLOCK) {
        throw core::Error("An in-place step is larger than its journal");
    }
    // For seq 3: slot 1, at m_slot_size + 4096 + offset.
    m_file->pwrite(bytes, (seq % 2) * m_slot_size + HEADER_BLOCK + offset);
}

void OverwriteJournal::commit(const JournalRecord& record, std::uint64_t region_length)
{
    std::array<std::uint8_t, HEADER_BYTES> header{};
    put_fields(m_job_id, record, region_length, header.data());
    std::memcpy(header.data() + HEADER_BYTES - 32, record.digest.data(), 32);
    // Any order and any tear is fine: a record counts only when its digest
    // and every frame in it check out.
    m_file->pwrite(header, (record.seq % 2) * m_slot_size);
    // One data sync covers the regions written earlier too, so the record is durable before the
    // caller destroys bytes of the target.
    m_file->sync();
}

void OverwriteJournal::write(const JournalRecord& record, std::span<const std::uint8_t> region)
{
    write_region(record.seq, region, 0);
    commit(record, region.size());
}

std::vector<StoredRecord> OverwriteJournal::read_all() const
{
    std::vector<StoredRecord> out;
    // Both slots may hold valid records, the newest and the one before; the caller chooses by seq.
    for (std::uint64_t slot = 0; slot < 2; ++slot) {
        std::array<std::uint8_t, HEADER_BYTES> header{};
        const std::uint64_t at = slot * m_slot_size;
        // A slot that has never been written reads as zeros and fails the magic test.
        if (m_file->pread(header, at) != header.size() ||
            std::memcmp(header.data(), RECORD_MAGIC.data(), RECORD_MAGIC.size()) != 0 ||
            get_u64(header.data() + 8) != static_cast<std::uint64_t>(m_job_id)) {
            continue;
        }
        StoredRecord stored;
        JournalRecord& r = stored.record;
        r.seq = get_u64(header.data() + 16);
        const std::uint64_t kind = get_u64(header.data() + 24);
        if (kind != static_cast<std::uint64_t>(RecordKind::Seal) &&
            kind != static_cast<std::uint64_t>(RecordKind::Open)) {
            continue;
        }
        r.kind = static_cast<RecordKind>(kind);
        r.first = get_u64(header.data() + 32);
        r.end = get_u64(header.data() + 40);
        const std::uint64_t length = get_u64(header.data() + 48);
        std::memcpy(r.digest.data(), header.data() + HEADER_BYTES - 32, 32);
        // The length bound keeps the read inside the slot and bounds the allocation; first >= end
        // rejects empty ranges.
        if (length > m_slot_size - HEADER_BLOCK || r.first >= r.end) {
            continue;
        }
        stored.region.resize(static_cast<std::size_t>(length));
        if (m_file->pread(stored.region, at + HEADER_BLOCK) != stored.region.size()) {
            continue;
        }
        out.push_back(std::move(stored));
    }
    return out;
}

std::array<std::uint8_t, 32> record_digest(std::int64_t job_id,
                                           const JournalRecord& record,
                                           std::uint64_t region_length,
                                           std::span<const std::uint8_t> tags)
{
    std::array<std::uint8_t, HEADER_BYTES - 32> fields{};
    put_fields(job_id, record, region_length, fields.data());
    // The context is freed on every path, the throw below included.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // The hashed fields are the stored header minus its digest, so the digest recomputed over a
    // header read back matches the one committed.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), fields.data(), fields.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), tags.data(), tags.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        throw core::Error("Cannot compute the journal digest");
    }
    return digest;
}

} // namespace engine::detail
