// Runs of the in-place encryption and decryption stopped at arbitrary points:
// killed at a random byte of what they write, or cut off by a power failure
// that loses what was written after the last flush. Whatever was stopped, a
// resume or a cancel ends in exactly the original plaintext or exactly the
// container, and no byte is lost.

#include "core/errors.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/overwrite_journal.h"
#include "engine/progress.h"
#include "store/db.h"
#include "tests/engine/overwrite_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace tests {
namespace {
namespace fs = std::filesystem;
using engine::detail::OverwriteFile;
using engine::detail::OverwriteRole;
using engine::detail::StreamFile;

constexpr const char* PASSWORD = "pw";

/// The plain file operations, for the wrappers below.
class RealFile : public OverwriteFile
{
public:
    explicit RealFile(StreamFile file)
        : m_file(std::move(file))
    {}
    std::size_t pread(std::span<std::uint8_t> out, std::uint64_t offset) const override
    {
        return m_file.pread_up_to(out, offset);
    }
    void pwrite(std::span<const std::uint8_t> data, std::uint64_t offset) override
    {
        m_file.pwrite_all(data, offset);
    }
    void sync() override { m_file.sync_data(); }
    void truncate(std::uint64_t size) override { m_file.truncate(size); }
    std::uint64_t size() const override { return m_file.stamp().size; }
    int fd() const override { return m_file.fd(); }

private:
    StreamFile m_file;
};

// --- SIGKILL at a byte ----------------------------------------------------------

std::mutex g_kill_mutex;
std::uint64_t g_written = 0;
std::uint64_t g_kill_at = 0;

/// Counts what every file of the run writes; the write that reaches the
/// chosen byte is cut there and the process is killed.
class KillingFile final : public RealFile
{
public:
    using RealFile::RealFile;
    void pwrite(std::span<const std::uint8_t> data, std::uint64_t offset) override
    {
        std::lock_guard lock(g_kill_mutex);
        if (g_written + data.size() >= g_kill_at) {
            RealFile::pwrite(data.first(static_cast<std::size_t>(g_kill_at - g_written)), offset);
            ::raise(SIGKILL);
        }
        g_written += data.size();
        RealFile::pwrite(data, offset);
    }
    // A flush or a size change counts as one byte, so that kills land
    // between the last write and the end of the run too.
    void sync() override
    {
        count_one();
        RealFile::sync();
    }
    void truncate(std::uint64_t size) override
    {
        count_one();
        RealFile::truncate(size);
    }

private:
    static void count_one()
    {
        std::lock_guard lock(g_kill_mutex);
        if (++g_written >= g_kill_at) {
            ::raise(SIGKILL);
        }
    }
};

// --- A power cut after a flush ---------------------------------------------------

std::mutex g_cut_mutex;
std::uint64_t g_operations = 0;
std::uint64_t g_cut_at = 0;
std::mt19937_64 g_cut_rng;

class PowerCutFile;
std::vector<PowerCutFile*> g_cut_files;

/// Keeps every write in memory until the file is flushed. At the chosen
/// operation the power goes: of the writes not yet flushed, in every file,
/// none, all, or a random few (the last of them torn) reach the disk, and the
/// process is gone.
class PowerCutFile final : public RealFile
{
public:
    explicit PowerCutFile(StreamFile file)
        : RealFile(std::move(file))
    {
        std::lock_guard lock(g_cut_mutex);
        g_cut_files.push_back(this);
    }
    ~PowerCutFile() override
    {
        std::lock_guard lock(g_cut_mutex);
        g_cut_files.erase(std::find(g_cut_files.begin(), g_cut_files.end(), this));
    }
    std::size_t pread(std::span<std::uint8_t> out, std::uint64_t offset) const override
    {
        std::lock_guard lock(g_cut_mutex);
        std::size_t got = RealFile::pread(out, offset);
        for (const Pending& p : m_pending) {
            if (p.truncate_to) {
                continue;
            }
            const std::uint64_t from = std::max(offset, p.offset);
            const std::uint64_t to = std::min(offset + out.size(), p.offset + p.bytes.size());
            if (from < to) {
                std::copy_n(p.bytes.begin() + static_cast<std::ptrdiff_t>(from - p.offset),
                            to - from,
                            out.begin() + static_cast<std::ptrdiff_t>(from - offset));
                got = std::max<std::size_t>(got, static_cast<std::size_t>(to - offset));
            }
        }
        return got;
    }
    void pwrite(std::span<const std::uint8_t> data, std::uint64_t offset) override
    {
        std::lock_guard lock(g_cut_mutex);
        step();
        m_pending.push_back({offset, {data.begin(), data.end()}, std::nullopt});
    }
    void truncate(std::uint64_t size) override
    {
        std::lock_guard lock(g_cut_mutex);
        step();
        m_pending.push_back({0, {}, size});
    }
    void sync() override
    {
        std::lock_guard lock(g_cut_mutex);
        step();
        for (const Pending& p : m_pending) {
            apply(p, p.bytes.size());
        }
        m_pending.clear();
        RealFile::sync();
    }

private:
    struct Pending
    {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint64_t> truncate_to;
    };

