#include "engine/working_files.h"

#include "core/encoding.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/random.h"
#include "engine/file_protection.h"
#include "store/catalogue.h"
#include "store/db.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace engine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view JOURNAL_DIR_NAME = "working";
constexpr std::string_view ENTRY_SUFFIX = ".entry";
// Entries of encryption working files: written before the job row, kept for
// as long as the file may exist, so a file whose job is gone is still known.
constexpr std::string_view PARTIAL_ENTRY_SUFFIX = ".partial-entry";

std::mutex g_swept_mutex;
std::vector<fs::path> g_swept;

void note_swept(const fs::path& path)
{
    try {
        const std::lock_guard lock(g_swept_mutex);
        g_swept.push_back(path);
    } catch (...) {
    }
}

// The handler may only use what is safe in a signal handler: a fixed table
// of paths, each published by one atomic flag.
constexpr std::size_t SIGNAL_SLOTS = 64;
struct SignalSlot
{
    std::atomic<bool> claimed{false};
    std::atomic<bool> live{false};
    std::array<char, PATH_MAX> path{};
};
std::array<SignalSlot, SIGNAL_SLOTS> g_slots;

int claim_signal_slot(const fs::path& path) noexcept
{
    const std::string& text = path.native();
    if (text.size() >= PATH_MAX) {
        return -1;
    }
    for (std::size_t i = 0; i < g_slots.size(); ++i) {
        bool expected = false;
        if (g_slots[i].claimed.compare_exchange_strong(expected, true)) {
            std::memcpy(g_slots[i].path.data(), text.c_str(), text.size() + 1);
            g_slots[i].live.store(true);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void release_signal_slot(int slot) noexcept
{
    if (slot < 0) {
        return;
    }
    g_slots[static_cast<std::size_t>(slot)].live.store(false);
    g_slots[static_cast<std::size_t>(slot)].claimed.store(false);
}

extern "C" void remove_working_files_on_signal(int sig)
{
    const int saved = errno;
    for (SignalSlot& slot : g_slots) {
        if (slot.live.load()) {
            (void)::unlink(slot.path.data());
        }
    }
    // End as the signal would have, so the parent sees the real cause.
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(sig, &action, nullptr);
    errno = saved;
    (void)::raise(sig);
}

fs::path journal_dir()
{
    const fs::path dir = store::get_app_dir() / JOURNAL_DIR_NAME;
    fs::create_directories(dir);
    harden_temp_directory(dir);
    return dir;
}

void write_fd_all(int fd, std::string_view text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw core::Error(std::string("Cannot record a working file: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string read_fd_all(int fd)
{
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// The entry stays locked by its writer for as long as the working file is
// in use; the lock goes with the process, so a sweep can tell a live run's
// file from one a killed run left behind.
// The entry is written and locked under a name the sweep ignores, and only
// then given its real name, so a sweep never sees it half written.
int create_locked_entry(const fs::path& entry, std::string_view content)
{
    const fs::path draft = entry.string() + ".new";
    const int fd = ::open(draft.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw core::Error(std::string("Cannot record a working file: ") + std::strerror(errno));
    }
    try {
        write_fd_all(fd, content);
        if (::flock(fd, LOCK_EX) != 0 || ::rename(draft.c_str(), entry.c_str()) != 0) {
            throw core::Error(std::string("Cannot record a working file: ") + std::strerror(errno));
        }
    } catch (...) {
        ::unlink(draft.c_str());
        ::close(fd);
        throw;
    }
    return fd;
}

bool still_ours(const fs::path& path, const detail::FileStamp& identity)
{
    const auto now = detail::regular_file_stamp(path);
    return now && now->same_identity(identity);
}

std::string entry_text(const fs::path& path, const std::optional<detail::FileStamp>& identity)
{
    core::Json entry = core::Json::object();
    entry["path"] = path.string();
    if (identity) {
        entry["device"] = identity->device;
        entry["inode"] = identity->inode;
    }
    return core::dump_json(entry, core::JSON_COMPACT);
}

fs::path new_entry_name(const fs::path& dir)
{
    return dir / (core::to_hex(core::random_bytes(12)) + std::string(ENTRY_SUFFIX));
}

} // namespace

PlainWorkingFile::PlainWorkingFile(fs::path path)
    // Absolute, so that a sweep started from another folder finds it.
    : m_path(fs::absolute(path).lexically_normal())
{
    const fs::path dir = journal_dir();
    // Recorded before it exists: a kill at any point leaves no working file
    // that the journal does not name. Until the file's identity is recorded,
    // the entry names only the path, and a sweep removes an empty file there
    // (nothing is written into it before its identity is recorded).
    const fs::path first_entry = new_entry_name(dir);
    const int first_fd = create_locked_entry(first_entry, entry_text(m_path, std::nullopt));
    const auto drop_first = [&] {
        (void)::unlink(first_entry.c_str());
        ::close(first_fd);
    };
    try {
        m_file = detail::StreamFile(m_path, detail::StreamFile::Mode::Create);
    } catch (...) {
        drop_first();
        throw;
    }
    try {
        m_identity = m_file.stamp();
        m_journal_entry = new_entry_name(dir);
        m_journal_fd = create_locked_entry(m_journal_entry, entry_text(m_path, m_identity));
    } catch (...) {
        m_file = detail::StreamFile();
        (void)::unlink(m_path.c_str());
        drop_first();
        throw;
    }
    drop_first();
    m_signal_slot = claim_signal_slot(m_path);
}

PlainWorkingFile::~PlainWorkingFile()
{
    discard();
}

void PlainWorkingFile::close()
{
    if (m_file.is_open()) {
        m_file.sync();
        m_file.close();
    }
}

void PlainWorkingFile::commit_to(const fs::path& final_path)
{
    close();
    if (!still_ours(m_path, m_identity)) {
        throw core::Error(m_path.filename().string() + " was replaced while it was being written");
    }
    std::error_code ec;
    fs::rename(m_path, final_path, ec);
    if (ec) {
        throw core::Error("Cannot move " + m_path.filename().string() + " to " +
                          final_path.filename().string() + ": " + ec.message());
    }
    detail::sync_directory(final_path.parent_path());
    forget();
}

void PlainWorkingFile::release() noexcept
{
    forget();
}

void PlainWorkingFile::discard() noexcept
{
    if (m_done) {
        return;
    }
    m_file = detail::StreamFile();
    if (still_ours(m_path, m_identity)) {
        best_effort_secure_delete(m_path);
    }
    forget();
}

void PlainWorkingFile::wipe() noexcept
{
    if (!m_done && still_ours(m_path, m_identity)) {
        best_effort_secure_delete(m_path);
    }
}

void PlainWorkingFile::forget() noexcept
{
    if (m_done) {
        return;
    }
    m_done = true;
    m_file = detail::StreamFile();
    release_signal_slot(m_signal_slot);
    if (m_journal_fd >= 0) {
        (void)::unlink(m_journal_entry.c_str());
        ::close(m_journal_fd);
        m_journal_fd = -1;
    }
}

void install_interrupt_cleanup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old
            {
            };
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
                continue;
            }
            struct sigaction action
            {
            };
            action.sa_handler = remove_working_files_on_signal;
            sigemptyset(&action.sa_mask);
            (void)::sigaction(sig, &action, nullptr);
        }
    });
}

std::size_t sweep_working_files() noexcept
{
    std::size_t deleted = 0;
    try {
        const fs::path dir = journal_dir();
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const fs::path entry = it->path();
            if (entry.extension() != ENTRY_SUFFIX) {
                continue;
            }
            const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                continue;
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd); // a live run holds it
                continue;
            }
            try {
                const core::Json record = core::parse_json(read_fd_all(fd));
                const fs::path path = record.at("path").get<std::string>();
                if (record.contains("inode")) {
                    detail::FileStamp identity;
                    identity.device = record.at("device").get<std::uint64_t>();
                    identity.inode = record.at("inode").get<std::uint64_t>();
                    if (still_ours(path, identity)) {
                        best_effort_secure_delete(path);
                        note_swept(path);
                        ++deleted;
                    }
                } else if (const auto found = detail::regular_file_stamp(path); found && found->size == 0) {
                    // Killed between creating the file and recording it: it
                    // never held anything.
                    std::error_code remove_ec;
                    if (fs::remove(path, remove_ec)) {
                        note_swept(path);
                        ++deleted;
                    }
                }
            } catch (const std::exception&) {
                // An unreadable entry names nothing that could be checked.
            }
            (void)::unlink(entry.c_str());
            ::close(fd);
        }
    } catch (...) {
    }
    return deleted + sweep_orphaned_partial_files();
}

