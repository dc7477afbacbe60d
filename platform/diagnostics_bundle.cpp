/*
 * Builds the support bundle: a ZIP archive of the log and caller-chosen files, optionally signed
 * with an HMAC-SHA256 written as hex to a ".sig" file beside it. export_diagnostics_bundle first
 * refuses output paths that would replace an input, the database with its sidecar files, or the
 * log. It then fixes each file's size, writes the archive to a temporary through libzip and
 * renames it into place. Files sharing a base name are stored under same-length placeholder names,
 * and rename_placeholders patches them afterwards inside the finished archive. The signed variant
 * hashes the bundle and deletes it if signing fails.
 */
#include "platform/diagnostics_bundle.h"

#include "core/encoding.h"
#include "core/errors.h"
#include "platform/audit_report.h"
#include "platform/structured_log.h"
#include "store/db.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <zip.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>

namespace platform {
namespace fs = std::filesystem;

namespace {

// 1 MiB per read, so the HMAC streams the bundle instead of loading it whole.
constexpr std::size_t READ_PIECE_BYTES = 1 << 20;

// The smallest valid archive: an end-of-central-directory record and nothing else.
constexpr std::array<char, 22> EMPTY_ARCHIVE = {'P', 'K', 5, 6};

constexpr std::uint32_t LOCAL_HEADER_SIG = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER_SIG = 0x02014b50;
constexpr std::uint32_t END_OF_DIRECTORY_SIG = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
constexpr std::uint32_t ZIP64_END_SIG = 0x06064b50;
constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;

struct ZipCloser
{
    // zip_discard frees the handle without writing pending changes; it runs whenever an exception
    // leaves write_archive before zip_close succeeds.
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

[[noreturn]] void fail(const std::string& what, zip_t* archive)
{
    throw core::Error("Cannot write diagnostics bundle: " + what + ": " + zip_strerror(archive));
}

// ZIP fields are little-endian: bytes 01 02 read with width 2 give 0x0201. The bounds check turns
// a short or malformed record into an error instead of a read past the buffer.
std::uint64_t read_le(const std::string& bytes, std::size_t offset, std::size_t width)
{
    if (offset + width > bytes.size()) {
        throw core::Error("Cannot write diagnostics bundle: archive structure is truncated");
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

// The archive library keeps names unique, but support tools must see two
// files of one name as two entries of that name. A repeated name is therefore
// added under a placeholder of exactly the same byte length, and renamed in
// place once the archive is written (names are covered by no checksum).
// Swapping one ASCII byte for another, or the last byte of a UTF-8 sequence
// for another continuation byte, keeps the text encoding class of the name,
// so the archive's UTF-8 flag stays right for the final name.
std::string make_placeholder(const std::string& name, const std::set<std::string>& taken)
{
    static constexpr std::string_view ASCII_CHOICES =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
    // Positions are tried from the last byte backwards. For example, a second "app.log" with
    // "app.log" taken becomes "app.lo0". Lead bytes and bytes inside a multi-byte sequence are
    // skipped, because changing them would alter the sequence length or break it.
    for (std::size_t pos = name.size(); pos-- > 0;) {
        const auto byte = static_cast<unsigned char>(name[pos]);
        const bool ends_sequence =
            pos + 1 == name.size() || (static_cast<unsigned char>(name[pos + 1]) & 0xC0) != 0x80;
        std::string candidate = name;
        if (byte < 0x80) {
            for (const char choice : ASCII_CHOICES) {
                candidate[pos] = choice;
                if (!taken.contains(candidate)) {
                    return candidate;
                }
            }
        } else if ((byte & 0xC0) == 0x80 && ends_sequence) {
            for (int choice = 0x80; choice <= 0xBF; ++choice) {
                candidate[pos] = static_cast<char>(choice);
                if (!taken.contains(candidate)) {
                    return candidate;
                }
            }
        }
    }
    // Reached only when every allowed one-byte change at every usable position is already taken.
    throw core::Error("Cannot write diagnostics bundle: too many files named " + name);
}

// Writes the final names over the placeholders in the central directory and
// in the matching local headers.
void rename_placeholders(const fs::path& archive_path, const std::map<std::string, std::string>& renames)
{
    std::fstream file(archive_path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) {
        throw core::Error("Cannot write diagnostics bundle: cannot reopen " + archive_path.string());
    }
    const auto size = static_cast<std::uint64_t>(fs::file_size(archive_path));
    const auto read_at = [&](std::uint64_t offset, std::size_t count) {
        std::string bytes(count, '\0');
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(bytes.data(), static_cast<std::streamsize>(count));
        if (!file) {
            throw core::Error("Cannot write diagnostics bundle: archive structure is truncated");
        }
        return bytes;
    };

    // Archives written here carry no comment, so the end record closes the file.
    if (size < EMPTY_ARCHIVE.size()) {
        throw core::Error("Cannot write diagnostics bundle: archive structure is truncated");
    }
    const std::uint64_t end_offset = size - EMPTY_ARCHIVE.size();
    const std::string end = read_at(end_offset, EMPTY_ARCHIVE.size());
    if (read_le(end, 0, 4) != END_OF_DIRECTORY_SIG) {
        throw core::Error("Cannot write diagnostics bundle: unexpected archive layout");
    }
    // In the classic end record, offset 10 holds the entry count, 12 the directory size and 16 the
    // directory offset.
    std::uint64_t directory_size = read_le(end, 12, 4);
    std::uint64_t directory_offset = read_le(end, 16, 4);
    // A field saturated at its maximum marks a ZIP64 archive. The real size and offset then sit in
    // the ZIP64 end record, found through the 20-byte locator right before the classic end record.
    if (directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF || read_le(end, 10, 2) == 0xFFFF) {
        const std::string locator = read_at(end_offset - 20, 20);
        if (read_le(locator, 0, 4) != ZIP64_LOCATOR_SIG) {
            throw core::Error("Cannot write diagnostics bundle: unexpected archive layout");
        }
        // Locator offset 8 holds the position of the ZIP64 end record. Its offsets 40 and 48 hold
        // the directory size and offset.
        const std::string end64 = read_at(read_le(locator, 8, 8), 56);
        if (read_le(end64, 0, 4) != ZIP64_END_SIG) {
            throw core::Error("Cannot write diagnostics bundle: unexpected archive layout");
        }
        directory_size = read_le(end64, 40, 8);
        directory_offset = read_le(end64, 48, 8);
    }

    const std::string directory = read_at(directory_offset, static_cast<std::size_t>(directory_size));
    std::size_t renamed = 0;
    // Each central header has 46 fixed bytes before its name, extra field and comment. The name
    // length sits at 28, extra at 30, comment at 32, and the local header offset at 42.
    for (std::size_t pos = 0; pos + 46 <= directory.size();) {
        if (read_le(directory, pos, 4) != CENTRAL_HEADER_SIG) {
            throw core::Error("Cannot write diagnostics bundle: unexpected archive layout");
        }
        const auto name_len = static_cast<std::size_t>(read_le(directory, pos + 28, 2));
        const auto extra_len = static_cast<std::size_t>(read_le(directory, pos + 30, 2));
        const auto comment_len = static_cast<std::size_t>(read_le(directory, pos + 32, 2));
        const std::string name = directory.substr(pos + 46, name_len);
        const auto it = renames.find(name);
        if (it != renames.end()) {
            std::uint64_t local_offset = read_le(directory, pos + 42, 4);
            if (local_offset == 0xFFFFFFFF) {
                // The zip64 field lists only the values that overflowed, in a fixed order.
                for (std::size_t e = pos + 46 + name_len; e + 4 <= pos + 46 + name_len + extra_len;) {
                    const auto id = read_le(directory, e, 2);
                    const auto len = static_cast<std::size_t>(read_le(directory, e + 2, 2));
                    if (id == ZIP64_EXTRA_ID) {
                        std::size_t field = e + 4;
                        // The ZIP64 field stores the uncompressed size, then the compressed size,
                        // then the local offset. Each size that overflowed in the central header
                        // (offsets 24 and 20) pushes the offset 8 bytes further.
                        field += read_le(directory, pos + 24, 4) == 0xFFFFFFFF ? 8 : 0;
                        field += read_le(directory, pos + 20, 4) == 0xFFFFFFFF ? 8 : 0;
                        local_offset = read_le(directory, field, 8);
                        break;
                    }
                    e += 4 + len;
                }
            }
            // A local header is 30 fixed bytes followed by the name. Matching its signature, name
            // length and name confirms the offset before anything is overwritten.
            const std::string local = read_at(local_offset, 30 + name_len);
            if (read_le(local, 0, 4) != LOCAL_HEADER_SIG || read_le(local, 26, 2) != name_len ||
                local.compare(30, name_len, name) != 0) {
                throw core::Error("Cannot write diagnostics bundle: unexpected archive layout");
            }
            // The final name has the same length as the placeholder, so nothing after it moves and
            // every recorded offset stays valid.
            for (const std::uint64_t offset : {directory_offset + pos + 46, local_offset + 30}) {
                file.seekp(static_cast<std::streamoff>(offset));
                file.write(it->second.data(), static_cast<std::streamsize>(it->second.size()));
            }
            ++renamed;
        }
        pos += 46 + name_len + extra_len + comment_len;
    }
    file.flush();
    // Each placeholder is stored once, so the counts must match exactly. Fewer renames means a
    // placeholder was not found in the directory.
    if (!file || renamed != renames.size()) {
        throw core::Error("Cannot write diagnostics bundle: entry names could not be completed");
    }
}

struct MacCtxDeleter
{
    void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

// HMAC-SHA256 over a file read in pieces: bundles carry the whole database.
std::string hmac_file_hex(core::ByteView key, const fs::path& path)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) {
        throw core::Error("HMAC is not available");
    }
    std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    // OSSL_PARAM takes a non-const buffer, hence the local array. A size of 0 lets OpenSSL measure
    // the string.
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
        throw core::Error("Cannot start HMAC");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw core::Error("Cannot read " + path.string());
    }
    std::vector<char> piece(READ_PIECE_BYTES);
    // The last read usually stops short and sets failbit along with eofbit. Its gcount bytes are
    // still hashed, and only ending at end of file counts as success.
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0 &&
            EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(piece.data()), got) != 1) {
            throw core::Error("Cannot compute HMAC");
        }
    }
    if (!in.eof()) {
        throw core::Error("Cannot read " + path.string());
    }
    std::array<unsigned char, 32> out{};
    std::size_t out_len = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != out.size()) {
        throw core::Error("Cannot compute HMAC");
    }
    return core::to_hex(out);
}

