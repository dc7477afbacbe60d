#pragma once

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json_text.h"
#include "core/kdf.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

/// The container written today, and the two older forms still read.
inline constexpr std::string_view MAGIC_SCV1 = "SCV1";
inline constexpr std::string_view MAGIC_SEC5 = "SEC5";
inline constexpr std::string_view MAGIC_SEC4 = "SEC4";

/// Range of the random trailer length in strict zero-knowledge mode, inclusive.
inline constexpr std::uint64_t STRICT_DECOY_TRAILER_MIN = 384;
inline constexpr std::uint64_t STRICT_DECOY_TRAILER_MAX = 1536;

/// The largest header accepted, written or read. Real headers are under 2 KiB;
/// the bound stops a damaged length field from costing an allocation of gigabytes.
inline constexpr std::uint32_t MAX_HEADER_LEN = 1u << 20;
/// The largest plaintext chunk the program writes (64 MiB).
inline constexpr std::uint64_t MAX_CHUNK_BYTES = 64ull << 20;
/// Chunk size assumed for a header without "chunk_size" when the caller gives none.
inline constexpr std::uint64_t DEFAULT_CHUNK_BYTES = 8ull << 20;

inline constexpr std::string_view UNSUPPORTED_FORMAT_MESSAGE = "Encrypted file format is not supported";
inline constexpr std::string_view HEADER_TOO_LARGE_MESSAGE =
    "Encrypted header is larger than any valid header";
inline constexpr std::string_view HEADER_TRUNCATED_MESSAGE = "Encrypted header is truncated";
inline constexpr std::string_view FRAME_TOO_LARGE_MESSAGE =
    "Encrypted chunk is larger than the container allows";

/**
 * The record behind a container header. Byte fields are raw bytes (base64
 * only in the header text). The private fields travel sealed under the data
 * key and are empty after parsing until open_private_metadata fills them.
 */
struct EncryptionMetadata
{
    std::string algorithm = "HYBRID";
    std::string kdf_profile = "ARGON2ID";
    Bytes salt;
    Bytes chunk_nonce;
    Bytes user_wrap_nonce;
    /// Empty when the container is not bound to the owner's account.
    Bytes account_wrap_nonce;
    Bytes wrapped_user_key;
    Bytes wrapped_account_key;
    std::string watermark;
    std::string owner;
    std::string original_name;
    /// Local time of encryption, "YYYY-MM-DDTHH:MM:SS".
    std::string created_at;
    /// Plaintext bytes per chunk; the last chunk may be shorter.
    std::uint64_t chunk_size = DEFAULT_CHUNK_BYTES;
    std::string source_path;
    Bytes private_meta_nonce;
    Bytes encrypted_private_metadata;
    Bytes header_signature;
    /// Random bytes after the last frame (strict zero-knowledge mode).
    std::uint64_t decoy_trailer_len = 0;
    std::int64_t version = 1;
    /// Sealed with the private fields: the plaintext length the frames hold,
    /// so that a container cut at a frame boundary is detected. Absent in
    /// containers written before it existed.
    std::optional<std::uint64_t> plaintext_size;
    /// Sealed with the private fields: the source's permission bits (the low
    /// nine bits of its mode) and modification time in nanoseconds since
    /// 1970, given back to the plain file on decryption. Absent in containers
    /// written before they were kept.
    std::optional<std::uint32_t> file_mode;
    std::optional<std::int64_t> modified_ns;
    /// Public and signed, header member "kdf_params" (last, after
    /// decoy_trailer_len): the key-derivation costs the file key was derived
    /// with, so the file opens whatever the settings in force. Absent in
    /// containers written before it existed; those are derived under the
    /// settings in force.
    std::optional<KdfParams> kdf_params;
};

/// A parsed header and the offset of the first chunk frame (8 + header length).
struct ParsedFile
{
    EncryptionMetadata metadata;
    std::uint64_t header_size = 0;
};

/// The seven fields of an "SEC4" file, each as far as the data reaches.
struct LegacySec4
{
    Bytes salt;
    Bytes data_nonce;
    Bytes user_wrap_nonce;
    Bytes account_wrap_nonce;
    Bytes user_wrapped_key;
    Bytes account_wrapped_key;
    Bytes ciphertext;
};

/// Big-endian 32-bit length fields of headers and frames.
void put_u32_be(std::uint32_t value, std::uint8_t* out) noexcept;
std::uint32_t get_u32_be(const std::uint8_t* in) noexcept;

/**
 * The header text: compact JSON, pure ASCII (lower-case \u escapes), members
 * in the fixed order version, algorithm, kdf_profile, salt, chunk_nonce,
 * user_wrap_nonce, account_wrap_nonce, wrapped_user_key, wrapped_account_key,
 * chunk_size, private_meta_nonce, private_metadata, header_signature,
 * decoy_trailer_len, then kdf_params when known (an object of whole numbers:
 * argon2_memory_mb, argon2_iterations, argon2_lanes and, for the combined
 * profile, scrypt_n, scrypt_r, scrypt_p, pbkdf2_iterations). Private fields
 * never appear. Throws core::Error when the
 * result would exceed MAX_HEADER_LEN.
 */
Bytes build_header(const EncryptionMetadata& metadata);

/// "SCV1", the big-endian header length and the header: everything before the first frame.
Bytes build_container_prefix(const EncryptionMetadata& metadata);