void record_partial_file(const fs::path& path, core::ByteView prefix)
{
    core::Json entry = core::Json::object();
    entry["path"] = path.string();
    entry["prefix"] = core::b64e(prefix);
    const fs::path name =
        journal_dir() / (core::to_hex(core::random_bytes(12)) + std::string(PARTIAL_ENTRY_SUFFIX));
    ::close(create_locked_entry(name, core::dump_json(entry, core::JSON_COMPACT)));
}

std::size_t sweep_orphaned_partial_files() noexcept
{
    std::size_t deleted = 0;
    try {
        const fs::path dir = journal_dir();
        std::optional<std::vector<std::string>> job_files;
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const fs::path entry = it->path();
            if (entry.extension() != PARTIAL_ENTRY_SUFFIX) {
                continue;
            }
            try {
                const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                if (fd < 0) {
                    continue;
                }
                const std::string text = read_fd_all(fd);
                ::close(fd);
                const core::Json record = core::parse_json(text);
                const fs::path path = record.at("path").get<std::string>();
                const core::Bytes prefix = core::b64d(record.at("prefix").get<std::string>());
                const auto found = detail::regular_file_stamp(path);
                if (!found) {
                    // Finished, cancelled or never made: nothing to keep track of.
                    (void)::unlink(entry.c_str());
                    continue;
                }
                if (!job_files) {
                    job_files.emplace();
                    for (const store::Job& job : store::list_incomplete_jobs()) {
                        job_files->push_back(job.temp_path);
                    }
                }
                if (std::find(job_files->begin(), job_files->end(), path.string()) != job_files->end()) {
                    continue; // its job resumes or cancels it
                }
                // No job names it: removed when it holds this entry's header,
                // or the start of it; anything else at that name is not ours.
                detail::StreamFile file(path, detail::StreamFile::Mode::Read);
                core::Bytes head(
                    static_cast<std::size_t>(std::min<std::uint64_t>(found->size, prefix.size())));
                if (file.read_up_to(head) == head.size() &&
                    std::equal(head.begin(), head.end(), prefix.begin()) &&
                    file.stamp().same_identity(*found)) {
                    file.close();
                    std::error_code remove_ec;
                    if (fs::remove(path, remove_ec)) {
                        note_swept(path);
                        ++deleted;
                    }
                }
                (void)::unlink(entry.c_str());
            } catch (const std::exception&) {
                // Unreadable, or the store cannot be asked now: left for the next start.
            }
        }
    } catch (...) {
    }
    return deleted;
}

std::optional<std::string> recorded_working_file(const fs::path& path)
{
    const std::string text = fs::absolute(path).lexically_normal().string();
    for (const store::Job& job : store::list_incomplete_jobs()) {
        if (job.temp_path == text) {
            return "the working file of unfinished job " + std::to_string(job.id);
        }
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator(journal_dir(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path entry = it->path();
        if (entry.extension() != ENTRY_SUFFIX && entry.extension() != PARTIAL_ENTRY_SUFFIX) {
            continue;
        }
        const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        const std::string record = read_fd_all(fd);
        ::close(fd);
        try {
            if (core::parse_json(record).at("path").get<std::string>() == text) {
                return std::string("a working file of a run in progress");
            }
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

std::vector<fs::path> swept_working_files()
{
    const std::lock_guard lock(g_swept_mutex);
    return g_swept;
}

} // namespace engine
