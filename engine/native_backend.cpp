/*
 * Loads a shared library of AES-GCM routines and wraps its exports so that the rest of the engine
 * can seal and open data through it. NativeBackend tries each path from dll_paths in turn and
 * keeps the first library that loads and binds all eight exports; otherwise it stays unavailable.
 * Every cipher method then checks availability and throws core::Error on any failure. The
 * seal_into and open_into helpers fix the exact output size (plaintext plus tag, or sealed input
 * minus tag) and demand that the export wrote exactly that many bytes. Sessions are opaque integer
 * handles that must be created before use and released afterwards. One process-wide backend is
 * built on first use by native_backend(), which is never destroyed, and the free functions at the
 * end forward to it.
 */
#include "engine/native_backend.h"

#include "core/environment.h"
#include "core/errors.h"
#include "native/aead_engine.h"

#include <algorithm>
#include <dlfcn.h>
#include <system_error>

namespace engine {
namespace fs = std::filesystem;

// Function pointers typed by the library header's own declarations; the constructor keeps a set
// only when every one of them was bound, so code that checks available() can call any of them.
struct NativeBackend::Exports
{
    decltype(&tarn_create_aesgcm_session) create_session = nullptr;
    decltype(&tarn_decrypt_aesgcm) decrypt = nullptr;
    decltype(&tarn_encrypt_aesgcm) encrypt = nullptr;
    decltype(&tarn_recommended_chunk_bytes) recommended_chunk_bytes = nullptr;
    decltype(&tarn_release_aesgcm_session) release_session = nullptr;
    decltype(&tarn_session_decrypt_aesgcm) session_decrypt = nullptr;
    decltype(&tarn_session_encrypt_aesgcm) session_encrypt = nullptr;
    decltype(&tarn_version) version = nullptr;
};

namespace {

constexpr std::size_t TAG_LEN = core::TAG_LEN;
constexpr std::uint64_t MIB = 1048576;

// Looks up one export and stores it cast to the slot's pointer type (null when absent). Returning
// false lets the && chain in the constructor stop at the first missing symbol.
template <typename Fn> bool bind(void* library, const char* name, Fn& out)
{
    void* symbol = ::dlsym(library, name);
    out = reinterpret_cast<Fn>(symbol);
    return symbol != nullptr;
}

// Keeps the valid UTF-8 sequences of the text and drops every other byte.
std::string valid_utf8(std::string_view text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // len stays 0 for a continuation byte or a lead byte of 0xf8 or above, which makes ok
        // false, so that byte is dropped on its own.
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            len = 1;
            cp = lead;
        } else if ((lead & 0xe0) == 0xc0) {
            len = 2;
            cp = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            len = 3;
            cp = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            len = 4;
            cp = lead & 0x07;
        }
        bool ok = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            ok = (next & 0xc0) == 0x80;
            cp = (cp << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
        static constexpr std::uint32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
        // MIN_FOR_LEN is indexed by len. For example, "\xc3\xa9" gives cp = (0x03 << 6) | 0x29 =
        // 0xe9, which is at least 0x80 and is kept. "\xc0\x80" gives cp 0, which is below 0x80 and
        // so is rejected as overlong.
        ok = ok && cp >= MIN_FOR_LEN[len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            // A bad sequence advances by one byte only, so the bytes after its lead are examined
            // afresh; each stray continuation byte is then dropped on its own.
            ++i;
        }
    }
    return out;
}

// The library refuses null pointers even for empty input, and an empty span
// may carry one.
const std::uint8_t* non_null(core::ByteView bytes) noexcept
{
    // Static so the pointer stays valid after return; with a size of 0 the library reads nothing
    // from it.
    static const std::uint8_t EMPTY = 0;
    return bytes.data() != nullptr ? bytes.data() : &EMPTY;
}

[[noreturn]] void fail(std::string_view message)
{
    throw core::Error(std::string(message));
}

// What opening `sealed` yields: everything but the tag.
std::size_t opened_size(core::ByteView sealed) noexcept
{
    // A sealed input of TAG_LEN bytes or fewer yields 0, so such input gets an empty output rather
    // than an underflowed size.
    return sealed.size() > TAG_LEN ? sealed.size() - TAG_LEN : 0;
}

// Runs one sealing export into `out`, which holds the plaintext and the tag;
// `call(output, capacity, &written)` returns the export's status. Anything but
// a success that filled the whole output fails with `failure`.
template <typename Call>
void seal_into(core::ByteView plaintext, std::uint8_t* out, std::string_view failure, Call&& call)
{
    std::size_t written = 0;
    // The caller must provide plaintext.size() + TAG_LEN writable bytes at out, which is the size
    // that encrypt_aesgcm and session_encrypt_aesgcm allocate.
    const std::size_t capacity = plaintext.size() + TAG_LEN;
    // A status of 0 means failure; a short write is treated the same way, so a caller never gets a
    // partly filled buffer back silently.
    if (call(out, capacity, &written) == 0 || written != capacity) {
        fail(failure);
    }
}

// As seal_into for an opening export. The library refuses an output of no
// bytes, so an empty plaintext gets one spare byte that it must leave unused.
template <typename Call>
void open_into(core::ByteView sealed, std::uint8_t* out, std::string_view failure, Call&& call)
{
    std::uint8_t spare = 0;
    const std::size_t capacity = opened_size(sealed);
    std::size_t written = 0;
    // When the plaintext is empty, the export is given the spare byte with a capacity of 1, yet
    // written must still come back as 0 for success.
    if (call(capacity > 0 ? out : &spare, std::max<std::size_t>(capacity, 1), &written) == 0 ||
        written != capacity) {
        fail(failure);
    }
}

} // namespace