    void apply(const Pending& p, std::size_t length)
    {
        if (p.truncate_to) {
            RealFile::truncate(*p.truncate_to);
        } else {
            RealFile::pwrite({p.bytes.data(), length}, p.offset);
        }
    }

    // Called with the lock held.
    void step()
    {
        if (++g_operations < g_cut_at) {
            return;
        }
        const int variant = static_cast<int>(g_cut_at % 3);
        for (PowerCutFile* file : g_cut_files) {
            if (variant == 0) {
                continue; // nothing since the last flush survives
            }
            std::vector<Pending> survivors = file->m_pending;
            if (variant == 2) {
                std::shuffle(survivors.begin(), survivors.end(), g_cut_rng);
                survivors.resize(static_cast<std::size_t>(g_cut_rng() % (survivors.size() + 1)));
            }
            for (std::size_t i = 0; i < survivors.size(); ++i) {
                const bool torn = variant == 2 && i + 1 == survivors.size() && !survivors[i].bytes.empty();
                file->apply(survivors[i],
                            torn ? static_cast<std::size_t>(g_cut_rng() % survivors[i].bytes.size())
                                 : survivors[i].bytes.size());
            }
        }
        ::_exit(0);
    }

    std::vector<Pending> m_pending;
};

// --- The runs --------------------------------------------------------------------

enum class Kind {
    Encrypt,
    Decrypt,
};

/// Files and the data folder on a memory file system, where flushes cost
/// nothing, so that a thousand runs fit in the time of a test.
class OverwriteCrashTest : public OverwriteTest
{
protected:
    void SetUp() override
    {
        OverwriteTest::SetUp();
        std::string pattern = "/dev/shm/tarnwick-crash-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            GTEST_SKIP() << "no memory file system at /dev/shm";
        }
        m_shm = pattern;
        m_db_env =
            std::make_unique<ScopedEnv>("SECURE_DB_PATH", (m_shm / "data" / "secure_terminal.db").string());
        use_small_kdf_policy();
        fs::create_directories(m_shm / "files");
        engine::set_progress_callback([](const engine::ProgressUpdate&) {});
    }

    void TearDown() override
    {
        engine::detail::set_overwrite_file_factory_for_testing({});
        m_db_env.reset();
        std::error_code ec;
        fs::remove_all(m_shm, ec);
        OverwriteTest::TearDown();
    }

    fs::path file() const { return m_shm / "files" / "f.bin"; }

