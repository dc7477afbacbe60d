/*
 * Reads and writes the container header, which is four magic bytes, a 4-byte big-endian length and
 * a compact JSON object of base64 members; the older SEC4 layout is instead a raw binary prefix.
 * Writers go through public_members, build_header and build_container_prefix. Readers go through
 * parse_with_magic and parse_header_bytes, which fill EncryptionMetadata leniently, with defaults
 * for absent members, and leave size and consistency checks to header_problem. Private fields are
 * sealed into their own member under the data key. The header signature is an HMAC over the sorted
 * JSON of every other public member, so it must be computed only after all of those are set.
 */
#include "core/container_format.h"

#include "core/cipher_suite.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/random.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace core {
namespace fs = std::filesystem;

namespace {

// parse_header_bytes reads these by index, so reordering the array changes which field each member
// fills.
constexpr std::array<std::string_view, 6> REQUIRED_MEMBERS = {"salt",
                                                              "chunk_nonce",
                                                              "user_wrap_nonce",
                                                              "account_wrap_nonce",
                                                              "wrapped_user_key",
                                                              "wrapped_account_key"};

// An absent member gives the fallback; a present one that is not a string, null included, throws.
std::string text_member(const Json& object, std::string_view key, std::string_view fallback)
{
    const auto it = object.find(key);
    if (it == object.end()) {
        return std::string(fallback);
    }
    if (!it->is_string()) {
        throw Error("Container member \"" + std::string(key) + "\" is not text");
    }
    return it->get<std::string>();
}

// Rewraps a decoding Error so that its message names the member; callers check is_string before
// calling.
Bytes member_bytes(const Json& value, std::string_view key)
{
    try {
        return b64d(value.get_ref<const std::string&>());
    } catch (const Error&) {
        throw Error("Container member \"" + std::string(key) + "\" is not valid base64");
    }
}

Bytes required_bytes(const Json& object, std::string_view key)
{
    const auto it = object.find(key);
    if (it == object.end()) {
        throw Error("Encrypted header lacks \"" + std::string(key) + "\"");
    }
    if (!it->is_string()) {
        throw Error("Container member \"" + std::string(key) + "\" is not text");
    }
    return member_bytes(*it, key);
}

// Absent and null both read as empty bytes, which header_problem accepts only for fields it marks
// as allowed to be empty.
Bytes optional_bytes(const Json& object, std::string_view key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        throw Error("Container member \"" + std::string(key) + "\" is not text");
    }
    return member_bytes(*it, key);
}

// Whole numbers arrive as JSON integers; older writers may have stored the
// digits as text, which reads the same.
std::int64_t whole_number(const Json& value, std::string_view key)
{
    // An unsigned value above INT64_MAX falls through to the error rather than wrapping; a float
    // matches no branch and throws.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(n);
        }
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    } else if (value.is_string()) {
        // Text is trimmed and must parse completely: " 42 " reads 42, while "42x" and "" are
        // rejected; a leading '-' parses, so "-5" reads -5.
        const std::string_view text = trim(value.get_ref<const std::string&>());
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
            return n;
        }
    }
    throw Error("Container member \"" + std::string(key) + "\" is not a whole number");
}

std::uint64_t count_member(const Json& value, std::string_view key)
{
    const std::int64_t n = whole_number(value, key);
    // Checked before the cast, since -1 would otherwise become 2^64-1.
    if (n < 0) {
        throw Error("Container member \"" + std::string(key) + "\" is negative");
    }
    return static_cast<std::uint64_t>(n);
}

// Writes every public member, header_signature included; watermark, owner, name, times and path
// are not written here and travel only inside private_metadata.
Json public_members(const EncryptionMetadata& m)
{
    Json j = Json::object();
    j["version"] = m.version;
    j["algorithm"] = m.algorithm;
    j["kdf_profile"] = m.kdf_profile;
    j["salt"] = b64e(m.salt);
    j["chunk_nonce"] = b64e(m.chunk_nonce);
    j["user_wrap_nonce"] = b64e(m.user_wrap_nonce);
    j["account_wrap_nonce"] = b64e(m.account_wrap_nonce);
    j["wrapped_user_key"] = b64e(m.wrapped_user_key);
    j["wrapped_account_key"] = b64e(m.wrapped_account_key);
    j["chunk_size"] = m.chunk_size;
    j["private_meta_nonce"] = b64e(m.private_meta_nonce);
    j["private_metadata"] = b64e(m.encrypted_private_metadata);
    j["header_signature"] = b64e(m.header_signature);
    j["decoy_trailer_len"] = m.decoy_trailer_len;
    if (m.kdf_params) {
        j["kdf_params"] = kdf_params_json(*m.kdf_params);
    }
    return j;
}