/**
 * Builds the record from header text. Required: salt, chunk_nonce,
 * user_wrap_nonce, account_wrap_nonce, wrapped_user_key, wrapped_account_key
 * (base64; the last three parts may be empty). Absent members take their
 * defaults (`default_chunk_size` for chunk_size); private fields found in
 * clear (older headers) are taken. Lengths and names are not validated here.
 * Throws core::Error for text that is not JSON, a missing required member,
 * a member of the wrong type or bad base64.
 */
EncryptionMetadata parse_header_bytes(ByteView header,
                                      std::uint64_t default_chunk_size = DEFAULT_CHUNK_BYTES);

/// The start of the message for a header that parses but cannot belong to
/// a container this program could open.
inline constexpr std::string_view HEADER_DAMAGED_MESSAGE = "Encrypted header is damaged";

/**
 * What makes a parsed "SCV1" header unusable before any password is tried,
 * as one line naming the member ("\"salt\" is 4 bytes, not 16"), or nullopt
 * when nothing does: a version other than 1, key and nonce fields of the
 * wrong length for the algorithm, an account wrap without its nonce or the
 * reverse, a chunk size outside 1 byte to MAX_CHUNK_BYTES. Decryption and
 * the integrity scan judge headers by this one rule (recorded costs are
 * judged apart, by kdf_params_beyond_limits).
 */
std::optional<std::string> header_problem(const EncryptionMetadata& metadata);

/// Reads the header of an "SCV1" file. Throws core::Error: UNSUPPORTED_FORMAT_MESSAGE
/// for another magic, HEADER_TRUNCATED_MESSAGE when the file ends inside the
/// header, HEADER_TOO_LARGE_MESSAGE for a length beyond MAX_HEADER_LEN (checked
/// before reading it), and the errors of parse_header_bytes.
ParsedFile parse_new_format(const std::filesystem::path& path,
                            std::uint64_t default_chunk_size = DEFAULT_CHUNK_BYTES);
/// As parse_new_format for an "SEC5" file.
ParsedFile parse_legacy_v5(const std::filesystem::path& path,
                           std::uint64_t default_chunk_size = DEFAULT_CHUNK_BYTES);

/// Splits a whole "SEC4" file. Never throws: a field that runs past the end
/// is taken short and decryption fails later.
LegacySec4 parse_legacy_sec4(ByteView data);

/// The first four bytes of the file (fewer for a shorter file). Throws core::Error when it cannot be read.
std::string get_encrypted_file_magic(const std::filesystem::path& path);
/// True for a regular file that starts with one of the three magics; never throws.
[[nodiscard]] bool is_encrypted_file(const std::filesystem::path& path) noexcept;
/// True when the container should be rewritten in the current form: always
/// for "SEC4" and "SEC5", and for "SCV1" unless the private metadata is sealed
/// and the header signed. False for anything unreadable; never throws.
[[nodiscard]] bool needs_metadata_repack(const std::filesystem::path& path) noexcept;

/// The "kdf_params" object as headers and job records hold it.
Json kdf_params_json(const KdfParams& params);
/// Reads a "kdf_params" object. Throws core::Error for anything but an
/// object of whole numbers with the three Argon2id costs, or for a member
/// this program does not know (a cost left out would make the right password
/// look wrong).
KdfParams parse_kdf_params(const Json& value);

/// The private payload: compact ASCII JSON of watermark, owner, original_name,
/// created_at, source_path and, when known, plaintext_size, file_mode and modified_ns.
Bytes private_metadata_payload(const EncryptionMetadata& metadata);
/// Seals the private payload under the data key with a fresh nonce.
void seal_private_metadata(EncryptionMetadata& metadata, ByteView data_key);
/**
 * Opens the sealed private metadata (when both nonce and value are present)
 * and overwrites each private field found in it. Throws
 * core::AuthenticationError for a wrong data key or altered bytes, core::Error
 * for a payload that is not a JSON object of the expected member types.
 */
[[nodiscard]] EncryptionMetadata open_private_metadata(EncryptionMetadata metadata, ByteView data_key);

/// The signed bytes: the thirteen public members other than the signature,
/// and kdf_params when present, sorted by name (nested members too), compact
/// ASCII JSON; recomputed from the record, not copied from the file.
Bytes header_authenticated_payload(const EncryptionMetadata& metadata);
/// HMAC-SHA256 of header_authenticated_payload keyed with the file key.
Bytes compute_header_signature(ByteView file_key, const EncryptionMetadata& metadata);
/// Compares the stored signature with a fresh one in constant time.
[[nodiscard]] bool verify_header_signature(ByteView file_key, const EncryptionMetadata& metadata);

/// The longest frame a reader accepts: the chunk size (at most
/// MAX_CHUNK_BYTES) plus the algorithm's tags.
std::uint64_t max_frame_length(const EncryptionMetadata& metadata);
/// Throws core::Error(FRAME_TOO_LARGE_MESSAGE) for a frame length field
/// beyond max_frame_length, before anything is allocated for it.
void check_frame_length(std::uint64_t length, const EncryptionMetadata& metadata);
/// False only when the sealed plaintext_size is known and differs from `total`.
[[nodiscard]] bool plaintext_size_matches(const EncryptionMetadata& metadata, std::uint64_t total) noexcept;

} // namespace core