// Candidates in order of preference: the native build output, then the bundled assets, then the
// private library directory. The constructor takes the first one that works.
std::vector<fs::path> dll_paths(const fs::path& resource_dir)
{
    return {resource_dir / "native" / "build" / NATIVE_LIBRARY_FILE,
            resource_dir / "assets" / NATIVE_LIBRARY_FILE,
            core::private_library_dir() / NATIVE_LIBRARY_FILE};
}

// Never fails outright: when no candidate works, m_library stays null and every cipher method
// reports NATIVE_UNAVAILABLE_MESSAGE or NATIVE_SESSION_UNAVAILABLE instead.
NativeBackend::NativeBackend(const fs::path& resource_dir)
{
    for (const fs::path& candidate : dll_paths(resource_dir)) {
        std::error_code ec;
        // An error while checking counts as "not a regular file", so the candidate is skipped
        // rather than thrown on.
        if (!fs::is_regular_file(candidate, ec)) {
            continue;
        }
        // An absolute path containing a slash: the dynamic loader never
        // consults its search path for it.
        const fs::path full = fs::absolute(candidate, ec);
        if (ec) {
            continue;
        }
        // RTLD_NOW resolves every symbol at load, so a library with unresolved dependencies fails
        // here and not at its first call. RTLD_LOCAL keeps its symbols out of the global
        // namespace.
        void* library = ::dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            continue;
        }
        auto exports = std::make_unique<Exports>();
        Exports& e = *exports;
        const bool bound = bind(library, "tarn_create_aesgcm_session", e.create_session) &&
                           bind(library, "tarn_decrypt_aesgcm", e.decrypt) &&
                           bind(library, "tarn_encrypt_aesgcm", e.encrypt) &&
                           bind(library, "tarn_recommended_chunk_bytes", e.recommended_chunk_bytes) &&
                           bind(library, "tarn_release_aesgcm_session", e.release_session) &&
                           bind(library, "tarn_session_decrypt_aesgcm", e.session_decrypt) &&
                           bind(library, "tarn_session_encrypt_aesgcm", e.session_encrypt) &&
                           bind(library, "tarn_version", e.version);
        // A library missing any export is unloaded and the next candidate is tried.
        if (!bound) {
            ::dlclose(library);
            continue;
        }
        // These are set together, and only after a full binding, so available() being true implies
        // that m_exports is populated.
        m_library = library;
        m_path = full;
        m_exports = std::move(exports);
        return;
    }
}

// Unloads the library only if one was kept; candidates that failed were already closed in the
// constructor.
NativeBackend::~NativeBackend()
{
    if (m_library != nullptr) {
        ::dlclose(m_library);
    }
}

bool NativeBackend::available() const noexcept
{
    return m_library != nullptr;
}