struct BundleEntry
{
    fs::path source;
    std::string name;
    std::uint64_t size = 0;
};

void write_archive(const fs::path& output_path,
                   const std::vector<BundleEntry>& entries,
                   std::set<std::string> taken)
{
    int error_code = 0;
    ZipPtr archive(zip_open(output_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, error_code);
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw core::Error("Cannot write diagnostics bundle " + output_path.string() + ": " + message);
    }

    // added holds names already stored. taken holds every original name plus each placeholder, so
    // a placeholder never collides with a real file or another placeholder. Three "app.log"
    // entries are stored as "app.log", "app.lo0" and "app.lo1".
    std::set<std::string> added;
    std::map<std::string, std::string> renames;
    for (const auto& entry : entries) {
        std::string stored_name = entry.name;
        if (added.contains(entry.name)) {
            stored_name = make_placeholder(entry.name, taken);
            taken.insert(stored_name);
            renames.emplace(stored_name, entry.name);
        }
        added.insert(entry.name);
        // Length 0 would mean "to the end of the file" to the library.
        const auto length = entry.size == 0 ? zip_int64_t{0} : static_cast<zip_int64_t>(entry.size);
        zip_source_t* source = zip_source_file(archive.get(), entry.source.c_str(), 0, length);
        if (source == nullptr) {
            fail(entry.source.string(), archive.get());
        }
        const zip_int64_t index = zip_file_add(archive.get(), stored_name.c_str(), source, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            // On failure the source is still owned here and must be freed; on success the archive
            // owns it.
            zip_source_free(source);
            fail(entry.source.string(), archive.get());
        }
        // Deflate at the library's default level, which a level of 0 selects.
        if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) !=
            0) {
            fail(entry.source.string(), archive.get());
        }
    }
    if (zip_close(archive.get()) != 0) {
        fail(output_path.string(), archive.get());
    }
    // A successful zip_close has already freed the handle, so it is released rather than discarded
    // a second time. On failure, fail throws and the deleter discards it.
    static_cast<void>(archive.release());

    if (entries.empty()) {
        // The library writes no file for an empty archive; support still
        // expects a bundle at the path it was given.
        std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
        out.write(EMPTY_ARCHIVE.data(), static_cast<std::streamsize>(EMPTY_ARCHIVE.size()));
        if (!out) {
            throw core::Error("Cannot write diagnostics bundle " + output_path.string());
        }
    } else if (!renames.empty()) {
        rename_placeholders(output_path, renames);
    }
}

