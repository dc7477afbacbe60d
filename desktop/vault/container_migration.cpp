/*
 * Moves the top-level entries of one folder into another, possibly on another file system, so that
 * each entry ends up either wholly at the target or still at its source. place_copy copies an
 * entry under a temporary name, flushes it to the device, compares it with its source through
 * Footprint, and renames it into place. move_vault_entries passes every placed pair to
 * store::rewrite_stored_paths in one call. Sources are deleted only after that call succeeds; if
 * it throws, every placed copy is removed.
 */
#include "desktop/vault/container_migration.h"

#include "engine/decryption.h"
#include "engine/file_protection.h"
#include "engine/jobs.h"
#include "store/backup.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace desktop {

namespace {

namespace fs = std::filesystem;

// Ends in ".partial" so that the watcher, the list and a later move all pass a leftover by.
constexpr std::string_view MOVING_SUFFIX = ".moving.partial";

// True for the lock marker, matched by its exact name, and for any name ending in one of the four
// working suffixes; such entries are never copied.
bool stays_behind(const fs::path& entry)
{
    const std::string name = entry.filename().string();
    if (name == engine::LOCK_MARKER) {
        return true;
    }
    const std::array<std::string_view, 4> working{
        engine::PARTIAL_SUFFIX,
        engine::RELOCK_TMP_SUFFIX,
        engine::REPACK_PLAIN_SUFFIX,
        engine::PLAIN_TMP_SUFFIX,
    };
    return std::any_of(
        working.begin(), working.end(), [&](std::string_view suffix) { return name.ends_with(suffix); });
}

// Opens without following a symlink, fsyncs, then closes; false when either the open or the fsync
// fails. With directory set, the folder itself is synced, which is what makes a rename inside it
// reach the device.
bool flush_to_device(const fs::path& path, bool directory)
{
    const int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

/// Bytes of every regular file below `path` (or of `path` itself) and how many there are; a
/// copy that differs in either lost something.
struct Footprint
{
    std::uintmax_t bytes = 0;
    std::uintmax_t files = 0;
    bool operator==(const Footprint&) const = default;
};

// Measures without following a symlink at path itself. A regular file gives its size and a count
// of one, any other non-folder gives zero, and a folder sums its regular files recursively: two
// files of 10 and 5 bytes give {15, 2}. Any error yields nullopt.
std::optional<Footprint> footprint(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) {
        return std::nullopt;
    }
    Footprint total;
    if (fs::is_regular_file(status)) {
        total.bytes = fs::file_size(path, ec);
        total.files = 1;
        return ec ? std::nullopt : std::optional(total);
    }
    if (!fs::is_directory(status)) {
        return total;
    }
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        // is_regular_file follows links, so the symlink test keeps linked files out of the sum.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
            total.bytes += it->file_size(ec);
            ++total.files;
        }
    }
    return ec ? std::nullopt : std::optional(total);
}

/// Copies `source` to `copy` and flushes every file and folder of the copy to the device.
void copy_and_flush(const fs::path& source, const fs::path& copy)
{
    fs::copy(source, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (!fs::is_directory(fs::symlink_status(copy))) {
        if (fs::is_regular_file(fs::symlink_status(copy)) && !flush_to_device(copy, false)) {
            throw std::runtime_error("cannot flush " + copy.string());
        }
        return;
    }
    // Subfolders and regular files are synced before the copy's own folder, so the names that
    // folder holds are already on the device.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(copy)) {
        const bool folder = entry.is_directory() && !entry.is_symlink();
        if ((folder || (entry.is_regular_file() && !entry.is_symlink())) &&
            !flush_to_device(entry.path(), folder)) {
            throw std::runtime_error("cannot flush " + entry.path().string());
        }
    }
    if (!flush_to_device(copy, true)) {
        throw std::runtime_error("cannot flush " + copy.string());
    }
}

/// Copies one entry to its final name at the target; throws with a reason, leaving nothing.
void place_copy(const fs::path& source, const fs::path& target)
{
    // The temporary sits beside the target so the final rename stays within one file system; for a
    // target to/doc.bin it is to/doc.bin.moving.partial.
    const fs::path temporary =
        target.parent_path() / (target.filename().string() + std::string(MOVING_SUFFIX));
    std::error_code ec;
    fs::remove_all(temporary, ec); // a leftover of an interrupted move
    try {
        copy_and_flush(source, temporary);
        const auto expected = footprint(source);
        if (!expected || footprint(temporary) != expected) {
            throw std::runtime_error("the copy differs in size");
        }
        // A name that appeared after the caller's check is refused rather than replaced by the
        // rename.
        if (fs::exists(fs::symlink_status(target, ec))) {
            throw std::runtime_error("the name was taken meanwhile");
        }
        fs::rename(temporary, target);
        flush_to_device(target.parent_path(), true);
        // Measured again under its final name; on a mismatch the renamed copy is removed so
        // nothing of the entry stays at the target.
        if (footprint(target) != expected) {
            fs::remove_all(target, ec);
            throw std::runtime_error("the copy differs in size after its rename");
        }
    } catch (...) {
        fs::remove_all(temporary, ec);
        throw;
    }
}

} // namespace

VaultMoveResult move_vault_entries(const fs::path& from, const fs::path& to)
{
    VaultMoveResult result;
    std::error_code ec;
    std::vector<fs::path> entries;
    // An unreadable source folder leaves ec set and the list empty, so nothing moves and nothing
    // is reported.
    for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
        entries.push_back(entry.path());
    }
    std::sort(entries.begin(), entries.end());

    std::vector<std::pair<fs::path, fs::path>> copied;
    for (const fs::path& source : entries) {
        const fs::path target = to / source.filename();
        // Skipped entries are kept without a failure line; a failed copy is kept with one.
        if (stays_behind(source) || fs::exists(fs::symlink_status(target, ec))) {
            result.kept.push_back(source);
            continue;
        }
        try {
            place_copy(source, target);
            copied.emplace_back(source, target);
        } catch (const std::exception& error) {
            result.kept.push_back(source);
            result.failures.push_back("Vault move kept " + source.string() + ": " + error.what());
        }
    }

    try {
        store::rewrite_stored_paths(copied);
    } catch (const std::exception& error) {
        // The catalogue still names the sources: they stay the vault, the copies go.
        for (const auto& [source, target] : copied) {
            fs::remove_all(target, ec);
            result.kept.push_back(source);
        }
        result.failures.push_back(std::string("Vault move undone, the catalogue could not follow: ") +
                                  error.what());
        return result;
    }
    // Each source loses its protection before removal and each target gains it after. A source
    // that cannot be removed is logged but still counted as moved, because the catalogue already
    // names the target.
    for (const auto& [source, target] : copied) {
        engine::unprotect_encrypted_path(source);
        fs::remove_all(source, ec);
        if (ec) {
            result.failures.push_back("Vault move left the old copy of " + source.string() + ": " +
                                      ec.message());
        }
        engine::protect_encrypted_path(target);
        result.moved.push_back(source);
    }
    return result;
}

} // namespace desktop