    std::size_t shm_journals() const
    {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(m_shm / "data" / "journals", ec);
             !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            ++n;
        }
        return n;
    }

    static void
    run(Kind kind, const fs::path& path, const std::string& algorithm, const store::UserSession& s)
    {
        if (kind == Kind::Encrypt) {
            engine::EncryptOptions options;
            options.algorithm = algorithm;
            (void)engine::encrypt_file(path, PASSWORD, s, options);
        } else {
            engine::decrypt_item_permanent(path, PASSWORD, s);
        }
    }

    /// Runs `kind` on the file in a child process that installs `factory`
    /// (and `prepare`s its globals); true when the child was stopped by it.
    bool stopped_run(Kind kind,
                     const std::string& algorithm,
                     const engine::detail::OverwriteFileFactory& factory,
                     const std::function<void()>& prepare)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            // The parent's database connections are not this process's.
            store::detail::forget_ensured_schemas();
            prepare();
            engine::detail::set_overwrite_file_factory_for_testing(factory);
            try {
                run(kind, file(), algorithm, m_session);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(2);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        const bool cut = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(killed || cut || (WIFEXITED(status) && WEXITSTATUS(status) == 2))
            << "the run failed on its own (status " << status << ")";
        return killed || cut;
    }

    /// Resumes or cancels whatever the stopped run left, then checks the file
    /// is exactly the plaintext or exactly the container, and nothing is left.
    /// Returns what the file ended as.
    std::string finish_and_check(Kind kind,
                                 bool cancel,
                                 const std::string& plain,
                                 const std::string& container,
                                 const std::string& algorithm)
    {
        const std::optional<store::Job> job = engine::detail::overwrite_job_for(file());
        if (job && cancel) {
            EXPECT_EQ(engine::cancel_job(job->id, PASSWORD, m_session), engine::CancelOutcome::Undone);
        } else if (!cancel) {
            const bool pending = job || (kind == Kind::Encrypt) != core::is_encrypted_file(file());
            if (pending) {
                run(kind, file(), algorithm, m_session);
            }
        }
        const std::string now = read_file(file());
        EXPECT_TRUE(jobs().empty());
        EXPECT_EQ(shm_journals(), 0U);
        if (now == plain) {
            EXPECT_TRUE(!job || cancel == (kind == Kind::Encrypt)) << "a resume must reach the far end";
            return "plaintext";
        }
        const std::string expected =
            kind == Kind::Encrypt ? reference_container(file(), plain, PASSWORD) : container;
        EXPECT_TRUE(same_bytes(now, expected)) << "neither the plaintext nor the container";
        EXPECT_TRUE(!job || cancel == (kind == Kind::Decrypt)) << "a cancel must go back to the start";
        return "container";
    }

    fs::path m_shm;
    std::unique_ptr<ScopedEnv> m_db_env;
};

std::uint64_t seed_from_environment()
{
    if (const char* text = std::getenv("TARNWICK_KILL_SEED")) {
        return std::strtoull(text, nullptr, 10);
    }
    return std::random_device{}();
}

// A thousand runs, each killed at a random byte of what it writes (journal
// and file), then resumed or cancelled at random. The seed is printed; run
// again with TARNWICK_KILL_SEED set to replay one.
TEST_F(OverwriteCrashTest, SigkillAtAnyByteEndsInThePlaintextOrTheContainer)
{
    const std::uint64_t seed = seed_from_environment();
    const char* runs_text = std::getenv("TARNWICK_KILL_RUNS");
    const int runs = runs_text != nullptr ? std::atoi(runs_text) : 1000;
    std::cout << "SIGKILL property test: seed " << seed << ", " << runs << " runs" << std::endl;
    std::mt19937_64 rng(seed);
    const std::vector<std::string> algorithms = {"HYBRID", "AESGCM", "CHACHA20"};

    std::map<std::string, int> ends;
    int killed = 0;
    for (int i = 0; i < runs; ++i) {
        const Kind kind = rng() % 2 == 0 ? Kind::Encrypt : Kind::Decrypt;
        const std::string& algorithm = algorithms[rng() % algorithms.size()];
        const std::size_t size = 1 + static_cast<std::size_t>(rng() % (12 * SMALL_CHUNK));
        const bool cancel = rng() % 2 == 0;
        SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(i));
        const std::string plain = content(size, static_cast<unsigned>(i));
        write_file(file(), plain);
        std::string container;
        if (kind == Kind::Decrypt) {
            engine::EncryptOptions options;
            options.algorithm = algorithm;
            ASSERT_TRUE(engine::encrypt_file(file(), PASSWORD, m_session, options));
            container = read_file(file());
        }
        // Everything a whole run writes is about twice the container (the
        // journal, then the file); some draws fall after the end.
        const std::uint64_t reach = 2 * plain.size() + 4 * SMALL_CHUNK + 4096;
        const std::uint64_t kill_at = 1 + rng() % reach;
        killed += stopped_run(
                      kind,
                      algorithm,
                      [](StreamFile f, OverwriteRole) { return std::make_unique<KillingFile>(std::move(f)); },
                      [kill_at] {
                          g_written = 0;
                          g_kill_at = kill_at;
                      })
                      ? 1
                      : 0;
        const std::string end = finish_and_check(kind, cancel, plain, container, algorithm);
        ++ends[std::string(kind == Kind::Encrypt ? "encrypt" : "decrypt") +
               (cancel ? " cancelled" : " resumed") + " -> " + end];
        if (HasFailure()) {
            break;
        }
    }
    std::cout << "SIGKILL property test: " << killed << " of " << runs << " runs killed mid-run";
    for (const auto& [what, n] : ends) {
        std::cout << "; " << what << ": " << n;
    }
    std::cout << std::endl;
    EXPECT_GT(killed, runs / 2) << "most draws should land inside a run";
}