// The same file under another spelling, through a link, or as a hard link.
bool same_or_inside(const fs::path& candidate, const fs::path& protected_path)
{
    std::error_code ec;
    // equivalent catches hard links, symlinks and other spellings of the same file. It needs both
    // files to exist, so a not-yet-created output falls through to the path comparison.
    if (fs::exists(candidate, ec) && fs::exists(protected_path, ec) &&
        fs::equivalent(candidate, protected_path, ec)) {
        return true;
    }
    // Both paths are made absolute and resolved as far as they exist. The candidate counts as
    // protected when the protected path is a prefix of it: "/data/logs/out.zip" against
    // "/data/logs" is true.
    const fs::path a = fs::weakly_canonical(fs::absolute(candidate, ec), ec);
    const fs::path b = fs::weakly_canonical(fs::absolute(protected_path, ec), ec);
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) {
            continue; // a trailing separator
        }
        if (ai == a.end() || *ai != *bi) {
            return false;
        }
    }
    return true;
}

} // namespace

void check_diagnostics_output(const fs::path& output_path, const std::vector<fs::path>& inputs)
{
    // The bundle's own inputs, the database with its -wal, -shm and -journal files, and the log.
    // Writing over any of these would replace a file being read or in use.
    std::vector<fs::path> guarded = inputs;
    const fs::path db = store::get_db_path();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        guarded.push_back(db.string() + suffix);
    }
    guarded.push_back(get_log_path());
    fs::path signature = output_path;
    signature += ".sig";
    // The signature path is checked too, because signing writes "<output>.sig".
    for (const auto& target : {output_path, signature}) {
        for (const auto& input : guarded) {
            if (!input.empty() && same_or_inside(target, input)) {
                throw core::Error("Cannot write diagnostics bundle to " + target.string() +
                                  ": it would replace " + input.string() +
                                  ", which the bundle reads or Tarnwick is using");
            }
        }
    }
}