// Returns the fallback text when no library is loaded, "native" when the export gives null, and
// otherwise the library's text with any invalid UTF-8 bytes removed.
std::string NativeBackend::version() const
{
    if (!available()) {
        return std::string(SOFTWARE_FALLBACK_VERSION);
    }
    const char* text = m_exports->version();
    if (text == nullptr) {
        return "native";
    }
    return valid_utf8(text);
}

BackendStatus NativeBackend::status() const
{
    // The path is empty when no library was loaded.
    return BackendStatus{available(), version(), m_path ? m_path->string() : std::string()};
}

std::size_t NativeBackend::recommended_chunk_bytes(std::uint64_t total_size, std::uint64_t preferred_mb) const
{
    if (available()) {
        return m_exports->recommended_chunk_bytes(static_cast<std::size_t>(total_size),
                                                  static_cast<std::size_t>(preferred_mb));
    }
    // Without the library, total_size is ignored: preferred_mb is capped at 64 and the result is
    // at least 1 MiB. So 0 gives 1 MiB, 8 gives 8 MiB and 200 gives 64 MiB.
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(MIB, std::min<std::uint64_t>(preferred_mb, 64) * MIB));
}

void NativeBackend::encrypt_aesgcm_into(core::ByteView key,
                                        core::ByteView nonce,
                                        core::ByteView plaintext,
                                        std::uint8_t* out) const
{
    // Checked first, because m_exports is null while unavailable.
    if (!available()) {
        fail(NATIVE_UNAVAILABLE_MESSAGE);
    }
    seal_into(plaintext,
              out,
              NATIVE_ENCRYPT_FAILED,
              [&](std::uint8_t* output, std::size_t capacity, std::size_t* written) {
                  return m_exports->encrypt(non_null(key),
                                            key.size(),
                                            non_null(nonce),
                                            nonce.size(),
                                            non_null(plaintext),
                                            plaintext.size(),
                                            output,
                                            capacity,
                                            written);
              });
}

void NativeBackend::decrypt_aesgcm_into(core::ByteView key,
                                        core::ByteView nonce,
                                        core::ByteView sealed,
                                        std::uint8_t* out) const
{
    if (!available()) {
        fail(NATIVE_UNAVAILABLE_MESSAGE);
    }
    open_into(sealed,
              out,
              NATIVE_DECRYPT_FAILED,
              [&](std::uint8_t* output, std::size_t capacity, std::size_t* written) {
                  return m_exports->decrypt(non_null(key),
                                            key.size(),
                                            non_null(nonce),
                                            nonce.size(),
                                            non_null(sealed),
                                            sealed.size(),
                                            output,
                                            capacity,
                                            written);
              });
}

// The session pointer travels as an integer handle. It is never 0, because a null session fails
// here, so 0 can serve as "no session" elsewhere.
std::uintptr_t NativeBackend::create_aesgcm_session(core::ByteView key) const
{
    if (!available()) {
        fail(core::NATIVE_SESSION_UNAVAILABLE);
    }
    tarn_aesgcm_session* session = m_exports->create_session(non_null(key), key.size());
    if (session == nullptr) {
        fail(NATIVE_SESSION_CREATE_FAILED);
    }
    return reinterpret_cast<std::uintptr_t>(session);
}

// Silently ignores handle 0 and an unloaded library, so it can run in cleanup paths without
// throwing.
void NativeBackend::release_aesgcm_session(std::uintptr_t handle) const noexcept
{
    if (available() && handle != 0) {
        m_exports->release_session(reinterpret_cast<tarn_aesgcm_session*>(handle));
    }
}

void NativeBackend::session_encrypt_aesgcm_into(std::uintptr_t handle,
                                                core::ByteView nonce,
                                                core::ByteView plaintext,
                                                std::uint8_t* out) const
{
    // Handle 0 is treated as "no session", the same as a missing library.
    if (!available() || handle == 0) {
        fail(core::NATIVE_SESSION_UNAVAILABLE);
    }
    seal_into(plaintext,
              out,
              NATIVE_SESSION_ENCRYPT_FAILED,
              [&](std::uint8_t* output, std::size_t capacity, std::size_t* written) {
                  return m_exports->session_encrypt(reinterpret_cast<tarn_aesgcm_session*>(handle),
                                                    non_null(nonce),
                                                    nonce.size(),
                                                    non_null(plaintext),
                                                    plaintext.size(),
                                                    output,
                                                    capacity,
                                                    written);
              });
}