// Every operation of a run (each write, flush and size change of the
// journal and the file) in turn is where the power goes; the writes since
// the last flush are lost, kept, or kept in part with one torn. Encryption,
// decryption, and a cancel walking an encryption back, each then resumed.
TEST_F(OverwriteCrashTest, PowerCutAtEachJournalStepLosesNothing)
{
    const std::string plain = content(10 * SMALL_CHUNK + 99, 5);
    g_cut_rng.seed(12345);
    const auto power_cut_at = [](std::uint64_t operation) {
        return [operation] {
            g_operations = 0;
            g_cut_at = operation;
            g_cut_rng.seed(operation);
        };
    };
    const engine::detail::OverwriteFileFactory cutting = [](StreamFile f, OverwriteRole) {
        return std::make_unique<PowerCutFile>(std::move(f));
    };

    // How many operations a whole run takes, counted the same way.
    g_operations = 0;
    g_cut_at = UINT64_MAX;
    engine::detail::set_overwrite_file_factory_for_testing(cutting);
    write_file(file(), plain);
    ASSERT_TRUE(engine::encrypt_file(file(), PASSWORD, m_session));
    const std::uint64_t encrypt_operations = g_operations;
    const std::string container = read_file(file());
    g_operations = 0;
    engine::decrypt_item_permanent(file(), PASSWORD, m_session);
    const std::uint64_t decrypt_operations = g_operations;
    engine::detail::set_overwrite_file_factory_for_testing({});
    ASSERT_TRUE(same_bytes(read_file(file()), plain));
    ASSERT_GT(encrypt_operations, 20U) << "the file should take several steps";

    int cuts = 0;
    for (std::uint64_t op = 1; op <= encrypt_operations; ++op, ++cuts) {
        SCOPED_TRACE("encrypt, power cut at operation " + std::to_string(op));
        write_file(file(), plain);
        EXPECT_TRUE(stopped_run(Kind::Encrypt, "HYBRID", cutting, power_cut_at(op)));
        EXPECT_EQ(finish_and_check(Kind::Encrypt, false, plain, container, "HYBRID"), "container");
        ASSERT_FALSE(HasFailure());
    }
    for (std::uint64_t op = 1; op <= decrypt_operations; ++op, ++cuts) {
        SCOPED_TRACE("decrypt, power cut at operation " + std::to_string(op));
        write_file(file(), container);
        EXPECT_TRUE(stopped_run(Kind::Decrypt, "HYBRID", cutting, power_cut_at(op)));
        EXPECT_EQ(finish_and_check(Kind::Decrypt, false, plain, container, "HYBRID"), "plaintext");
        ASSERT_FALSE(HasFailure());
    }
    // A cancel cut off on its way back: the file is half sealed, then the
    // walk back loses power at each of its operations.
    for (std::uint64_t op = 1; op <= decrypt_operations; ++op, ++cuts) {
        SCOPED_TRACE("walk back, power cut at operation " + std::to_string(op));
        write_file(file(), plain);
        store::run_write([](store::Connection& conn) {
            conn.exec_script("CREATE TRIGGER test_pause AFTER UPDATE OF processed_bytes ON jobs WHEN "
                             "NEW.processed_bytes >= " +
                             std::to_string(6 * SMALL_CHUNK) +
                             " AND NEW.status = 'running' BEGIN UPDATE jobs SET status = 'paused' WHERE id = "
                             "NEW.id; END");
        });
        EXPECT_THROW((void)engine::encrypt_file(file(), PASSWORD, m_session), core::Error);
        store::run_write([](store::Connection& conn) { conn.exec_script("DROP TRIGGER test_pause"); });
        const std::int64_t id = jobs().at(0).id;
        const pid_t child = ::fork();
        if (child == 0) {
            store::detail::forget_ensured_schemas();
            power_cut_at(op)();
            engine::detail::set_overwrite_file_factory_for_testing(cutting);
            try {
                (void)engine::cancel_job(id, PASSWORD, m_session);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3);
        EXPECT_EQ(finish_and_check(Kind::Encrypt, true, plain, container, "HYBRID"), "plaintext");
        ASSERT_FALSE(HasFailure());
    }
    std::cout << "power cuts: " << cuts << " (encrypt " << encrypt_operations << ", decrypt "
              << decrypt_operations << " operations per run)" << std::endl;
}

} // namespace
} // namespace tests
