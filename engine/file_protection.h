#pragma once

// Guards for what the engine leaves on disk: containers protected against
// deletion, vault folders kept private to their owner, a private temporary area
// for plain copies, and overwrite-before-delete. Everything here is best
// effort: a failure is ignored and never stops the caller, except in
// open_with_default_app. The operations hold no state and take no lock; any
// thread may call them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

/// The empty file that marks a locked folder where locks are access lists.
inline constexpr std::string_view LOCK_MARKER = ".secure_locked";
/// Permission bits of a locked folder where locks are permission bits: private to the owner
/// (octal 700). Never 000: the owner can change the bits back at will, so 000 protects nothing
/// against the owner and only locks the owner's own programs and file manager out.
inline constexpr std::filesystem::perms LOCKED_DIR_MODE = std::filesystem::perms::owner_all;
/// Permission bits of an unlocked or private folder (octal 700).
inline constexpr std::filesystem::perms UNLOCKED_DIR_MODE = std::filesystem::perms::owner_all;
/// Permission bits of plain outputs and writable temporary files (octal 600).
inline constexpr std::filesystem::perms PRIVATE_FILE_MODE =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
/// Permission bits of a read-only temporary file (octal 400).
inline constexpr std::filesystem::perms READ_ONLY_FILE_MODE = std::filesystem::perms::owner_read;
/// Folder name of the secure temporary root on a memory-backed file system.
inline constexpr std::string_view SECURE_VAULT_DIR_NAME = "secure_vault";

/**
 * The secure temporary root, created and made private. Tried in order:
 * SECURE_RAMDISK_DIR ("~" expanded) when set; otherwise, where /dev/shm is a
 * folder, its "secure_vault" and then a per-user "secure_vault-<uid>"; then
 * the data folder's "temp". A candidate is used only when, after hardening,
 * it is a real folder (not a symbolic link) owned by this user with no access
 * for anyone else: on a shared machine another account may have created the
 * well-known name first. When none qualifies the data folder's "temp" is
 * returned all the same and the caller's next file operation there fails.
 */
std::filesystem::path get_secure_temp_root();

/// Creates the folder with its parents and makes it private (octal 700; on
/// Windows hidden, inheritance dropped, full control for the user only).
/// A symbolic link in the folder's place is left alone.
void harden_temp_directory(const std::filesystem::path& path);

/// Makes an existing regular file private: octal 400 when `read_only`, else
/// 600 (Windows: hidden, read-only attribute set or cleared).
void harden_temp_file(const std::filesystem::path& path, bool read_only = false);

/// Denies (enabled) or allows deleting an existing path. Windows only; disabling
/// removes every deny entry of the user on the path.
void set_delete_guard(const std::filesystem::path& path, bool enabled);

/// Guards an existing regular file against deletion; folders and missing paths are left alone.
void protect_encrypted_path(const std::filesystem::path& path);
/// Makes an existing regular file writable and deletable again; precedes every
/// replacement or deletion of a container.
void unprotect_encrypted_path(const std::filesystem::path& path);

/**
 * Overwrites an existing regular file with fresh random bytes `passes` times
 * (at least once), forcing each pass to the storage device, then deletes it.
 * A file of size 0 is deleted without being opened. Symbolic links and
 * missing paths are left alone. Never reports a failure; whatever fails, the
 * file is still deleted if possible.
 * WARNING: on copy-on-write and journalling file systems, and on flash
 * storage, the old blocks may survive an overwrite; this is a best effort.
 */
void best_effort_secure_delete(const std::filesystem::path& path, int passes = 1);

/// The lock marker's path inside `folder`.
std::filesystem::path get_lock_marker(const std::filesystem::path& folder);
/// True when the last component of `path` is the lock marker's name.
bool is_lock_marker(const std::filesystem::path& path);

/// Whether a folder is locked against its owner: on Windows, whether the
/// marker exists. Elsewhere a locked folder is private, not shut, so this is
/// always false there. False for anything that is not a folder.
bool is_directory_locked(const std::filesystem::path& path);
/// Locks a folder. On Windows: marker, hidden system folder, listing and
/// reading denied. Elsewhere: private to the owner (700), the same as
/// unlocked. Anything that is not a folder is left alone.
void lock_directory_entry(const std::filesystem::path& folder);
/// Unlocks a folder (Windows: deny entries and marker removed; elsewhere
/// permission bits 700); anything else is left alone.
void unlock_directory_entry(const std::filesystem::path& folder);

