/*
 * Loads a release manifest from a path or web address and verifies its Ed25519 signature against a
 * key in the resource folder. It also downloads packages into the data folder, with an optional
 * SHA-256 check. Every network request goes through fetch, which sets up one curl handle for http
 * and https only, with TLS verification. fetch streams the body into a BodySink: a string for
 * manifests and signatures, or a 1 MiB buffer flushed into a file for packages.
 * download_verified_release chains update_file_name, download_release, verify_download_hash and a
 * rename, so a package appears under its final name only after passing.
 */
#include "platform/update_utils.h"

#include "core/environment.h"
#include "store/db.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

namespace {

// Comma-separated scheme list in the form the *_PROTOCOLS_STR options take; .data() is passed as a
// C string, which works because the literal ends in a NUL.
constexpr std::string_view ALLOWED_PROTOCOLS = "http,https";
constexpr long MAX_REDIRECTS = 5;

// Each overload matches one curl cleanup function, so one deleter type can own easy handles, URL
// handles and curl-allocated strings.
struct CurlDeleter
{
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
    void operator()(char* text) const noexcept { curl_free(text); }
};
struct OpenSslDeleter
{
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

void init_curl_once()
{
    static std::once_flag once;
    // curl_global_init runs once per process, before the first handle or URL object, whichever
    // function needs one first.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a response body goes: memory for the manifest and its signature, a
// file (in 1 MiB pieces) for a package.
struct BodySink
{
    // Callers set exactly one of memory and file; on_body checks memory first.
    std::string* memory = nullptr;
    std::ofstream* file = nullptr;
    std::vector<char> piece;
    bool write_failed = false;

    // Writes out whatever piece holds, then reports whether any write so far has failed;
    // write_failed is sticky, so a later good flush still returns false.
    bool flush()
    {
        if (file != nullptr && !piece.empty()) {
            file->write(piece.data(), static_cast<std::streamsize>(piece.size()));
            piece.clear();
            write_failed = write_failed || !*file;
        }
        return !write_failed;
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    if (sink->memory != nullptr) {
        sink->memory->append(data, bytes);
        return bytes;
    }
    std::size_t used = 0;
    while (used < bytes) {
        // Fills the piece up to UPDATE_PIECE_BYTES: with 1048000 bytes buffered and a 16384-byte
        // call, 576 bytes complete the piece, it is flushed, and the other 15808 start a new one.
        const std::size_t take = std::min(bytes - used, UPDATE_PIECE_BYTES - sink->piece.size());
        sink->piece.insert(sink->piece.end(), data + used, data + used + take);
        used += take;
        if (sink->piece.size() == UPDATE_PIECE_BYTES && !sink->flush()) {
            return 0; // tells the library to stop with a write error
        }
    }
    return bytes;
}

// Manifests and signatures pass {10, 0}; package downloads pass {0, 20}.
struct FetchLimits
{
    /// Whole-request limit in seconds, or 0 for none.
    long total_seconds = 0;
    /// Limit for connecting and for any stall of the transfer, or 0 for none.
    long per_operation_seconds = 0;
};

void fetch(std::string_view address, BodySink& sink, const FetchLimits& limits)
{
    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        throw core::Error("Cannot start a network request");
    }
    // Copied into a std::string, so the handle gets a NUL-terminated URL that lives until the
    // request is done.
    const std::string url(address);
    // The error buffer must outlive curl_easy_perform; it starts zero-filled, so an empty message
    // can be detected afterwards.
    std::array<char, CURL_ERROR_SIZE> error{};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
    // Only web addresses: a manifest must not be able to point the download
    // at a local file or another protocol, not even through a redirect.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS.data());
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS.data());
    // Stated rather than inherited: a package or manifest from an unverified
    // peer is worthless whatever its digest says.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // At most MAX_REDIRECTS redirects are followed, each limited to the protocols set above.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // FAILONERROR turns an HTTP status of 400 or above into a transfer error, so an error page is
    // never taken for a manifest or package.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // NOSIGNAL stops curl from using signals for its timeouts, which matters when requests run off
    // the main thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (limits.total_seconds > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.total_seconds);
    }
    if (limits.per_operation_seconds > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.per_operation_seconds);
        // A transfer averaging under 1 byte per second over per_operation_seconds counts as
        // stalled: with 20, twenty seconds without data end the download.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.per_operation_seconds);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(h);
    // flush runs even after a failed transfer, so the bytes already received reach the file before
    // the error is thrown.
    const bool flushed = sink.flush();
    if (rc != CURLE_OK || !flushed) {
        std::string detail =
            error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(rc));
        // A failed file write takes precedence over curl's message, so the error names the disk
        // rather than the network.
        if (sink.write_failed) {
            detail = "cannot write the downloaded file";
        }
        throw core::Error("Request to " + url + " failed: " + detail);
    }
}

