/*
 * Judges containers by their structure alone, never deriving a key.
 * inspect_encrypted_file_integrity picks a state from the file's magic, hands SCV1 files to
 * scan_scv1 for a frame walk, and turns any exception into a corrupted header. describe_integrity
 * renames one of those states for listings. collect_integrity_report runs the inspection over a
 * folder tree and counts the states, beside figures it reads from the store.
 */
#include "engine/integrity.h"

#include "core/cipher_suite.h"
#include "core/container_format.h"
#include "core/environment.h"
#include "engine/stream_file.h"
#include "secrets/secret_store.h"
#include "store/accounts.h"
#include "store/catalogue.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace engine {
namespace fs = std::filesystem;

namespace {

// The checks run in order and the first that fails decides the state: header rules, then the
// repack test, then the frame walk. Each frame is a four-byte big-endian length followed by that
// many bytes.
std::string_view scan_scv1(const fs::path& path)
{
    const core::ParsedFile parsed = core::parse_new_format(path);
    const core::EncryptionMetadata& m = parsed.metadata;
    // The header rules decryption applies before any password is tried.
    if (core::header_problem(m) || (m.kdf_params && core::kdf_params_beyond_limits(*m.kdf_params))) {
        return INTEGRITY_CORRUPTED_HEADER;
    }
    if (core::needs_metadata_repack(path)) {
        return INTEGRITY_REPACK_NEEDED;
    }
    // A frame must hold at least one byte beyond its tags to be a chunk at
    // all, and no more than a chunk and its tags.
    const std::uint64_t shortest = core::cipher_overhead(m.algorithm) + 1;
    const std::uint64_t longest = core::max_frame_length(m);
    detail::StreamFile in(path, detail::StreamFile::Mode::Read);
    const std::uint64_t size = in.stamp().size;
    const std::uint64_t body = size > parsed.header_size ? size - parsed.header_size : 0;
    const std::uint64_t trailer = m.decoy_trailer_len;
    // Example: a 1000-byte file with a 100-byte header and a 50-byte trailer gives body 900 and
    // stream_end 950. When the body is no longer than the trailer, stream_end equals the header
    // size, the loop never runs and the result is ok.
    const std::uint64_t stream_end = parsed.header_size + (body > trailer ? body - trailer : 0);
    std::uint64_t position = parsed.header_size;
    while (position < stream_end) {
        std::array<std::uint8_t, 4> field{};
        // Reading no further than stream_end means that fewer than four bytes left before the
        // trailer also count as truncated.
        const std::size_t got = in.pread_up_to(
            {field.data(), static_cast<std::size_t>(std::min<std::uint64_t>(4, stream_end - position))},
            position);
        if (got < field.size()) {
            // Part of a length field: the container was cut inside it.
            return INTEGRITY_TRUNCATED;
        }
        const std::uint64_t length = core::get_u32_be(field.data());
        if (length < shortest || length > longest) {
            return INTEGRITY_CORRUPTED_CHUNK;
        }
        // Only the lengths matter here, so the bodies are skipped rather than
        // read: the frame is whole when the stream reaches past it.
        if (length > stream_end - position - 4) {
            return INTEGRITY_MISSING_CHUNK_DATA;
        }
        position += 4 + length;
    }
    return INTEGRITY_OK;
}

} // namespace

std::string inspect_encrypted_file_integrity(const fs::path& path) noexcept
{
    try {
        const std::string magic = core::get_encrypted_file_magic(path);
        if (magic == core::MAGIC_SCV1) {
            return std::string(scan_scv1(path));
        }
        if (magic == core::MAGIC_SEC4 || magic == core::MAGIC_SEC5) {
            return std::string(INTEGRITY_LEGACY);
        }
        return std::string(INTEGRITY_PLAIN);
    } catch (...) {
        // Any throw lands here, whether from reading the magic, parsing the header or reading
        // frames, which keeps the noexcept promise.
        return std::string(INTEGRITY_CORRUPTED_HEADER);
    }
}

std::string describe_integrity(const fs::path& path) noexcept
{
    std::string state = inspect_encrypted_file_integrity(path);
    if (state == INTEGRITY_REPACK_NEEDED) {
        try {
            // The magic is read a second time; if that read throws, the repack state is returned
            // unchanged.
            if (core::get_encrypted_file_magic(path) == core::MAGIC_SCV1) {
                return "unsigned";
            }
        } catch (...) {
        }
    }
    return state;
}

IntegrityReport collect_integrity_report(const fs::path& folder, std::string_view username)
{
    IntegrityReport report;
    report.paused_jobs = store::list_incomplete_jobs(username).size();
    std::error_code ec;
    // Errors come back through ec: a missing or unreadable folder ends the loop before its first
    // step, and a failed step ends it early. Folders the user may not enter are skipped.
    for (auto it =
             fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) {
            continue;
        }
        const std::string state = inspect_encrypted_file_integrity(it->path());
        if (state == INTEGRITY_PLAIN) {
            ++report.plain_files;
        } else if (state == INTEGRITY_LEGACY) {
            ++report.legacy_files;
        } else if (state == INTEGRITY_REPACK_NEEDED) {
            ++report.repack_needed_files;
        } else if (state != INTEGRITY_OK) {
            ++report.corrupted_items;
        }
    }
    report.mail_configured = !core::trim(store::get_owner_email()).empty();
    report.secret_store = secrets::secret_store_status(username);
    return report;
}

} // namespace engine