/**
 * Hands the file to the system's default program: `xdg-open` (macOS: `open`)
 * with the path as its one argument, waiting until the opener returns and
 * ignoring its exit status; on Windows the shell's "open" action.
 * Throws core::Error when the opener cannot be found or started.
 */
void open_with_default_app(const std::filesystem::path& path);

/// Options of run_hidden_command.
struct RunOptions
{
    /// Kill the child when it runs longer than this; without it, wait as long as it runs.
    std::optional<std::chrono::milliseconds> limit;
};

/// Outcome of run_hidden_command.
struct CommandResult
{
    bool started = false;
    /// The exit status of a child that ended normally, else -1.
    int exit_status = -1;
    /// errno-style reason when the child could not be started.
    int start_error = 0;
};

/**
 * Runs a system tool as a child process with an argument list: args[0] is
 * the program, looked up on PATH (never the current folder), and the rest are
 * passed as separate arguments, never through a shell, so no path or name can
 * change what the tool does. Standard input, output and error are the null
 * device; on Windows the child has no console window.
 */
CommandResult run_hidden_command(const std::vector<std::string>& args, const RunOptions& options = {});

namespace detail {

/// Runs one tool for a protection layer; replaceable so that the tool calls
/// of another system can be checked where that system's tools do not exist.
using CommandRunner = std::function<CommandResult(const std::vector<std::string>&, const RunOptions&)>;

/**
 * What one operating-system family does for each protection step. The
 * algorithms (what is hardened when, the candidates for the temporary root,
 * the secure deletion) are shared; only these steps differ.
 */
class ProtectionLayer
{
public:
    virtual ~ProtectionLayer() = default;
    /// Memory-backed candidates for the secure temporary root, in order of preference.
    virtual std::vector<std::filesystem::path> memory_temp_roots() const = 0;
    /// Whether an existing folder is safe to hold plaintext.
    virtual bool is_private_folder(const std::filesystem::path& folder) const = 0;
    /// Makes an existing folder private.
    virtual void make_private_folder(const std::filesystem::path& folder) const = 0;
    /// Makes an existing regular file private, read-only or writable.
    virtual void make_private_file(const std::filesystem::path& file, bool read_only) const = 0;
    virtual void set_delete_guard(const std::filesystem::path& path, bool enabled) const = 0;
    /// False where a file cannot be guarded against deletion on its own, so that callers
    /// guarding every file of a large vault skip the checks that would come to nothing.
    virtual bool has_delete_guard() const { return true; }
    virtual void hide(const std::filesystem::path& path) const = 0;
    virtual bool is_locked(const std::filesystem::path& folder) const = 0;
    virtual void lock(const std::filesystem::path& folder) const = 0;
    virtual void unlock(const std::filesystem::path& folder) const = 0;
    virtual void open_with_default_app(const std::filesystem::path& file) const = 0;
};

/// Permission bits (macOS, Linux and every other non-Windows system).
std::unique_ptr<ProtectionLayer> make_permission_bits_layer();
/// The Windows `attrib` and `icacls` tools, run through `runner` for `user`.
std::unique_ptr<ProtectionLayer> make_windows_tools_layer(CommandRunner runner, std::string user);

/// The layer of the running system, or the one a test installed.
const ProtectionLayer& protection_layer();
/// Installs a layer for the rest of the process (nullptr restores the system's).
void set_protection_layer_for_testing(std::unique_ptr<ProtectionLayer> layer);

/// Writes `size` fresh random bytes from the start of the open file and
/// forces them to the device (a refused flush is ignored); false when a
/// write failed.
bool overwrite_with_noise(int fd, std::uint64_t size) noexcept;

/// The current user's login name as the environment reports it (USERNAME,
/// else USER, else LOGNAME); empty when none is set.
std::string current_login_name();

} // namespace detail

} // namespace engine
