// Encryption and decryption that overwrite the file where it lies: the same
// file (inode) ends as exactly the container an uninterrupted writer makes,
// or as exactly the plaintext; pause, cancel, a wrong password and damage
// never cost a byte.

#include "core/errors.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/jobs.h"
#include "tests/engine/overwrite_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tests {
namespace {
namespace fs = std::filesystem;

// Checks that encryption and decryption rewrite the same inode in place, by comparing its bytes
// with reference_container built from the file's own header. It also checks that pause, cancel, a
// wrong password, damage and a rolled-back journal leave the file either whole or exactly as it
// stood. Pause and cancel are forced from outside: set_status_at installs a database trigger that
// changes the job's status once its progress passes a byte count, and the run then stops with an
// operator message. Each such test calls stop_setting_status before the next run, or that run
// would be stopped again at the same count.
constexpr const char* PASSWORD = "pw";

// Adds ways to stop a running job at a chosen byte count through the jobs table, and to set and
// read a file's times and mode so the tests can check what is restored.
class InPlaceTest : public OverwriteTest
{
protected:
    /// Sets every job's status to `status` once its progress reaches `bytes`,
    /// as an owner clicking mid-run would.
    static void set_status_at(std::uint64_t bytes, const std::string& status)
    {
        // The old trigger is dropped first, so a second call moves the threshold rather than
        // failing on a duplicate name.
        store::run_write([&](store::Connection& conn) {
            conn.exec_script("DROP TRIGGER IF EXISTS test_status_at");
            // The trigger fires only while the row's status is still 'running', and the update it
            // makes changes that status. So with bytes = 4 * 4096 = 16384, the first progress
            // update at or past 16384 pauses or cancels the job, and later updates leave the row
            // alone.
            conn.exec_script("CREATE TRIGGER test_status_at AFTER UPDATE OF processed_bytes ON jobs WHEN "
                             "NEW.processed_bytes >= " +
                             std::to_string(bytes) +
                             " AND NEW.status = 'running' BEGIN UPDATE jobs SET status = '" + status +
                             "' WHERE id = NEW.id; END");
        });
    }
    // Must run once the stopped call has returned, so that resuming or a later run in the same
    // test is not stopped again when it passes the same threshold.
    static void stop_setting_status()
    {
        store::run_write(
            [](store::Connection& conn) { conn.exec_script("DROP TRIGGER IF EXISTS test_status_at"); });
    }

    // The first entry sets the access time and the second the modification time, both to whole
    // seconds, so st_mtim.tv_sec can be compared exactly afterwards.
    static void set_mtime(const fs::path& file, time_t seconds)
    {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    // Uses EXPECT rather than ASSERT so that it can return a value; when stat fails, the
    // zero-filled struct is returned.
    static struct stat stat_of(const fs::path& file)
    {
        struct stat st
        {
        };
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st;
    }

    // Files are made under vault(), where the engine encrypts them.
    fs::path plain_file(const std::string& name, const std::string& data)
    {
        const fs::path file = vault() / name;
        write_file(file, data);
        return file;
    }
};

TEST_F(InPlaceTest, EveryAlgorithmAndSizeTurnsIntoTheContainerAndBackInTheSameFile)
{
    // The sizes straddle the 4096-byte chunk (1, 4095, 4096, 4097) and the 12288-byte step (12288,
    // 12289). The size 7 * 4096 + 123 = 28795 takes several steps and ends in a partial chunk.
    const std::uint64_t c = SMALL_CHUNK;
    for (const char* algorithm : {"HYBRID", "AESGCM", "CHACHA20"}) {
        for (const std::uint64_t size : {std::uint64_t{1}, c - 1, c, c + 1, 3 * c, 3 * c + 1, 7 * c + 123}) {
            SCOPED_TRACE(std::string(algorithm) + " " + std::to_string(size));
            // Seeding the content with the size gives each file different bytes.
            const std::string plain = content(static_cast<std::size_t>(size), static_cast<unsigned>(size));
            const fs::path file = plain_file(std::string(algorithm) + "-" + std::to_string(size), plain);
            // An unusual mode and mtime are set before encryption so that the checks after
            // decryption show both were put back.
            ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
            set_mtime(file, 1600000000);
            const ino_t inode = inode_of(file);

            engine::EncryptOptions options;
            options.algorithm = algorithm;
            ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session, options));
            EXPECT_EQ(inode_of(file), inode) << "no second copy was made";
            // The reference seals each chunk itself with the key opened from this file's header,
            // so a match shows the in-place writer produced exactly what an uninterrupted writer
            // would.
            EXPECT_TRUE(same_bytes(read_file(file), reference_container(file, plain, PASSWORD)));
            // While encrypted, the file is readable only by its owner, whatever mode it had.
            EXPECT_EQ(stat_of(file).st_mode & 0777, 0600U);

            engine::decrypt_item_permanent(file, PASSWORD, m_session);
            EXPECT_EQ(inode_of(file), inode);
            EXPECT_TRUE(same_bytes(read_file(file), plain));
            EXPECT_EQ(stat_of(file).st_mode & 0777, 0640U);
            EXPECT_EQ(stat_of(file).st_mtim.tv_sec, 1600000000);
        }
    }
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(journals(), 0U);
    // Three algorithms times seven sizes gives 21 runs of each kind.
    EXPECT_EQ(audit_count("encrypt", "success"), 21U);
    EXPECT_EQ(audit_count("decrypt", "success"), 21U);
}

