#pragma once

// Plaintext working files (a decryption's output before it takes its final
// name, the copies that relock and repackage encrypt): created exclusively,
// recorded in a journal in the data folder while they exist, removed on an
// interrupting signal, and securely deleted by the next start when a run was
// killed before it could do so itself.

#include "core/crypto.h"
#include "engine/stream_file.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace engine {

/**
 * One plaintext working file. The constructor creates `path` (mode 600,
 * O_EXCL, no link followed), records it in the data folder's journal and
 * registers it for removal on SIGINT, SIGTERM and SIGHUP; it throws
 * core::Error naming the file when anything already has the name.
 * Destroying an object that was neither committed nor released deletes the
 * file securely (only while the name still holds the file made here).
 * Not thread-safe; one owner.
 */
class PlainWorkingFile
{
public:
    explicit PlainWorkingFile(std::filesystem::path path);
    PlainWorkingFile(const PlainWorkingFile&) = delete;
    PlainWorkingFile& operator=(const PlainWorkingFile&) = delete;
    ~PlainWorkingFile();

    const std::filesystem::path& path() const noexcept { return m_path; }
    /// The open file, for writing; closed by commit_to or close.
    detail::StreamFile& file() noexcept { return m_file; }
    /// Flushes and closes the file (it stays a working file).
    void close();
    /// Flushes the file to the device, moves it over `final_path` and forgets it.
    void commit_to(const std::filesystem::path& final_path);
    /// Forgets the file without touching it: it is no longer plaintext (it was
    /// encrypted in place) or it has been moved away by the caller.
    void release() noexcept;
    /// Securely deletes the file now, if it is still the one made here.
    void discard() noexcept;
    /// As discard, but leaves the open file to writers that may still use it
    /// (their bytes go to the deleted file).
    void wipe() noexcept;

private:
    void forget() noexcept;

    std::filesystem::path m_path;
    detail::StreamFile m_file;
    detail::FileStamp m_identity;
    int m_journal_fd = -1;
    std::filesystem::path m_journal_entry;
    int m_signal_slot = -1;
    bool m_done = false;
};

/**
 * Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the live
 * plaintext working files and then end the process as the signal would have
 * (a signal the process ignores stays ignored). Idempotent; call once at start.
 */
void install_interrupt_cleanup();

/**
 * Securely deletes the working files that runs no longer alive left behind
 * (a SIGKILL, a power cut) and drops their journal entries; files of runs
 * still going are left alone. Also removes encryption working files that no
 * job names any more (see sweep_orphaned_partial_files). Returns the number
 * of files deleted. Never throws.
 */
std::size_t sweep_working_files() noexcept;

/**
 * Records in the journal, before an encryption's working file is created
 * (and before its job), that `path` will hold a container beginning with
 * `prefix` (its magic, length and header). The entry outlives the run, so
 * that a working file whose job is gone is still known as the program's own.
 * Throws core::Error when the journal cannot be written.
 */
void record_partial_file(const std::filesystem::path& path, core::ByteView prefix);

/**
 * Goes through the recorded encryption working files: an entry whose file is
 * gone is dropped; a file that an unfinished job names is left to that job;
 * a file that no job names is deleted when it holds its entry's header (or
 * the start of it), and left alone otherwise. Returns the number deleted.
 * Never throws; an entry that cannot be judged now stays for the next start.
 */
std::size_t sweep_orphaned_partial_files() noexcept;

/// Why `path` is one of the program's working files in use (a job names it,
/// or the journal records it), or nullopt when it is not: a file named like
/// a working file is still the owner's file unless it is recorded as ours.
std::optional<std::string> recorded_working_file(const std::filesystem::path& path);

/// The working files the sweeps of this process deleted, for the owner to be told.
std::vector<std::filesystem::path> swept_working_files();

} // namespace engine
