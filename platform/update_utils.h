#pragma once

// The release manifest, its Ed25519 signature and the download of a package.
// Packages are only stored in the data folder, never started.

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/json_text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// A manifest signature that does not verify.
class SignatureError : public core::Error
{
public:
    using core::Error::Error;
};

/// Time limits of the network requests.
inline constexpr long MANIFEST_TIMEOUT_SECONDS = 10;
inline constexpr long DOWNLOAD_TIMEOUT_SECONDS = 20;
/// Files are hashed and written in pieces of this size.
inline constexpr std::size_t UPDATE_PIECE_BYTES = 1048576;
/// The name of a package whose address ends in "/".
inline constexpr std::string_view DEFAULT_UPDATE_FILE_NAME = "tarnwick-update.bin";

/// The folder "release" in the resource folder, holding "version.json",
/// "version.sig" and "update-public-key.pem" from the release process.
std::filesystem::path release_dir();
/// "update-public-key.pem" in release_dir().
std::filesystem::path update_public_key_path();
/// The folder "updates" in the data folder (created).
std::filesystem::path updates_dir();

struct UpdateManifest
{
    /// The parsed manifest (a JSON object).
    core::Json data;
    /// The bytes exactly as obtained; the signature covers these, not a re-serialisation.
    std::string raw;
};

/// The manifest source to use when none is given: the trimmed content of
/// "update_url.txt" in the data folder when that file exists, else the path of
/// "version.json" in release_dir(). No remote address is built in.
std::string default_update_source();

/// Whether the source is an address ("http://" or "https://") rather than a path.
bool is_update_address(std::string_view source);

/// Reads the manifest from a file path, or fetches it from an address (10-second
/// limit, redirects followed, TLS verified). Throws core::Error for network and
/// file failures and for text that is not a JSON object.
UpdateManifest load_manifest(std::string_view source);

/// The raw signature bytes: for an address, the address cut at its last "."
/// with ".sig" appended; for a path, the path with its extension replaced by
/// ".sig". Throws core::Error when it cannot be read or fetched.
core::Bytes load_signature_for_manifest(std::string_view source);

/// True when the signature of `source` verifies over `raw_manifest` with the
/// release public key. False, without reading the signature, when the key file
/// is missing or holds no Ed25519 public key. Throws SignatureError for a
/// signature that does not verify and core::Error when it cannot be loaded.
[[nodiscard]] bool verify_manifest_signature(std::string_view source, core::ByteView raw_manifest);

/// Lower-case hex SHA-256 of the file, read in 1 MiB pieces. Throws core::Error.
std::string sha256_path(const std::filesystem::path& path);

/// The name a download is saved under: `target_name` when given, else the last
/// segment of the address's path, else "tarnwick-update.bin". Separators,
/// control characters and names made only of dots are never used as given, so
/// the file always lands directly in the updates folder.
std::string update_file_name(std::string_view address, const std::optional<std::string>& target_name = {});

/// Downloads the address into the updates folder (20-second limit per network
/// operation, written in 1 MiB pieces), replacing a file of that name, and
/// returns the file's path. Only http and https are followed. Throws
/// core::Error; an interrupted download leaves its partial file.
std::filesystem::path download_release(std::string_view address,
                                       const std::optional<std::string>& target_name = {});

/// True when the file's digest equals the expected one (trimmed, any case);
/// false when the expected digest is empty or differs.
[[nodiscard]] bool verify_download_hash(const std::filesystem::path& path, std::string_view expected_sha256);

/// download_release into "<name>.part", then, when `expected_sha256` is not
/// blank, the digest check: a package that does not match is deleted and
/// core::Error ("Downloaded update hash verification failed") is thrown; a
/// package that passes is renamed to its name, replacing an older one.
std::filesystem::path download_verified_release(std::string_view address,
                                                std::string_view expected_sha256,
                                                const std::optional<std::string>& target_name = {});

} // namespace platform
