/*
 * Protects the program's temporary and encrypted files and folders, chooses a private temporary
 * root, destroys scratch copies and handles folder lock markers and locks. Every operation goes
 * through one protection layer. That layer is either the platform's own, built once for the
 * process, or one a test installed under the mutex. Callers first check what kind of path they
 * have (a regular file not followed through links, an existing entry or a directory) and only then
 * hand it to the layer, so a path of another kind, or a missing one, is skipped silently.
 */
#include "engine/file_protection.h"

#include "core/environment.h"
#include "core/random.h"
#include "store/db.h"

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace engine {
namespace fs = std::filesystem;

namespace detail {

namespace {

// Guards g_test_layer, which takes the place of the system layer for as long as it is set.
std::mutex g_layer_mutex;
std::unique_ptr<ProtectionLayer> g_test_layer;

} // namespace

const ProtectionLayer& protection_layer()
{
    // A function-local static, so it is built once on the first call even when threads race, and
    // kept for the rest of the process.
    static const std::unique_ptr<ProtectionLayer> system_layer =
#if defined(_WIN32)
        make_windows_tools_layer(&run_hidden_command, current_login_name());
#else
        make_permission_bits_layer();
#endif
    std::lock_guard lock(g_layer_mutex);
    return g_test_layer ? *g_test_layer : *system_layer;
}

void set_protection_layer_for_testing(std::unique_ptr<ProtectionLayer> layer)
{
    std::lock_guard lock(g_layer_mutex);
    g_test_layer = std::move(layer);
}

// Covers the whole size in 1 MiB pieces at absolute offsets, so the descriptor's own position
// plays no part; 2.5 MiB goes as 1, 1 and 0.5 MiB. Returns false on the first failed write or on
// any exception, and the blocks written before that stay overwritten.
bool overwrite_with_noise(int fd, std::uint64_t size) noexcept
{
    // In pieces, so that a large file never needs a buffer of its size.
    constexpr std::size_t PIECE = 1U << 20;
    try {
        std::uint64_t done = 0;
        while (done < size) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, PIECE));
            const std::vector<std::uint8_t> noise = core::random_bytes(n);
            std::size_t put = 0;
            while (put < n) {
                // A short write advances put and writes the rest; EINTR retries the same range.
                const ssize_t w = ::pwrite(fd, noise.data() + put, n - put, static_cast<off_t>(done + put));
                if (w < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return false;
                }
                put += static_cast<std::size_t>(w);
            }
            done += n;
        }
    } catch (...) {
        return false;
    }
    // Forcing to the device may be refused (pipes, some file systems); the
    // overwrite itself still happened.
    (void)::fsync(fd);
    return true;
}

std::string current_login_name()
{
    // The first variable env_text yields wins, in this order; an empty string when none does.
    for (const char* name : {"USERNAME", "USER", "LOGNAME"}) {
        if (auto value = core::env_text(name)) {
            return *value;
        }
    }
    return {};
}

} // namespace detail

namespace {

bool is_regular_file_no_follow(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

} // namespace

fs::path get_secure_temp_root()
{
    const detail::ProtectionLayer& layer = detail::protection_layer();
    std::vector<fs::path> candidates;
    // An explicit SECURE_RAMDISK_DIR replaces the layer's memory-backed candidates rather than
    // adding to them.
    if (auto configured = core::env_text("SECURE_RAMDISK_DIR")) {
        candidates.push_back(core::expand_user(*configured));
    } else {
        candidates = layer.memory_temp_roots();
    }
    const fs::path fallback = store::get_app_dir() / "temp";
    candidates.push_back(fallback);
    // Each candidate is created and hardened before it is checked, and the first the layer judges
    // private wins. The app's temp folder is returned even when it fails the check.
    for (const fs::path& candidate : candidates) {
        harden_temp_directory(candidate);
        if (layer.is_private_folder(candidate)) {
            return candidate;
        }
    }
    return fallback;
}

void harden_temp_directory(const fs::path& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    // An error from create_directories is ignored when the folder exists anyway.
    if (ec && !fs::is_directory(path, ec)) {
        return;
    }
    detail::protection_layer().make_private_folder(path);
}

void harden_temp_file(const fs::path& path, bool read_only)
{
    if (is_regular_file_no_follow(path)) {
        detail::protection_layer().make_private_file(path, read_only);
    }
}

void set_delete_guard(const fs::path& path, bool enabled)
{
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        detail::protection_layer().set_delete_guard(path, enabled);
    }
}

void protect_encrypted_path(const fs::path& path)
{
    // The vault list guards every file on each refresh: where there is no guard, two file
    // lookups per file are all this would cost.
    if (detail::protection_layer().has_delete_guard() && is_regular_file_no_follow(path)) {
        set_delete_guard(path, true);
    }
}

void unprotect_encrypted_path(const fs::path& path)
{
    if (is_regular_file_no_follow(path)) {
        harden_temp_file(path, /*read_only=*/false);
        set_delete_guard(path, false);
    }
}

void best_effort_secure_delete(const fs::path& path, int passes)
{
    // A symbolic link is not overwritten: following it would destroy whatever
    // file it points at rather than the copy this program made.
    if (!is_regular_file_no_follow(path)) {
        return;
    }
    try {
        // Lifts the file's protection first, so that the open for writing and the removal are not
        // refused because of it.
        unprotect_encrypted_path(path);
        std::error_code ec;
        const std::uint64_t size = fs::file_size(path, ec);
        if (!ec && size > 0) {
            // O_NOFOLLOW refuses a link swapped in after the check above.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd >= 0) {
                // A passes value below 1 still gives one pass; a failed pass ends the passes, but
                // the file is still removed.
                for (int pass = 0; pass < std::max(1, passes); ++pass) {
                    if (!detail::overwrite_with_noise(fd, size)) {
                        break;
                    }
                }
                ::close(fd);
            }
        }
    } catch (...) {
        // Falls through to the deletion: a failed overwrite must not leave the file behind.
    }
    std::error_code ec;
    fs::remove(path, ec);
}

fs::path get_lock_marker(const fs::path& folder)
{
    return folder / LOCK_MARKER;
}

// Compares only the final name component, so a marker in any folder matches.
bool is_lock_marker(const fs::path& path)
{
    return path.filename() == LOCK_MARKER;
}

bool is_directory_locked(const fs::path& path)
{
    std::error_code ec;
    // Non-directories, including missing paths, count as unlocked without asking the layer.
    if (!fs::is_directory(path, ec)) {
        return false;
    }
    return detail::protection_layer().is_locked(path);
}

void lock_directory_entry(const fs::path& folder)
{
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        detail::protection_layer().lock(folder);
    }
}

void unlock_directory_entry(const fs::path& folder)
{
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        detail::protection_layer().unlock(folder);
    }
}

void open_with_default_app(const fs::path& path)
{
    detail::protection_layer().open_with_default_app(path);
}

} // namespace engine