Bytes to_bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

/// A regular file open for reading. Opened without blocking and checked
/// before any read, so a FIFO or a device named as a container fails at once
/// instead of hanging the caller.
class RegularFile
{
public:
    RegularFile(const fs::path& path, const char* failure)
    {
        do {
            // Retries an open that a signal interrupted.
            m_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        } while (m_fd < 0 && errno == EINTR);
        if (m_fd < 0) {
            throw Error(failure);
        }
        struct stat st
        {
        };
        // fstat on the open descriptor rather than on the path, so the check covers the very file
        // that will be read.
        if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(m_fd);
            throw Error(path.filename().string() + " is not a regular file");
        }
    }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile() { ::close(m_fd); }

    /// Reads until `out` is full or the file ends; returns the bytes read.
    std::size_t read(std::uint8_t* out, std::size_t length)
    {
        // read may return fewer bytes than asked, so it loops; a zero return ends the file early
        // and the short count is returned for callers to compare.
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::read(m_fd, out + done, length - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw Error(std::string("Cannot read the file: ") + std::strerror(errno));
            }
            if (n == 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

private:
    int m_fd = -1;
};

ParsedFile parse_with_magic(const fs::path& path, std::string_view magic, std::uint64_t default_chunk_size)
{
    RegularFile in(path, "Cannot open the encrypted file");
    std::array<std::uint8_t, 4> head{};
    if (in.read(head.data(), head.size()) != 4 ||
        std::string_view(reinterpret_cast<const char*>(head.data()), head.size()) != magic) {
        // A file shorter than four bytes and a wrong magic both report an unsupported format.
        throw Error(std::string(UNSUPPORTED_FORMAT_MESSAGE));
    }
    std::array<std::uint8_t, 4> length_field{};
    if (in.read(length_field.data(), length_field.size()) != 4) {
        throw Error(std::string(HEADER_TRUNCATED_MESSAGE));
    }
    const std::uint32_t length = get_u32_be(length_field.data());
    // Bounded before the allocation: the length field is outside data.
    if (length > MAX_HEADER_LEN) {
        throw Error(std::string(HEADER_TOO_LARGE_MESSAGE));
    }
    Bytes header(length);
    if (in.read(header.data(), header.size()) != length) {
        throw Error(std::string(HEADER_TRUNCATED_MESSAGE));
    }
    // 8 bytes of magic and length precede the header, so a 300-byte header puts the chunk data at
    // offset 308.
    return ParsedFile{parse_header_bytes(header, default_chunk_size), 8ull + length};
}

// Reads a big-endian length of up to `width` bytes from what is left; a short
// tail gives the value of the bytes that are there, as a sliced read would.
std::size_t take_length(ByteView data, std::size_t& pos, std::size_t width)
{
    // With width 2 the bytes 0x01 0x2C give 300; if only 0x01 is left the value is 1.
    std::size_t value = 0;
    for (std::size_t i = 0; i < width && pos < data.size(); ++i, ++pos) {
        value = (value << 8) | data[pos];
    }
    return value;
}

Bytes take(ByteView data, std::size_t& pos, std::size_t count)
{
    const std::size_t start = std::min(pos, data.size());
    // Comparing count with the remaining size avoids overflowing start + count; once pos is past
    // the end every later take returns empty bytes.
    const std::size_t end = count > data.size() - start ? data.size() : start + count;
    pos = end;
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(start),
                 data.begin() + static_cast<std::ptrdiff_t>(end));
}

} // namespace