TEST_F(InPlaceTest, APausedJobIsFinishableAndAWrongPasswordChangesNothing)
{
    const std::string plain = content(10 * SMALL_CHUNK + 17);
    const fs::path file = plain_file("paused.bin", plain);
    // The job is paused once at least four chunks have been processed, partway through a file of
    // eleven chunks.
    set_status_at(4 * SMALL_CHUNK, "paused");
    EXPECT_EQ(message_of([&] { (void)engine::encrypt_file(file, PASSWORD, m_session); }),
              "Encryption paused by operator");
    stop_setting_status();
    ASSERT_EQ(jobs().size(), 1U);
    const store::Job paused = jobs()[0];
    EXPECT_EQ(paused.status, "paused");
    EXPECT_GE(paused.processed_bytes, static_cast<std::int64_t>(4 * SMALL_CHUNK));
    const std::string mixed = read_file(file);
    EXPECT_FALSE(mixed == plain);
    EXPECT_FALSE(core::is_encrypted_file(file)) << "the front of the file is still plaintext";

    // A wrong password on a paused job must fail before any step runs; the bytes and the saved
    // metadata are both compared to show nothing was touched.
    EXPECT_EQ(message_of([&] { (void)engine::encrypt_file(file, "wrong", m_session); }),
              "Invalid file password");
    EXPECT_TRUE(same_bytes(read_file(file), mixed));
    EXPECT_EQ(jobs()[0].status, "paused");
    EXPECT_EQ(jobs()[0].metadata_json, paused.metadata_json);

    // Asking again finishes the job that was begun, under its own keys.
    ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session));
    EXPECT_TRUE(same_bytes(read_file(file), reference_container(file, plain, PASSWORD)));
    // The same salt as in the paused job's saved metadata shows that the resumed run kept the
    // job's keys instead of starting over.
    EXPECT_EQ(core::parse_new_format(file).metadata.salt, engine::load_encrypt_job(paused).metadata.salt);
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(journals(), 0U);

    const std::string container = read_file(file);
    // Decryption paused after three chunks leaves a file that is neither the container nor the
    // plaintext; a second call finishes it.
    set_status_at(3 * SMALL_CHUNK, "paused");
    EXPECT_EQ(message_of([&] { engine::decrypt_item_permanent(file, PASSWORD, m_session); }),
              "Decryption paused by operator");
    stop_setting_status();
    EXPECT_FALSE(read_file(file) == container);
    EXPECT_FALSE(read_file(file) == plain);
    engine::decrypt_item_permanent(file, PASSWORD, m_session);
    EXPECT_TRUE(same_bytes(read_file(file), plain));
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(journals(), 0U);
}