fs::path export_diagnostics_bundle(const fs::path& output_path, const std::vector<fs::path>& extra_files)
{
    std::vector<fs::path> sources;
    sources.push_back(get_log_path());
    sources.insert(sources.end(), extra_files.begin(), extra_files.end());
    check_diagnostics_output(output_path, sources);
    // A bare file name has no parent and is written to the current directory.
    if (output_path.has_parent_path()) {
        fs::create_directories(output_path.parent_path());
    }

    std::vector<BundleEntry> entries;
    std::set<std::string> taken;
    for (const auto& source : sources) {
        std::error_code ec;
        // Missing paths and non-regular files such as directories are left out instead of failing
        // the bundle.
        if (!fs::is_regular_file(source, ec)) {
            continue;
        }
        // Taken now: the log keeps growing while the bundle is written, and a
        // fixed length keeps the entry consistent with what was listed.
        const auto size = fs::file_size(source, ec);
        if (ec) {
            continue;
        }
        // Only the base name is stored, so "a/app.log" and "b/app.log" collide and the second one
        // gets a placeholder in write_archive.
        const std::string name = source.filename().string();
        entries.push_back({source, name, size});
        taken.insert(name);
    }

    // Built under a name of its own and renamed into place, so the path given
    // holds either what it held before or a whole bundle.
    const fs::path temporary = detail::make_unique_temporary_beside(output_path);
    try {
        write_archive(temporary, entries, taken);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    std::error_code ec;
    // If the rename fails, the temporary is removed so no stray file is left beside the output.
    fs::rename(temporary, output_path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw core::Error("Cannot write diagnostics bundle " + output_path.string() + ": " + ec.message());
    }
    return output_path;
}

SignedBundle export_signed_diagnostics_bundle(const fs::path& output_path,
                                              const std::vector<fs::path>& extra_files)
{
    SignedBundle out;
    // The bundle is complete and in place before hashing, so the signature covers exactly the
    // bytes at bundle_path.
    out.bundle_path = export_diagnostics_bundle(output_path, extra_files);
    out.signature_path = out.bundle_path;
    out.signature_path += ".sig";
    try {
        const std::string signature = hmac_file_hex(core::view(audit_hmac_key()), out.bundle_path);
        detail::write_file_replacing(out.signature_path, signature);
    } catch (...) {
        // A bundle without its signature cannot be told from a doctored one.
        std::error_code ignored;
        fs::remove(out.bundle_path, ignored);
        throw;
    }
    return out;
}

} // namespace platform