void NativeBackend::session_decrypt_aesgcm_into(std::uintptr_t handle,
                                                core::ByteView nonce,
                                                core::ByteView sealed,
                                                std::uint8_t* out) const
{
    if (!available() || handle == 0) {
        fail(core::NATIVE_SESSION_UNAVAILABLE);
    }
    open_into(sealed,
              out,
              NATIVE_SESSION_DECRYPT_FAILED,
              [&](std::uint8_t* output, std::size_t capacity, std::size_t* written) {
                  return m_exports->session_decrypt(reinterpret_cast<tarn_aesgcm_session*>(handle),
                                                    non_null(nonce),
                                                    nonce.size(),
                                                    non_null(sealed),
                                                    sealed.size(),
                                                    output,
                                                    capacity,
                                                    written);
              });
}

// Allocates exactly the capacity that seal_into requires.
core::Bytes
NativeBackend::encrypt_aesgcm(core::ByteView key, core::ByteView nonce, core::ByteView plaintext) const
{
    core::Bytes out(plaintext.size() + TAG_LEN);
    encrypt_aesgcm_into(key, nonce, plaintext, out.data());
    return out;
}

core::SecureBytes
NativeBackend::decrypt_aesgcm(core::ByteView key, core::ByteView nonce, core::ByteView sealed) const
{
    // The plaintext goes into SecureBytes; the sealed outputs above use plain Bytes.
    core::SecureBytes out(opened_size(sealed));
    decrypt_aesgcm_into(key, nonce, sealed, out.data());
    return out;
}

core::Bytes NativeBackend::session_encrypt_aesgcm(std::uintptr_t handle,
                                                  core::ByteView nonce,
                                                  core::ByteView plaintext) const
{
    core::Bytes out(plaintext.size() + TAG_LEN);
    session_encrypt_aesgcm_into(handle, nonce, plaintext, out.data());
    return out;
}

core::SecureBytes NativeBackend::session_decrypt_aesgcm(std::uintptr_t handle,
                                                        core::ByteView nonce,
                                                        core::ByteView sealed) const
{
    core::SecureBytes out(opened_size(sealed));
    session_decrypt_aesgcm_into(handle, nonce, sealed, out.data());
    return out;
}

// Built on the first call from any caller. Initialisation of a function-local static runs once
// even if threads race. The backend is registered with core::set_native_aes_gcm only when the
// library loaded.
const NativeBackend& native_backend()
{
    // Never destroyed: sessions and the cipher suite may still use it while
    // static destructors run at exit.
    static const NativeBackend* const instance = [] {
        auto* backend = new NativeBackend(core::resource_dir());
        if (backend->available()) {
            core::set_native_aes_gcm(backend);
        }
        return backend;
    }();
    return *instance;
}

// Each free function below forwards to the shared backend, so whichever of them is called first
// triggers the library search.
bool available()
{
    return native_backend().available();
}

std::string version()
{
    return native_backend().version();
}

BackendStatus backend_status()
{
    return native_backend().status();
}

std::size_t recommended_chunk_bytes(std::uint64_t total_size, std::uint64_t preferred_mb)
{
    return native_backend().recommended_chunk_bytes(total_size, preferred_mb);
}

core::Bytes encrypt_aesgcm(core::ByteView key, core::ByteView nonce, core::ByteView plaintext)
{
    return native_backend().encrypt_aesgcm(key, nonce, plaintext);
}

core::SecureBytes decrypt_aesgcm(core::ByteView key, core::ByteView nonce, core::ByteView sealed)
{
    return native_backend().decrypt_aesgcm(key, nonce, sealed);
}

std::uintptr_t create_aesgcm_session(core::ByteView key)
{
    return native_backend().create_aesgcm_session(key);
}

void release_aesgcm_session(std::uintptr_t handle) noexcept
{
    native_backend().release_aesgcm_session(handle);
}

core::Bytes session_encrypt_aesgcm(std::uintptr_t handle, core::ByteView nonce, core::ByteView plaintext)
{
    return native_backend().session_encrypt_aesgcm(handle, nonce, plaintext);
}

core::SecureBytes session_decrypt_aesgcm(std::uintptr_t handle, core::ByteView nonce, core::ByteView sealed)
{
    return native_backend().session_decrypt_aesgcm(handle, nonce, sealed);
}

} // namespace engine
