#pragma once

// Plaintext working files (a decryption's output before it takes its final
// name, the copies that relock and repackage encrypt): created exclusively,
// recorded in a journal in the data folder while they exist, removed on an
// interrupting signal, and securely deleted by the next start when a run was
// killed before it could do so itself.

#include "engine/stream_file.h"

#include <cstddef>
#include <filesystem>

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
 * still going are left alone. Returns the number of files deleted. Never throws.
 */
std::size_t sweep_working_files() noexcept;

} // namespace engine