std::string fetch_text(std::string_view address)
{
    std::string body;
    BodySink sink;
    sink.memory = &body;
    fetch(address, sink, {MANIFEST_TIMEOUT_SECONDS, 0});
    return body;
}

std::string read_whole_file(const fs::path& path, std::string_view what)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw core::Error("Cannot read " + std::string(what) + " " + path.string());
    }
    // Reads the whole file into memory; bad() tells a read error apart from the normal end of
    // file.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw core::Error("Cannot read " + std::string(what) + " " + path.string());
    }
    return text;
}

// The last segment of the address's path, as written (no percent-decoding).
std::string last_path_segment(std::string_view address)
{
    init_curl_once();
    std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
    const std::string text(address);
    // CURLU_PATH_AS_IS keeps "." and ".." segments unresolved, so the segment is what the address
    // literally ends with.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
        throw core::Error("Invalid update address: " + text);
    }
    char* raw_path = nullptr;
    // A path that cannot be extracted gives an empty name, which update_file_name replaces with
    // the default.
    if (curl_url_get(url.get(), CURLUPART_PATH, &raw_path, 0) != CURLUE_OK || raw_path == nullptr) {
        return {};
    }
    const std::unique_ptr<char, CurlDeleter> owned(raw_path);
    const std::string_view path(raw_path);
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A name that cannot leave the folder it is joined to: no separators, no
// control characters, and never "." or "..".
std::string clean_file_name(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Each separator or control byte becomes '_', so "a/b" turns into "a_b" and never names a
        // subfolder.
        out += (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) ? '_' : c;
    }
    // The empty name and names made only of dots, such as ".", ".." or "...", fall back to the
    // default.
    if (out.find_first_not_of('.') == std::string::npos) {
        return std::string(DEFAULT_UPDATE_FILE_NAME);
    }
    return out;
}

} // namespace

fs::path release_dir()
{
    return core::resource_dir() / "release";
}

fs::path update_public_key_path()
{
    return release_dir() / "update-public-key.pem";
}

fs::path updates_dir()
{
    const fs::path dir = store::get_app_dir() / "updates";
    fs::create_directories(dir);
    return dir;
}

std::string default_update_source()
{
    // A file in the data folder takes precedence over the packaged source; its trimmed content is
    // used as a path or an address.
    const fs::path override_file = store::get_app_dir() / "update_url.txt";
    std::error_code ec;
    if (fs::is_regular_file(override_file, ec)) {
        return std::string(core::trim(read_whole_file(override_file, "update source")));
    }
    return (release_dir() / "version.json").string();
}

bool is_update_address(std::string_view source)
{
    return source.starts_with("http://") || source.starts_with("https://");
}

UpdateManifest load_manifest(std::string_view source)
{
    UpdateManifest manifest;
    // Any source without one of the two prefixes is read as a local file path.
    manifest.raw =
        is_update_address(source) ? fetch_text(source) : read_whole_file(fs::path(source), "update manifest");
    manifest.data = core::parse_json(manifest.raw);
    if (!manifest.data.is_object()) {
        throw core::Error("Invalid update manifest: not a JSON object");
    }
    return manifest;
}

core::Bytes load_signature_for_manifest(std::string_view source)
{
    std::string raw;
    if (is_update_address(source)) {
        const auto dot = source.rfind('.');
        std::string address(dot == std::string_view::npos ? source : source.substr(0, dot));
        address += ".sig";
        raw = fetch_text(address);
    } else {
        fs::path path(source);
        // replace_extension also adds ".sig" when the path has none, so "manifest" becomes
        // "manifest.sig".
        path.replace_extension(".sig");
        raw = read_whole_file(path, "update signature");
    }
    return core::Bytes(raw.begin(), raw.end());
}

bool verify_manifest_signature(std::string_view source, core::ByteView raw_manifest)
{
    const fs::path key_path = update_public_key_path();
    std::error_code ec;
    // A missing key gives false without fetching the signature, so only a true result means the
    // manifest was checked.
    if (!fs::is_regular_file(key_path, ec)) {
        return false;
    }
    std::unique_ptr<BIO, OpenSslDeleter> bio(BIO_new_file(key_path.c_str(), "rb"));
    if (!bio) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, OpenSslDeleter> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // Only an Ed25519 key is accepted; a PEM that holds any other key type also gives false.
    if (!key || EVP_PKEY_is_a(key.get(), "ED25519") != 1) {
        return false;
    }

    // The signature is loaded only after a usable key is found; a missing signature throws from
    // here.
    const core::Bytes signature = load_signature_for_manifest(source);
    std::unique_ptr<EVP_MD_CTX, OpenSslDeleter> ctx(EVP_MD_CTX_new());
    // Ed25519 signs the message itself, so there is no separate digest.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        throw core::Error("Cannot start signature verification");
    }
    // One-shot EVP_DigestVerify is used because Ed25519 cannot verify in streamed updates; any
    // result other than 1, a malformed signature included, throws SignatureError.
    if (EVP_DigestVerify(
            ctx.get(), signature.data(), signature.size(), raw_manifest.data(), raw_manifest.size()) != 1) {
        throw SignatureError("Update manifest signature is invalid");
    }
    return true;
}