Json kdf_params_json(const KdfParams& p)
{
    // The three Argon2 costs are always written, the optional ones only when set; parse_kdf_params
    // refuses any member it does not know, so every member written here must be one it reads.
    Json j = Json::object();
    j["argon2_memory_mb"] = p.argon2_memory_mb;
    j["argon2_iterations"] = p.argon2_iterations;
    j["argon2_lanes"] = p.argon2_lanes;
    const std::pair<const char*, const std::optional<std::uint64_t>*> optional_members[] = {
        {"scrypt_n", &p.scrypt_n},
        {"scrypt_r", &p.scrypt_r},
        {"scrypt_p", &p.scrypt_p},
        {"pbkdf2_iterations", &p.pbkdf2_iterations},
    };
    for (const auto& [key, value] : optional_members) {
        if (*value) {
            j[key] = **value;
        }
    }
    if (p.batch_salt) {
        j["batch_salt"] = b64e(*p.batch_salt);
    }
    return j;
}

// Strict: a cost this reader does not know would be left out of the
// derivation, and the right password would then look wrong.
KdfParams parse_kdf_params(const Json& j)
{
    if (!j.is_object()) {
        throw Error("Container member \"kdf_params\" is not an object");
    }
    KdfParams p;
    const std::pair<const char*, std::uint64_t*> required[] = {
        {"argon2_memory_mb", &p.argon2_memory_mb},
        {"argon2_iterations", &p.argon2_iterations},
        {"argon2_lanes", &p.argon2_lanes},
    };
    const std::pair<const char*, std::optional<std::uint64_t>*> optional[] = {
        {"scrypt_n", &p.scrypt_n},
        {"scrypt_r", &p.scrypt_r},
        {"scrypt_p", &p.scrypt_p},
        {"pbkdf2_iterations", &p.pbkdf2_iterations},
    };
    for (const auto& [key, slot] : required) {
        const auto it = j.find(key);
        if (it == j.end()) {
            throw Error("Container member \"kdf_params\" lacks \"" + std::string(key) + "\"");
        }
        *slot = count_member(*it, key);
    }
    // Counts each recognised member so that the comparison with j.size() catches any extra one:
    // the three Argon2 costs plus "foo" give 3 against 4 and throw.
    std::size_t known = std::size(required);
    for (const auto& [key, slot] : optional) {
        if (const auto it = j.find(key); it != j.end()) {
            *slot = count_member(*it, key);
            ++known;
        }
    }
    if (const auto it = j.find("batch_salt"); it != j.end()) {
        if (!it->is_string()) {
            throw Error("Container member \"kdf_params\" holds a \"batch_salt\" that is not text");
        }
        // A decoding failure propagates from b64d without the member's name.
        Bytes salt = b64d(it->get<std::string>());
        if (salt.size() != SALT_LEN) {
            throw Error("Container member \"kdf_params\" holds a \"batch_salt\" of " +
                        std::to_string(salt.size()) + " bytes, not " + std::to_string(SALT_LEN));
        }
        p.batch_salt = std::move(salt);
        ++known;
    }
    if (known != j.size()) {
        throw Error("Container member \"kdf_params\" holds a cost this program does not know");
    }
    return p;
}