TEST_F(InPlaceTest, ACancelWalksBackToExactlyWhatTheFileWas)
{
    const std::string plain = content(9 * SMALL_CHUNK + 5);
    const fs::path file = plain_file("cancel.bin", plain);
    set_mtime(file, 1500000000);
    const ino_t inode = inode_of(file);

    // Cancelled while running: the run itself goes back.
    set_status_at(6 * SMALL_CHUNK, "cancelled");
    EXPECT_EQ(message_of([&] { (void)engine::encrypt_file(file, PASSWORD, m_session); }),
              "Encryption cancelled by operator");
    stop_setting_status();
    // A cancel during the run undoes the steps already written, and keeps the inode and the
    // modification time.
    EXPECT_TRUE(same_bytes(read_file(file), plain));
    EXPECT_EQ(inode_of(file), inode);
    EXPECT_EQ(stat_of(file).st_mtim.tv_sec, 1500000000);
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(journals(), 0U);
    EXPECT_EQ(audit_count("encrypt", "cancelled"), 1U);

    // Cancelled while stopped: the cancel needs the file password.
    set_status_at(3 * SMALL_CHUNK, "paused");
    // A paused run also ends in a core::Error, and it leaves its job behind for cancel_job.
    EXPECT_THROW((void)engine::encrypt_file(file, PASSWORD, m_session), core::Error);
    stop_setting_status();
    ASSERT_EQ(jobs().size(), 1U);
    const std::int64_t id = jobs()[0].id;
    const std::string mixed = read_file(file);
    // Undoing a stopped job needs the file password; a wrong one raises AuthenticationError and
    // writes nothing.
    EXPECT_THROW((void)engine::cancel_job(id, "wrong", m_session), core::AuthenticationError);
    EXPECT_TRUE(same_bytes(read_file(file), mixed));
    EXPECT_EQ(engine::cancel_job(id, PASSWORD, m_session), engine::CancelOutcome::Undone);
    EXPECT_TRUE(same_bytes(read_file(file), plain));
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(journals(), 0U);

    // A decryption cancelled goes back to the very container.
    ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session));
    // A distinct mtime is set on the container so that the cancelled decryption can be shown to
    // restore it.
    set_mtime(file, 1600000000);
    const std::string container = read_file(file);
    set_status_at(5 * SMALL_CHUNK, "cancelled");
    EXPECT_EQ(message_of([&] { engine::decrypt_item_permanent(file, PASSWORD, m_session); }),
              "Decryption cancelled by operator");
    stop_setting_status();
    EXPECT_TRUE(same_bytes(read_file(file), container));
    EXPECT_EQ(inode_of(file), inode);
    EXPECT_EQ(stat_of(file).st_mtim.tv_sec, 1600000000);
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(journals(), 0U);
}

TEST_F(InPlaceTest, ADamagedContainerIsPutBackBeforeTheFailureIsReported)
{
    const std::string plain = content(8 * SMALL_CHUNK);
    const fs::path file = plain_file("damaged.bin", plain);
    ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session));
    std::string damaged = read_file(file);
    // Each frame is taken as a 4-byte length plus SMALL_CHUNK + 32 sealed bytes; the file is
    // exactly eight full chunks, so frame 5 starts 5 * 4132 = 20660 bytes after the header.
    const std::size_t frame5 = static_cast<std::size_t>(core::parse_new_format(file).header_size) +
                               5 * static_cast<std::size_t>(4 + SMALL_CHUNK + 32);
    // One bit is flipped 100 bytes into frame 5, past its length field. Frames 0 to 4 therefore
    // decrypt in place before the check fails.
    damaged[frame5 + 100] = static_cast<char>(damaged[frame5 + 100] ^ 0x01);
    write_file(file, damaged);

    EXPECT_EQ(message_of([&] { engine::decrypt_item_permanent(file, PASSWORD, m_session); }),
              "Encrypted file integrity check failed");
    // Equality with the damaged bytes shows frames 0 to 4 were sealed again before the error
    // reached the caller.
    EXPECT_TRUE(same_bytes(read_file(file), damaged)) << "the frames before the damage were sealed again";
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(journals(), 0U);
}