std::string sha256_path(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw core::Error("Cannot read " + path.string());
    }
    std::unique_ptr<EVP_MD_CTX, OpenSslDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw core::Error("Cannot start SHA-256");
    }
    // The buffer is on the heap, so a 1 MiB piece does not sit on the stack.
    std::vector<char> piece(UPDATE_PIECE_BYTES);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0 && EVP_DigestUpdate(ctx.get(), piece.data(), got) != 1) {
            throw core::Error("Cannot compute SHA-256");
        }
    }
    // The loop also ends on a read error; only reaching end of file counts as having read the
    // whole file.
    if (!in.eof()) {
        throw core::Error("Cannot read " + path.string());
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
        throw core::Error("Cannot compute SHA-256");
    }
    return core::to_hex(std::span<const std::uint8_t>(digest.data(), length));
}

std::string update_file_name(std::string_view address, const std::optional<std::string>& target_name)
{
    // An empty target_name counts as absent, so the address decides the name.
    std::string name = target_name && !target_name->empty() ? *target_name : last_path_segment(address);
    if (name.empty()) {
        return std::string(DEFAULT_UPDATE_FILE_NAME);
    }
    return clean_file_name(name);
}

fs::path download_release(std::string_view address, const std::optional<std::string>& target_name)
{
    if (!is_update_address(address)) {
        throw core::Error("Update downloads need an http or https address");
    }
    const fs::path folder = updates_dir();
    const fs::path target = folder / update_file_name(address, target_name);
    // The joined file must sit directly in the updates folder.
    if (target.parent_path() != folder) {
        throw core::Error("Invalid update file name");
    }
    // trunc replaces an existing file of the same name instead of appending to it.
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw core::Error("Cannot write " + target.string());
    }
    BodySink sink;
    sink.file = &file;
    // Reserving a full piece up front keeps the buffer from growing during the first megabyte.
    sink.piece.reserve(UPDATE_PIECE_BYTES);
    try {
        fetch(address, sink, {0, DOWNLOAD_TIMEOUT_SECONDS});
    } catch (const core::Error&) {
        // A refused request (an error status, no connection) leaves no empty
        // file behind; a transfer cut short keeps what arrived.
        file.close();
        std::error_code ec;
        // Only an empty file is removed; if its size cannot be read, the file stays.
        if (fs::file_size(target, ec) == 0 && !ec) {
            fs::remove(target, ec);
        }
        // The original error is rethrown unchanged after the cleanup.
        throw;
    }
    file.close();
    // close flushes the stream's own buffer, so a disk error can first show here.
    if (!file) {
        throw core::Error("Cannot write " + target.string());
    }
    return target;
}

bool verify_download_hash(const fs::path& path, std::string_view expected_sha256)
{
    // Trimmed and lower-cased, so " ABC..." matches the lower-case digest sha256_path returns.
    const std::string expected = core::to_lower_ascii(core::trim(expected_sha256));
    if (expected.empty()) {
        return false;
    }
    const std::string actual = sha256_path(path);
    // True only when the two hex strings match in full; a truncated expected digest does not
    // match.
    return core::constant_time_equal(core::as_bytes(actual), core::as_bytes(expected));
}

fs::path download_verified_release(std::string_view address,
                                   std::string_view expected_sha256,
                                   const std::optional<std::string>& target_name)
{
    // The package only gets its own name once it is known to be the one the manifest vouches
    // for; until then, and after a failure, it is a ".part" file nothing would take for a package.
    const std::string name = update_file_name(address, target_name);
    // name is already cleaned, so "<name>.part" stays directly in the updates folder next to the
    // final name.
    const fs::path partial = download_release(address, name + ".part");
    std::error_code ec;
    // With a blank expected digest no hash is computed, and the .part file goes straight to the
    // rename.
    if (!core::trim(expected_sha256).empty() && !verify_download_hash(partial, expected_sha256)) {
        fs::remove(partial, ec);
        throw core::Error("Downloaded update hash verification failed");
    }
    // The final path is built from the .part file's own folder, so the rename stays within one
    // folder.
    const fs::path path = partial.parent_path() / name;
    // rename replaces an existing package of that name; on failure the partial file is removed
    // before throwing.
    fs::rename(partial, path, ec);
    if (ec) {
        fs::remove(partial, ec);
        throw core::Error("Cannot store the update package as " + path.string());
    }
    return path;
}

} // namespace platform
