#pragma once

// File work of open sessions: session folders in the guarded temporary area, the removal of
// plain copies, moves that may cross file systems and atomic replacement. No widget, any thread.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

/// Prefix of a session folder's name; 12 lower-case hexadecimal characters follow.
inline constexpr std::string_view SESSION_FOLDER_PREFIX = "session-";

/// File name of the record kept beside a plain copy that was handed out, inside its session folder.
inline constexpr std::string_view OPEN_COPY_RECORD_NAME = ".open-copy.json";

/// What the program remembers of a plain copy it handed out, so that a later start can tell a copy
/// left untouched from one with edits in it, whatever happened to the program meanwhile.
struct OpenCopyRecord
{
    /// The vault file the copy came from.
    std::filesystem::path target;
    /// The copy's file name inside its session folder.
    std::string copy_name;
    /// Lower-case hexadecimal SHA-256 of the copy as it was handed out.
    std::string sha256;
};

/// Writes the record into the copy's session folder (private, replacing an earlier one). Throws
/// core::Error when it cannot be written.
void write_open_copy_record(const std::filesystem::path& session_folder, const OpenCopyRecord& record);
/// The record of a session folder; nullopt when there is none or it cannot be read.
std::optional<OpenCopyRecord> read_open_copy_record(const std::filesystem::path& session_folder);

/// An edited copy an earlier run left behind, kept until it can be relocked.
struct LeftoverCopy
{
    std::filesystem::path session_folder;
    std::filesystem::path copy;
    std::filesystem::path target;
};

/**
 * Clears the temporary root `root` of everything a run leaves there, whatever its age: folders and
 * files are securely wiped, except a session folder whose record names a copy that differs from
 * what was handed out. Those hold edits; they stay and are returned, oldest name first. Nothing
 * happens when `root` does not exist. Never throws.
 */
std::vector<LeftoverCopy> clear_temp_root_keeping_edits(const std::filesystem::path& root);

/// Creates a new, private session folder with a random name inside `root` (created and hardened
/// when missing) and returns it. Throws core::Error when no folder can be made.
std::filesystem::path create_session_folder(const std::filesystem::path& root);

/// Securely deletes the copy; then, when its folder is a session folder, removes that folder with
/// everything in it (files securely deleted first). Never throws.
void remove_temp_path(const std::filesystem::path& copy);

/// Securely deletes every regular file below `folder` (symbolic links are removed, never
/// followed), then removes the folder itself. Never throws; what cannot be removed stays.
void wipe_tree(const std::filesystem::path& folder);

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

/// True when a process other than this one holds `file` open (on Linux, one of its
/// /proc/<pid>/fd links names it; only processes this user may inspect are seen). False
/// elsewhere, and when the file does not exist.
bool file_held_open(const std::filesystem::path& file);

/// True when `path`, after resolving links and dot segments, lies inside `folder`.
bool is_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace desktop