// Where overwriting would not reach the old blocks, or would change what
// another name or another program sees, the container is written beside the
// file and renamed over it, as before.
TEST_F(InPlaceTest, FilesThatMustNotBeOverwrittenAreEncryptedByCopy)
{
    const std::string plain = content(5 * SMALL_CHUNK);
    {
        SCOPED_TRACE("another name");
        const fs::path file = plain_file("linked.bin", plain);
        fs::create_hard_link(file, root() / "other-name");
        // value_or("") turns a missing refusal into an empty string, so this check fails unless a
        // reason naming hard links is given.
        EXPECT_NE(engine::overwrite_refusal(file).value_or("").find("hard links"), std::string::npos);
        const ino_t inode = inode_of(file);
        engine::EncryptOptions options;
        // Allowing hard links lets encryption go ahead, by copy: the path gets a new inode, and
        // the other name keeps the old plaintext inode.
        options.allow_hard_links = true;
        ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session, options));
        EXPECT_NE(inode_of(file), inode);
        EXPECT_TRUE(same_bytes(read_file(root() / "other-name"), plain))
            << "the other name is another file now";
    }
    {
        SCOPED_TRACE("open for writing elsewhere");
        const fs::path file = plain_file("written.bin", plain);
        // A descriptor open for writing makes overwriting refused, and encryption falls back to
        // writing a copy.
        const int writer = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        EXPECT_NE(engine::overwrite_refusal(file).value_or("").find("open for writing"), std::string::npos);
        ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session));
        std::string seen(plain.size(), '\0');
        // Reading through the writer's descriptor still reaches the old inode, which must still
        // hold the plaintext.
        EXPECT_EQ(::pread(writer, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
        EXPECT_TRUE(same_bytes(seen, plain)) << "a writer's file is not wiped under it";
        ::close(writer);
        // With no algorithm given, the fallback copy uses HYBRID.
        EXPECT_EQ(core::parse_new_format(file).metadata.algorithm, "HYBRID");
    }
    {
        SCOPED_TRACE("copy asked for: the old blocks are overwritten");
        const fs::path file = plain_file("copied.bin", plain);
        // The reader keeps the old inode reachable after the rename, so its contents show what the
        // copy mode left in the old blocks.
        const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        engine::EncryptOptions options;
        options.write_mode = engine::WriteMode::Copy;
        ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session, options));
        std::string old(plain.size(), '\0');
        EXPECT_EQ(::pread(reader, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
        ::close(reader);
        EXPECT_FALSE(old == plain);
        // Not even the first 64 bytes of plaintext survive anywhere in the old file.
        EXPECT_EQ(old.find(plain.substr(0, 64)), std::string::npos);
    }
    {
        SCOPED_TRACE("empty");
        const fs::path file = plain_file("empty.bin", "");
        // An empty file is never overwritten in place, but it is still turned into a container.
        EXPECT_EQ(engine::overwrite_refusal(file), "it is empty");
        ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session));
        EXPECT_TRUE(core::is_encrypted_file(file));
    }
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(journals(), 0U);
}

// A kill between creating the journal and giving it its room leaves a journal of the wrong
// size; no step can have run, so the job starts its journal again instead of refusing to resume.
TEST_F(InPlaceTest, AJournalCutShortWhileBeingMadeIsMadeAgain)
{
    const std::string plain = content(12 * SMALL_CHUNK);
    const fs::path file = plain_file("cut-journal.bin", plain);
    // Creating the job already paused stops the run before any step, so the file is untouched, as
    // the next assertion checks.
    set_new_jobs_to("paused");
    EXPECT_THROW((void)engine::encrypt_file(file, PASSWORD, m_session), core::Error);
    stop_setting_new_jobs();
    ASSERT_EQ(jobs().size(), 1U);
    ASSERT_TRUE(same_bytes(read_file(file), plain)) << "no step ran";
    // Emptying the journal stands for a kill between creating it and giving it its size; the job
    // is then set running so the next call resumes it.
    write_file(jobs()[0].temp_path, "");
    store::set_job_status(jobs()[0].id, "running");

    ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session));
    (void)engine::decrypt_stream_to_path(file, PASSWORD, root() / "out");
    EXPECT_TRUE(same_bytes(read_file(root() / "out"), plain));
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(journals(), 0U);
}

TEST_F(InPlaceTest, AJournalOlderThanItsJobLeavesTheFileAlone)
{
    const std::string plain = content(12 * SMALL_CHUNK);
    const fs::path file = plain_file("rolled-back.bin", plain);
    set_status_at(3 * SMALL_CHUNK, "paused");
    EXPECT_THROW((void)engine::encrypt_file(file, PASSWORD, m_session), core::Error);
    // The journal as it stood after the first pause, at three chunks or more, is kept so it can be
    // written back later.
    const fs::path journal = jobs()[0].temp_path;
    const std::string older = read_file(journal);
    set_status_at(9 * SMALL_CHUNK, "paused");
    // The trigger fires only on a running row, so the job is set running again before it is
    // resumed towards nine chunks.
    store::set_job_status(jobs()[0].id, "running");
    EXPECT_THROW((void)engine::encrypt_file(file, PASSWORD, m_session), core::Error);
    stop_setting_status();
    // Writing back the older journal leaves the file further along than the journal records.
    write_file(journal, older);
    const std::string mixed = read_file(file);

    EXPECT_NE(message_of([&] {
                  (void)engine::encrypt_file(file, PASSWORD, m_session);
              }).find("is older than its job; the file is left as it is"),
              std::string::npos);
    // The refusal writes nothing, and the job stays in place for the operator.
    EXPECT_TRUE(same_bytes(read_file(file), mixed));
    ASSERT_EQ(jobs().size(), 1U);
}

} // namespace
} // namespace tests
