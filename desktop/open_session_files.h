#pragma once

// File work of open sessions: session folders in the guarded temporary area, the removal of
// plain copies, moves that may cross file systems and atomic replacement. No widget, any thread.
#include <chrono>
#include <filesystem>
#include <string>

namespace desktop {

/// Prefix of a session folder's name; 12 lower-case hexadecimal characters follow.
inline constexpr std::string_view SESSION_FOLDER_PREFIX = "session-";

/// Creates a new, private session folder with a random name inside `root` (created and hardened
/// when missing) and returns it. Throws core::Error when no folder can be made.
std::filesystem::path create_session_folder(const std::filesystem::path& root);

/// Securely deletes the copy; then, when its folder is a session folder, removes that folder with
/// everything in it (files securely deleted first). Never throws.
void remove_temp_path(const std::filesystem::path& copy);

/// Securely deletes every regular file below `folder` (symbolic links are removed, never
/// followed), then removes the folder itself. Never throws; what cannot be removed stays.
void wipe_tree(const std::filesystem::path& folder);

/// Removes every entry directly inside `folder` whose modification time is at least `max_age`
/// before `now`: folders with wipe_tree, files by secure deletion. Younger entries stay; failures
/// on single entries are ignored. Nothing happens when the folder does not exist.
void remove_stale_entries(const std::filesystem::path& folder,
                          std::chrono::seconds max_age,
                          std::filesystem::file_time_type now);

/**
 * Moves a file to `to`, replacing what is there. A rename where it can be; between file systems
 * (EXDEV: the temporary root is memory-backed, the vault is not) a copy under a temporary name
 * beside `to`, forced to the storage device, renamed over `to`, and only then the source removed
 * (securely: it may be plaintext). `to` is never left half written. Throws core::Error.
 */
void move_file(const std::filesystem::path& from, const std::filesystem::path& to);

/**
 * Replaces `target` with a copy of `source` in one step: the copy is written under a temporary
 * name beside the target, forced to the storage device, given the source's modification time and
 * renamed over the target. A failure leaves the target as it was. Throws core::Error.
 */
void replace_with_copy(const std::filesystem::path& source, const std::filesystem::path& target);

/// Lower-case hexadecimal SHA-256 of the file's content; empty when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

/// Starts the system's default program for the file without waiting for it. Throws core::Error
/// when the opener cannot be started.
void start_default_program(const std::filesystem::path& file);

/// True when `path`, after resolving links and dot segments, lies inside `folder`.
bool is_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace desktop
