#include "engine/integrity.h"

#include "core/cipher_suite.h"
#include "core/container_format.h"
#include "core/environment.h"
#include "engine/stream_file.h"
#include "secrets/secret_store.h"
#include "store/accounts.h"
#include "store/catalogue.h"

#include <array>
#include <system_error>

namespace engine {
namespace fs = std::filesystem;

namespace {

// A frame must hold at least one byte beyond a tag to be a chunk at all.
constexpr std::uint64_t MIN_FRAME_LENGTH = core::TAG_LEN + 1;

std::string_view walk_frames(const fs::path& path)
{
    const core::ParsedFile parsed = core::parse_new_format(path);
    detail::StreamFile in(path, detail::StreamFile::Mode::Read);
    const std::uint64_t size = in.stamp().size;
    const std::uint64_t body = size > parsed.header_size ? size - parsed.header_size : 0;
    const std::uint64_t trailer = parsed.metadata.decoy_trailer_len;
    const std::uint64_t stream_end = parsed.header_size + (body > trailer ? body - trailer : 0);
    std::uint64_t position = parsed.header_size;
    while (position < stream_end) {
        std::array<std::uint8_t, 4> field{};
        if (in.pread_up_to(field, position) < field.size()) {
            break;
        }
        const std::uint64_t length = core::get_u32_be(field.data());
        if (length < MIN_FRAME_LENGTH) {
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
            if (core::needs_metadata_repack(path)) {
                return std::string(INTEGRITY_REPACK_NEEDED);
            }
            return std::string(walk_frames(path));
        }
        if (magic == core::MAGIC_SEC4 || magic == core::MAGIC_SEC5) {
            return std::string(INTEGRITY_LEGACY);
        }
        return std::string(INTEGRITY_PLAIN);
    } catch (...) {
        return std::string(INTEGRITY_CORRUPTED_HEADER);
    }
}

std::string describe_integrity(const fs::path& path) noexcept
{
    std::string state = inspect_encrypted_file_integrity(path);
    if (state == INTEGRITY_REPACK_NEEDED) {
        try {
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