void put_u32_be(std::uint32_t value, std::uint8_t* out) noexcept
{
    // Big-endian: 300 is written as 00 00 01 2C.
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t get_u32_be(const std::uint8_t* in) noexcept
{
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
           std::uint32_t{in[3]};
}

Bytes build_header(const EncryptionMetadata& metadata)
{
    std::string text = dump_json(public_members(metadata), JSON_COMPACT);
    if (text.size() > MAX_HEADER_LEN) {
        // A container the reader would refuse must never be written.
        throw Error(std::string(HEADER_TOO_LARGE_MESSAGE));
    }
    return to_bytes(text);
}

Bytes build_container_prefix(const EncryptionMetadata& metadata)
{
    const Bytes header = build_header(metadata);
    Bytes out(8 + header.size());
    // Always writes the SCV1 magic; SEC4 and SEC5 are only read.
    std::copy(MAGIC_SCV1.begin(), MAGIC_SCV1.end(), out.begin());
    put_u32_be(static_cast<std::uint32_t>(header.size()), out.data() + 4);
    std::copy(header.begin(), header.end(), out.begin() + 8);
    return out;
}

EncryptionMetadata parse_header_bytes(ByteView header, std::uint64_t default_chunk_size)
{
    Json j;
    try {
        j = parse_json(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
    } catch (const Error& e) {
        throw Error(std::string("Encrypted header is not valid JSON (") + e.what() + ")");
    }
    if (!j.is_object()) {
        throw Error("Encrypted header is not a JSON object");
    }
    EncryptionMetadata m;
    // The algorithm is not checked against the supported names here; cipher_kind later maps
    // unknown names to AES-256-GCM.
    m.algorithm = text_member(j, "algorithm", "HYBRID");
    m.kdf_profile = text_member(j, "kdf_profile", "ARGON2ID");
    m.salt = required_bytes(j, REQUIRED_MEMBERS[0]);
    m.chunk_nonce = required_bytes(j, REQUIRED_MEMBERS[1]);
    m.user_wrap_nonce = required_bytes(j, REQUIRED_MEMBERS[2]);
    m.account_wrap_nonce = required_bytes(j, REQUIRED_MEMBERS[3]);
    m.wrapped_user_key = required_bytes(j, REQUIRED_MEMBERS[4]);
    m.wrapped_account_key = required_bytes(j, REQUIRED_MEMBERS[5]);
    // Headers from before the private fields were sealed carry them in clear.
    m.watermark = text_member(j, "watermark", "");
    m.owner = text_member(j, "owner", "");
    m.original_name = text_member(j, "original_name", "");
    m.created_at = text_member(j, "created_at", "");
    m.source_path = text_member(j, "source_path", "");
    const auto chunk = j.find("chunk_size");
    // The caller's default applies only when the member is absent; header_problem later rejects 0
    // or anything above MAX_CHUNK_BYTES.
    m.chunk_size = chunk == j.end() ? default_chunk_size : count_member(*chunk, "chunk_size");
    m.private_meta_nonce = optional_bytes(j, "private_meta_nonce");
    m.encrypted_private_metadata = optional_bytes(j, "private_metadata");
    m.header_signature = optional_bytes(j, "header_signature");
    const auto trailer = j.find("decoy_trailer_len");
    // Absent, null or an empty string all mean no trailer; any other string must hold a whole
    // number.
    const bool no_trailer = trailer == j.end() || trailer->is_null() ||
                            (trailer->is_string() && trailer->get_ref<const std::string&>().empty());
    m.decoy_trailer_len = no_trailer ? 0 : count_member(*trailer, "decoy_trailer_len");
    const auto version = j.find("version");
    // An absent version reads as 1; header_problem rejects every other value.
    m.version = version == j.end() ? 1 : whole_number(*version, "version");
    // A null kdf_params counts as absent.
    if (const auto params = j.find("kdf_params"); params != j.end() && !params->is_null()) {
        m.kdf_params = parse_kdf_params(*params);
    }
    return m;
}

ParsedFile parse_new_format(const fs::path& path, std::uint64_t default_chunk_size)
{
    return parse_with_magic(path, MAGIC_SCV1, default_chunk_size);
}

ParsedFile parse_legacy_v5(const fs::path& path, std::uint64_t default_chunk_size)
{
    return parse_with_magic(path, MAGIC_SEC5, default_chunk_size);
}

LegacySec4 parse_legacy_sec4(ByteView data)
{
    LegacySec4 out;
    // Starts after the four magic bytes, which are not checked here; fixed fields come first, then
    // two keys each preceded by a 2-byte length, then the ciphertext. Truncated input yields short
    // or empty fields rather than an error.
    std::size_t pos = 4;
    out.salt = take(data, pos, SALT_LEN);
    out.data_nonce = take(data, pos, NONCE_LEN);
    out.user_wrap_nonce = take(data, pos, NONCE_LEN);
    out.account_wrap_nonce = take(data, pos, NONCE_LEN);
    const std::size_t user_len = take_length(data, pos, 2);
    out.user_wrapped_key = take(data, pos, user_len);
    const std::size_t account_len = take_length(data, pos, 2);
    out.account_wrapped_key = take(data, pos, account_len);
    out.ciphertext = take(data, pos, data.size());
    return out;
}

std::string get_encrypted_file_magic(const fs::path& path)
{
    RegularFile in(path, "Cannot open the file");
    std::array<std::uint8_t, 4> head{};
    const std::size_t got = in.read(head.data(), head.size());
    // A file shorter than four bytes returns fewer characters, which match no magic.
    return std::string(reinterpret_cast<const char*>(head.data()), got);
}

bool is_encrypted_file(const fs::path& path) noexcept
{
    try {
        std::error_code ec;
        // Checked before opening so that a FIFO or device is not touched; any exception afterwards
        // reads as false.
        if (!fs::is_regular_file(path, ec)) {
            return false;
        }
        const std::string magic = get_encrypted_file_magic(path);
        return magic == MAGIC_SCV1 || magic == MAGIC_SEC4 || magic == MAGIC_SEC5;
    } catch (const std::exception&) {
        return false;
    }
}

bool needs_metadata_repack(const fs::path& path) noexcept
{
    try {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            return false;
        }
        const std::string magic = get_encrypted_file_magic(path);
        // Legacy files always need repacking; an SCV1 file needs it when the private metadata
        // nonce, its ciphertext or the signature is missing, and an unreadable header gives false.
        if (magic == MAGIC_SEC4 || magic == MAGIC_SEC5) {
            return true;
        }
        if (magic != MAGIC_SCV1) {
            return false;
        }
        const EncryptionMetadata m = parse_new_format(path).metadata;
        return m.private_meta_nonce.empty() || m.encrypted_private_metadata.empty() ||
               m.header_signature.empty();
    } catch (const std::exception&) {
        return false;
    }
}

Bytes private_metadata_payload(const EncryptionMetadata& metadata)
{
    Json j = Json::object();
    j["watermark"] = metadata.watermark;
    j["owner"] = metadata.owner;
    j["original_name"] = metadata.original_name;
    j["created_at"] = metadata.created_at;
    j["source_path"] = metadata.source_path;
    // Optional values are written only when set, so an unset one stays unset after
    // open_private_metadata.
    if (metadata.plaintext_size) {
        j["plaintext_size"] = *metadata.plaintext_size;
    }
    if (metadata.file_mode) {
        j["file_mode"] = *metadata.file_mode;
    }
    if (metadata.modified_ns) {
        j["modified_ns"] = *metadata.modified_ns;
    }
    return to_bytes(dump_json(j, JSON_COMPACT));
}

void seal_private_metadata(EncryptionMetadata& metadata, ByteView data_key)
{
    // A fresh nonce on each seal; both fields are assigned only after encryption succeeds, so a
    // throw leaves the metadata unchanged.
    Bytes nonce = random_bytes(NONCE_LEN);
    const Bytes payload = private_metadata_payload(metadata);
    metadata.encrypted_private_metadata =
        encrypt_with_algorithm(metadata.algorithm, data_key, nonce, payload);
    metadata.private_meta_nonce = std::move(nonce);
}

EncryptionMetadata open_private_metadata(EncryptionMetadata metadata, ByteView data_key)
{
    // Without both the nonce and the ciphertext, the clear-header values are returned as read.
    if (metadata.private_meta_nonce.empty() || metadata.encrypted_private_metadata.empty()) {
        return metadata;
    }
    const SecureBytes payload = decrypt_with_algorithm(
        metadata.algorithm, data_key, metadata.private_meta_nonce, metadata.encrypted_private_metadata);
    const Json j = parse_json(as_text(payload));
    if (!j.is_object()) {
        throw Error("Private metadata is not a JSON object");
    }
    // Sealed values override the clear ones, and a member missing from the sealed JSON keeps the
    // clear value.
    metadata.watermark = text_member(j, "watermark", metadata.watermark);
    metadata.owner = text_member(j, "owner", metadata.owner);
    metadata.original_name = text_member(j, "original_name", metadata.original_name);
    metadata.created_at = text_member(j, "created_at", metadata.created_at);
    metadata.source_path = text_member(j, "source_path", metadata.source_path);
    if (const auto size = j.find("plaintext_size"); size != j.end()) {
        metadata.plaintext_size = count_member(*size, "plaintext_size");
    }
    if (const auto mode = j.find("file_mode"); mode != j.end()) {
        // Permission bits only: a set-user-ID bit from a file is never given out.
        metadata.file_mode = static_cast<std::uint32_t>(count_member(*mode, "file_mode") & 0777);
    }
    if (const auto modified = j.find("modified_ns"); modified != j.end()) {
        metadata.modified_ns = whole_number(*modified, "modified_ns");
    }
    return metadata;
}

Bytes header_authenticated_payload(const EncryptionMetadata& metadata)
{
    Json j = public_members(metadata);
    // Sorted output makes the bytes independent of member order; the payload includes the sealed
    // private metadata, so it must be sealed before signing.
    j.erase("header_signature");
    return to_bytes(dump_json(j, JSON_COMPACT_SORTED));
}

Bytes compute_header_signature(ByteView file_key, const EncryptionMetadata& metadata)
{
    return hmac_sha256(file_key, header_authenticated_payload(metadata));
}

bool verify_header_signature(ByteView file_key, const EncryptionMetadata& metadata)
{
    return constant_time_equal(compute_header_signature(file_key, metadata), metadata.header_signature);
}

std::optional<std::string> header_problem(const EncryptionMetadata& m)
{
    if (m.version != 1) {
        return "\"version\" is " + std::to_string(m.version) + ", which this program does not read";
    }
    // A wrapped key is a key plus its tag overhead, which is 32 for HYBRID and 16 otherwise.
    const std::size_t wrap = KEY_LEN + cipher_overhead(m.algorithm);
    struct Field
    {
        const char* name;
        std::size_t size;
        std::size_t wanted;
        bool may_be_empty;
    };
    const Field fields[] = {
        {"salt", m.salt.size(), SALT_LEN, false},
        {"chunk_nonce", m.chunk_nonce.size(), NONCE_LEN, false},
        {"user_wrap_nonce", m.user_wrap_nonce.size(), NONCE_LEN, false},
        {"account_wrap_nonce", m.account_wrap_nonce.size(), NONCE_LEN, true},
        {"wrapped_user_key", m.wrapped_user_key.size(), wrap, false},
        {"wrapped_account_key", m.wrapped_account_key.size(), wrap, true},
        {"private_meta_nonce", m.private_meta_nonce.size(), NONCE_LEN, true},
        {"header_signature", m.header_signature.size(), 32, true},
    };
    for (const Field& f : fields) {
        if (f.size != f.wanted && !(f.may_be_empty && f.size == 0)) {
            return "\"" + std::string(f.name) + "\" is " + std::to_string(f.size) + " bytes, not " +
                   std::to_string(f.wanted);
        }
    }
    // Each account member alone passes the size check above, so the pair is checked here.
    if (m.account_wrap_nonce.empty() != m.wrapped_account_key.empty()) {
        return std::string(
            "\"account_wrap_nonce\" and \"wrapped_account_key\" must be both present or both empty");
    }
    const bool batch = is_batch_profile(m.kdf_profile);
    const bool batch_salt = m.kdf_params && m.kdf_params->batch_salt;
    // A batch profile must carry a batch salt, and a salt without a batch profile is refused.
    if (batch != batch_salt) {
        return batch ? "\"kdf_profile\" " + m.kdf_profile + " needs a batch salt in \"kdf_params\""
                     : "\"kdf_params\" holds a batch salt that \"kdf_profile\" " + m.kdf_profile +
                           " does not use";
    }
    if (m.chunk_size == 0 || m.chunk_size > MAX_CHUNK_BYTES) {
        return "\"chunk_size\" of " + std::to_string(m.chunk_size) + " is outside 1 to " +
               std::to_string(MAX_CHUNK_BYTES);
    }
    return std::nullopt;
}

std::uint64_t max_frame_length(const EncryptionMetadata& metadata)
{
    // An invalid chunk size is clamped to MAX_CHUNK_BYTES, so the bound stays finite even if
    // header_problem was not called: a chunk_size of 0 gives MAX_CHUNK_BYTES plus the overhead.
    const std::uint64_t chunk = metadata.chunk_size == 0 || metadata.chunk_size > MAX_CHUNK_BYTES
                                    ? MAX_CHUNK_BYTES
                                    : metadata.chunk_size;
    return chunk + cipher_overhead(metadata.algorithm);
}

void check_frame_length(std::uint64_t length, const EncryptionMetadata& metadata)
{
    if (length > max_frame_length(metadata)) {
        throw Error(std::string(FRAME_TOO_LARGE_MESSAGE));
    }
}

bool plaintext_size_matches(const EncryptionMetadata& metadata, std::uint64_t total) noexcept
{
    // Without a recorded size, any total is accepted.
    return !metadata.plaintext_size || *metadata.plaintext_size == total;
}

} // namespace core
