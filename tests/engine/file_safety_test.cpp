// What the file layer must never do to the owner's data, whatever sits at the
// names it uses: follow a planted link, truncate a stranger's file, leave
// plaintext behind, or encrypt what it must not.

#include "core/cipher_suite.h"
#include "core/container_format.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "engine/cipher_policy.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/file_protection.h"
#include "engine/integrity.h"
#include "engine/jobs.h"
#include "engine/protected_paths.h"
#include "engine/stream_file.h"
#include "engine/working_files.h"
#include "store/settings.h"
#include "tests/engine/stream_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tests {
namespace {
namespace fs = std::filesystem;

constexpr const char* PASSWORD = "correct horse battery";

// Copies the bytes one for one into a std::string, so embedded zero bytes are kept.
std::string as_string(const core::Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

class FileSafetyTest : public StreamTest
{
protected:
    // Writes the plaintext at vault()/name and encrypts it. The tests later decrypt the same path,
    // so the container replaces the file under its own name. A failed encryption is only recorded,
    // and the path is returned either way.
    fs::path make_container(const std::string& name, const std::string& data)
    {
        const fs::path file = vault() / name;
        write_file(file, data);
        EXPECT_TRUE(engine::encrypt_file(file, PASSWORD, m_session));
        return file;
    }

    // Decrypts to a fixed scratch path under root(), removing it before and after the call. Each
    // call therefore starts from an absent output, and snapshot() never sees the file. An
    // exception from the decryption reaches the caller, and the strict-mode test reads its message
    // that way.
    std::string decrypted(const fs::path& container)
    {
        const fs::path out = root() / "check.out";
        fs::remove(out);
        (void)engine::decrypt_stream_to_path(container, PASSWORD, out);
        std::string data = read_file(out);
        fs::remove(out);
        return data;
    }

    /// Every name in the vault with its kind and content (links by target).
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            const std::string rel = fs::relative(entry.path(), root()).string();
            if (rel.rfind("data", 0) == 0 || rel.rfind("home", 0) == 0) {
                continue;
            }
            if (entry.is_symlink()) {
                out[rel] = "link:" + fs::read_symlink(entry.path()).string();
            } else if (entry.is_regular_file()) {
                out[rel] = read_file(entry.path());
            } else {
                out[rel] = "other";
            }
        }
        return out;
    }
};

// Each case plants something, runs one engine call and expects it to fail
// with a message naming what was in the way, and nothing on disk changed.
TEST_F(FileSafetyTest, HostilePathsAreRefusedAndNothingChanges)
{
    const fs::path victim = root() / "victim.txt";
    const std::string secret = content(3000, 7);
    const fs::path container = make_container("c.bin", secret);
    const fs::path doc = vault() / "doc.txt";
    write_file(doc, content(2000, 3));
    // A 250-byte name leaves no room for the working file's suffix. With ".partial" it would be
    // 258 bytes, past the 255-byte name limit of common Linux file systems.
    const fs::path long_name = vault() / std::string(250, 'n');
    write_file(long_name, "x");
    const fs::path tree = vault() / "tree";
    fs::create_directories(tree);
    const fs::path fifo = vault() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // One hostile setup, paired with the call that must refuse it and a fragment of the expected
    // error message.
    struct Case
    {
        std::string name;
        std::function<void()> plant;
        std::function<void()> action;
        std::string expected; // a part of the message
    };
    const std::vector<Case> cases = {
        {"link at the encryption's working file",
         [&] { fs::create_symlink(victim, vault() / "doc.txt.partial"); },
         [&] { (void)engine::encrypt_file(doc, PASSWORD, m_session); },
         "doc.txt.partial already exists"},
        {"stranger's file at the encryption's working file",
         [&] { write_file(vault() / "doc.txt.partial", "keep me"); },
         [&] { (void)engine::encrypt_file(doc, PASSWORD, m_session); },
         "doc.txt.partial already exists"},
        {"link at the in-place decryption's working file",
         [&] { fs::create_symlink(victim, vault() / "c.bin.plain.tmp"); },
         [&] { engine::decrypt_item_permanent(container, PASSWORD, m_session); },
         "c.bin.plain.tmp already exists"},
        {"stranger's file at the in-place decryption's working file",
         [&] { write_file(vault() / "c.bin.plain.tmp", "keep me"); },
         [&] { engine::decrypt_item_permanent(container, PASSWORD, m_session); },
         "c.bin.plain.tmp already exists"},
        {"link at the output's working file",
         [&] { fs::create_symlink(victim, root() / "out.txt.plain.tmp"); },
         [&] { (void)engine::decrypt_stream_to_path(container, PASSWORD, root() / "out.txt"); },
         "out.txt.plain.tmp already exists"},
        {"output equal to the container",
         [] {},
         [&] { (void)engine::decrypt_stream_to_path(container, PASSWORD, container); },
         "the container itself"},
        // Outputs are looked at, never followed, whoever runs the program.
        {"output a link to the container",
         [&] { fs::create_symlink(container, root() / "alias"); },
         [&] { (void)engine::decrypt_stream_to_path(container, PASSWORD, root() / "alias"); },
         "alias is a symbolic link"},
        {"output a link to another file",
         [&] { fs::create_symlink(victim, root() / "alias"); },
         [&] { (void)engine::decrypt_stream_to_path(container, PASSWORD, root() / "alias"); },
         "alias is a symbolic link"},
        {"device as the output",
         [] {},
         [&] { (void)engine::decrypt_stream_to_path(container, PASSWORD, "/dev/null"); },
         "not a regular file"},
        {"FIFO as the container",
         [] {},
         [&] { (void)engine::decrypt_stream_to_path(fifo, PASSWORD, root() / "f.out"); },
         "not a regular file"},
        {"device as the container",
         [] {},
         [&] { (void)engine::decrypt_stream_to_path("/dev/zero", PASSWORD, root() / "d.out"); },
         "not a regular file"},
        {"folder as the container",
         [] {},
         [&] { (void)engine::decrypt_stream_to_path(tree, PASSWORD, root() / "t.out"); },
         "not a regular file"},
        {"name too long for the working file",
         [] {},
         [&] { (void)engine::encrypt_file(long_name, PASSWORD, m_session); },
         "File name too long"},
        {"link to a file outside the folder",
         [&] { fs::create_symlink(victim, tree / "outside"); },
         [&] { (void)engine::encrypt_file(tree / "outside", PASSWORD, m_session); },
         "symbolic link"},
        {"hard-linked file",
         [&] { fs::create_hard_link(doc, root() / "other-name"); },
         [&] { (void)engine::encrypt_file(doc, PASSWORD, m_session); },
         "hard links"},
        {"file in the data folder",
         [&] { write_file(data_dir() / "notes.txt", "mine"); },
         [&] { (void)engine::encrypt_file(data_dir() / "notes.txt", PASSWORD, m_session); },
         "the program's own files"},
        {"data folder as a root",
         [] {},
         [&] { (void)engine::list_files_to_encrypt(data_dir()); },
         "the program's own files"},
        {"home folder as a root",
         [] {},
         [&] { (void)engine::list_files_to_encrypt(home_dir()); },
         "home folder"},
        {"folder holding the data folder as a root",
         [] {},
         [&] { (void)engine::list_files_to_encrypt(root()); },
         "the program's own files"},
    };
    // The victim is rewritten at the start of every case. The snapshot is taken after planting, so
    // only the engine call's own effect is compared. The streamed message_of runs only when the
    // check fails, and it repeats the action to show its message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(victim, "the victim's own data");
        c.plant();
        const auto before = snapshot();
        const std::size_t jobs_before = jobs().size();
        EXPECT_NE(message_of(c.action).find(c.expected), std::string::npos) << message_of(c.action);
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(read_file(victim), "the victim's own data");
        EXPECT_EQ(jobs().size(), jobs_before);
        // Every planted name is removed after each case, whether or not that case planted it.
        // fs::remove on a missing path returns false without throwing, and removing a link or a
        // second hard link leaves the other file in place.
        for (const fs::path& planted : {vault() / "doc.txt.partial",
                                        vault() / "c.bin.plain.tmp",
                                        root() / "out.txt.plain.tmp",
                                        root() / "alias",
                                        tree / "outside",
                                        root() / "other-name",
                                        data_dir() / "notes.txt"}) {
            fs::remove(planted);
        }
    }
    // After all the cases, the container made at the start must still decrypt to its secret and no
    // job may remain. This shows that none of the refused calls began any work.
    EXPECT_EQ(decrypted(container), secret);
    EXPECT_TRUE(jobs().empty());
}

TEST_F(FileSafetyTest, FolderWalkSkipsLinksAndWorkingFilesInUseAndSaysWhy)
{
    const fs::path tree = vault() / "tree";
    fs::create_directories(tree / "sub");
    write_file(tree / "a.txt", "a");
    write_file(tree / "sub" / "b.txt", "b");
    // The owner's own files, named like working files: encrypted like any other.
    write_file(tree / "notes.partial", "mine");
    write_file(tree / "draft.plain.tmp", "mine too");
    write_file(root() / "outside.txt", "outside");
    fs::create_symlink(root() / "outside.txt", tree / "link.txt");
    fs::create_directory_symlink(root(), tree / "sub" / "up");
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    // A working file a job records is the program's own and is passed over.
    write_file(tree / "big.bin", content(3 * TEST_CHUNK));
    set_new_jobs_to("paused");
    EXPECT_EQ(message_of([&] { (void)engine::encrypt_file(tree / "big.bin", PASSWORD, m_session); }),
              "Encryption paused by operator");
    stop_setting_new_jobs();
    ASSERT_TRUE(fs::exists(tree / "big.bin.partial"));

    // The expected list fixes both the order and the content. The source of the paused job is
    // still listed, and the up link to root() is not descended, so nothing outside the tree, the
    // data folder included, is listed.
    const engine::FolderListing listing = engine::list_files_to_encrypt(tree);
    EXPECT_EQ(listing.files,
              (std::vector<fs::path>{tree / "a.txt",
                                     tree / "big.bin",
                                     tree / "draft.plain.tmp",
                                     tree / "notes.partial",
                                     tree / "sub" / "b.txt"}));
    // A skip line matches when it mentions both the entry's name and the reason phrase anywhere in
    // it.
    const auto skipped = [&](const std::string& name, const std::string& reason) {
        return std::any_of(listing.skipped.begin(), listing.skipped.end(), [&](const std::string& line) {
            return line.find(name) != std::string::npos && line.find(reason) != std::string::npos;
        });
    };
    // The four skips are the file link, the directory link, the FIFO and the working file of the
    // paused job.
    EXPECT_EQ(listing.skipped.size(), 4u);
    EXPECT_TRUE(skipped("link.txt", "symbolic link"));
    EXPECT_TRUE(skipped("up", "symbolic link"));
    EXPECT_TRUE(skipped("pipe", "not a regular file"));
    EXPECT_TRUE(skipped("big.bin.partial", "unfinished job"));
}

TEST_F(FileSafetyTest, AFailedWorkingFileLeavesNoJobAndIsAudited)
{
    // The 250-character name again makes the working file impossible to create. Two attempts in a
    // row show that a failure leaves no job behind to block or alter the next one, and that each
    // failure is audited exactly once.
    const fs::path file = vault() / std::string(250, 'q');
    write_file(file, "data");
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_NE(message_of([&] { (void)engine::encrypt_file(file, PASSWORD, m_session); }), "(no error)");
    }
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(audit_count("encrypt", "failed"), 2u);
    EXPECT_EQ(read_file(file), "data");
}

TEST_F(FileSafetyTest, ConcurrentEncryptionsOfOneFileMakeOneGoodContainer)
{
    const std::string data = content(3 * TEST_CHUNK + 5, 11);
    const fs::path file = vault() / "race.bin";
    write_file(file, data);

    // A run already holds the file (a stopped process, say): the second one
    // refuses at once and leaves everything as it was.
    {
        // The exclusive, non-blocking flock on the holder's own descriptor stands in for another
        // run. The block ends the holder's scope before the concurrent runs start.
        engine::detail::StreamFile holder(file, engine::detail::StreamFile::Mode::Read);
        ASSERT_EQ(::flock(holder.fd(), LOCK_EX | LOCK_NB), 0);
        EXPECT_NE(message_of([&] {
                      (void)engine::encrypt_file(file, PASSWORD, m_session);
                  }).find("being encrypted by another run"),
                  std::string::npos);
        EXPECT_EQ(read_file(file), data);
        EXPECT_TRUE(jobs().empty());
    }

    // Counts runs that return true. A run that throws is swallowed, so a refusal counts as zero.
    std::atomic<int> encrypted{0};
    std::vector<std::thread> runs;
    for (int i = 0; i < 3; ++i) {
        runs.emplace_back([&] {
            try {
                encrypted += engine::encrypt_file(file, PASSWORD, m_session) ? 1 : 0;
            } catch (const std::exception&) {
            }
        });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    // Whatever the interleaving: one run encrypts, the others refuse or find
    // a container; never twice, never a broken file.
    EXPECT_EQ(encrypted.load(), 1);
    EXPECT_EQ(decrypted(file), data);
    // No working file may be left by any of the three runs, whichever of them won.
    EXPECT_FALSE(fs::exists(vault() / "race.bin.partial"));
    EXPECT_TRUE(jobs().empty());
}

TEST_F(FileSafetyTest, RewriteWithTheTimeSetBackRestartsTheJob)
{
    const fs::path file = vault() / "doc.bin";
    const std::string first = content(3 * TEST_CHUNK, 1);
    write_file(file, first);
    set_new_jobs_to("paused");
    EXPECT_NE(message_of([&] { (void)engine::encrypt_file(file, PASSWORD, m_session); }), "(no error)");
    stop_setting_new_jobs();
    ASSERT_EQ(jobs().size(), 1u);
    const auto paused_salt = engine::load_encrypt_job(jobs().front()).metadata.salt;

    // Same size, same modification time, other content.
    struct stat st
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const std::string second = content(3 * TEST_CHUNK, 2);
    write_file(file, second);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    // The paused job is set back to running, so the next call can take it up instead of stopping
    // at the paused state.
    store::set_job_status(jobs().front().id, "running");
    ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session));
    EXPECT_EQ(decrypted(file), second);
    // A new salt shows that the job was restarted under fresh keys rather than resumed over the
    // changed content.
    EXPECT_NE(core::parse_new_format(file).metadata.salt, paused_salt);
    EXPECT_TRUE(jobs().empty());
}

// A job recorded before the source's change time, device and inode were
// kept cannot prove its source unchanged: it starts again from the first
// chunk under fresh keys and replaces its own temporary file, so the result
// holds every chunk exactly once.
TEST_F(FileSafetyTest, JobRecordedWithoutIdentityStartsAfresh)
{
    const fs::path file = vault() / "older-job.bin";
    const std::string original = content(3 * TEST_CHUNK + 11, 3);
    write_file(file, original);
    set_new_jobs_to("paused");
    EXPECT_EQ(message_of([&] { (void)engine::encrypt_file(file, PASSWORD, m_session); }),
              "Encryption paused by operator");
    stop_setting_new_jobs();
    const store::Job job = jobs().at(0);
    const engine::EncryptJobState paused = engine::load_encrypt_job(job);

    core::Json payload = core::parse_json(job.metadata_json);
    // Each ASSERT that erase removed one entry proves that the paused job really recorded the
    // field, so the test strips fields the engine writes.
    for (const char* key :
         {"source_ctime_ns", "source_device", "source_inode", "temp_device", "temp_inode"}) {
        ASSERT_EQ(payload.erase(key), 1u) << key;
    }
    // The payload and the running status are written straight into the jobs table, because this is
    // what a job recorded without these fields looks like to the loader.
    store::run_write([&](store::Connection& conn) {
        conn.execute("UPDATE jobs SET metadata_json = ?, status = 'running' WHERE id = ?",
                     {core::dump_json(payload), job.id});
    });
    ASSERT_FALSE(engine::load_encrypt_job(jobs().at(0)).source_identified);

    ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session));
    EXPECT_NE(core::parse_new_format(file).metadata.salt, paused.metadata.salt);
    // The source is three whole chunks plus 11 bytes, and each frame adds 32 bytes. That gives
    // exactly four frames: three of TEST_CHUNK + 32 and one of 43. A chunk the paused run had
    // written would show up as a fifth frame.
    EXPECT_EQ(frame_lengths(file),
              (std::vector<std::uint32_t>{TEST_CHUNK + 32, TEST_CHUNK + 32, TEST_CHUNK + 32, 11 + 32}));
    EXPECT_EQ(decrypted(file), original);
    EXPECT_FALSE(fs::exists(paused.temp_path));
    EXPECT_TRUE(jobs().empty());
}

// Progress is recorded every few chunks, so a run killed between two records
// leaves frames the job does not know of. The resume cuts them and writes them
// again with the same keys and nonces: the finished container is byte for byte
// what one uninterrupted run of that job writes, each chunk exactly once.
TEST_F(FileSafetyTest, KillBetweenProgressRecordsResumesToTheSequentialForm)
{
    // 40 chunks plus 123 bytes gives many progress records, so there is room to kill the run
    // between two of them.
    const std::string data = content(40 * TEST_CHUNK + 123, 21);
    const fs::path file = vault() / "killed.bin";
    const fs::path temp = vault() / "killed.bin.partial";
    write_file(file, data);

    // Where the frames the job records end, or 0 while it records none.
    auto recorded_end = []() -> std::uint64_t {
        const auto rows = jobs();
        if (rows.size() != 1 || rows[0].processed_bytes <= 0) {
            return 0;
        }
        const engine::EncryptJobState state = engine::load_encrypt_job(rows[0]);
        return core::build_container_prefix(state.metadata).size() +
               engine::frames_length(state.processed_bytes, TEST_CHUNK, 32);
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child runs the encryption and leaves with _exit, so no test teardown or exit handler
    // runs in the forked copy.
    if (child == 0) {
        try {
            (void)engine::encrypt_file(file, PASSWORD, m_session);
        } catch (...) {
        }
        ::_exit(0);
    }
    // The database is read while the run goes on (a stopped run may hold
    // its lock); whether the kill landed between two records is judged after
    // it, from what the dead run left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline && ::waitpid(child, &status, WNOHANG) == 0) {
        std::uint64_t end = 0;
        try {
            end = recorded_end();
        } catch (const std::exception&) {
        }
        std::error_code ec;
        const std::uintmax_t written = fs::file_size(temp, ec);
        // Each frame is a 4-byte length field plus TEST_CHUNK plus 32 bytes. The kill is sent once
        // the working file holds at least two whole frames past the recorded end, so the resume
        // has unrecorded frames to cut.
        if (end > 0 && !ec && written >= end + 2 * (4 + TEST_CHUNK + 32)) {
            ::kill(child, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGKILL);
    (void)::waitpid(child, &status, 0);
    std::error_code ec;
    const std::uintmax_t left = fs::file_size(temp, ec);
    ASSERT_FALSE(ec) << "the run ended before it could be killed";
    // Bytes past the recorded end prove that the kill landed between two progress records. The
    // source must be unchanged, because the container has not replaced it yet.
    ASSERT_GT(left, recorded_end()) << "the kill did not land between two progress records";
    ASSERT_EQ(read_file(file), data);
    const engine::EncryptJobState job = engine::load_encrypt_job(jobs().at(0));

    ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session));
    const core::ParsedFile parsed = core::parse_new_format(file);
    const core::EncryptionMetadata& m = parsed.metadata;
    // The resumed container keeps the killed job's salt, so the job was continued rather than
    // restarted.
    ASSERT_EQ(m.salt, job.metadata.salt) << "the killed job was not resumed";
    // The expected container is rebuilt independently. The password and metadata give the file
    // key, which unwraps the data key. Chunk i is encrypted with the nonce derived from
    // chunk_nonce and i and framed by its big-endian length: 40 frames of TEST_CHUNK bytes and one
    // of 123, each once.
    const core::Key32 file_key = engine::derive_file_key_for(PASSWORD, m);
    const core::SecureBytes data_key = core::decrypt_with_algorithm(
        m.algorithm, core::view(file_key), m.user_wrap_nonce, m.wrapped_user_key);
    core::Bytes expected = core::build_container_prefix(m);
    for (std::uint64_t i = 0; i * TEST_CHUNK < data.size(); ++i) {
        const std::size_t length = std::min<std::size_t>(TEST_CHUNK, data.size() - i * TEST_CHUNK);
        const core::Bytes frame = core::encrypt_with_algorithm(
            m.algorithm,
            core::view(data_key),
            core::encode_chunk_nonce(m.chunk_nonce, i),
            core::as_bytes(std::string_view(data).substr(i * TEST_CHUNK, length)));
        std::uint8_t field[4];
        core::put_u32_be(static_cast<std::uint32_t>(frame.size()), field);
        expected.insert(expected.end(), field, field + 4);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    // EXPECT_TRUE on == keeps a mismatch from dumping both multi-megabyte contents into the
    // report.
    EXPECT_TRUE(read_file(file) == std::string(expected.begin(), expected.end()));
    EXPECT_TRUE(jobs().empty());
}

// A job is recorded before its working file exists, so a kill leaves either
// nothing or a job that names the file. A job whose file identity was never
// recorded (killed right after creating the file) still owns a file that
// holds its header or the start of it, and nothing else.
TEST_F(FileSafetyTest, AJobOwnsItsWorkingFileFromBeforeTheFileExists)
{
    const fs::path file = vault() / "job.bin";
    const std::string data = content(3 * TEST_CHUNK, 3);
    write_file(file, data);
    set_new_jobs_to("paused");
    EXPECT_EQ(message_of([&] { (void)engine::encrypt_file(file, PASSWORD, m_session); }),
              "Encryption paused by operator");
    stop_setting_new_jobs();
    const fs::path partial = vault() / "job.bin.partial";
    engine::EncryptJobState state = engine::load_encrypt_job(jobs().at(0));
    // The paused job did record its working file's identity; it is cleared next to model a job
    // killed right after creating the file.
    ASSERT_TRUE(state.temp_identity.has_value());
    const std::string header = as_string(core::build_container_prefix(state.metadata));

    state.temp_identity.reset();
    // The first 10 bytes of the recorded header, and an empty file, both match what the job could
    // have written. Other content does not, so it is not the job's own.
    write_file(partial, header.substr(0, 10));
    EXPECT_TRUE(engine::is_own_temp(state)) << "the start of its header";
    write_file(partial, "");
    EXPECT_TRUE(engine::is_own_temp(state)) << "created, nothing written yet";
    write_file(partial, "someone else's");
    EXPECT_FALSE(engine::is_own_temp(state));

    // Killed before the file was made: the job restarts and finishes.
    fs::remove(partial);
    store::set_job_status(jobs().at(0).id, store::JOB_RUNNING);
    ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session));
    EXPECT_EQ(decrypted(file), data);
    EXPECT_TRUE(jobs().empty());
    EXPECT_FALSE(fs::exists(partial));
}

// A working file that no job names any more (its record was lost with the
// database, say) is removed at the next start when it holds the header its
// journal entry recorded; a file of someone else at that name stays.
TEST_F(FileSafetyTest, StartUpRemovesWorkingFilesNoJobNamesWhenTheyAreTheProgramsOwn)
{
    // Pauses a two-chunk encryption and returns the working-file path, named from the source plus
    // ".partial".
    const auto pause_job_of = [&](const fs::path& file) {
        write_file(file, content(2 * TEST_CHUNK, 4));
        set_new_jobs_to("paused");
        (void)message_of([&] { (void)engine::encrypt_file(file, PASSWORD, m_session); });
        stop_setting_new_jobs();
        return fs::path(file.string() + ".partial");
    };
    const fs::path lost = pause_job_of(vault() / "lost.bin");
    const fs::path kept = pause_job_of(vault() / "kept.bin");
    const fs::path replaced = pause_job_of(vault() / "replaced.bin");
    // Every job except kept's is deleted, leaving the lost and replaced working files with no job
    // naming them.
    for (const store::Job& job : jobs()) {
        if (job.temp_path != kept.string()) {
            store::delete_job(job.id);
        }
    }
    // The replaced working file is overwritten with content that no longer starts with its
    // recorded header, so the sweep must leave it.
    write_file(replaced, "a file of the owner's, made after the job went");

    EXPECT_EQ(engine::sweep_working_files(), 1u);
    EXPECT_FALSE(fs::exists(lost)) << "the program's own, and no job names it";
    EXPECT_TRUE(fs::exists(kept)) << "its job resumes or cancels it";
    EXPECT_EQ(read_file(replaced), "a file of the owner's, made after the job went");
    const std::vector<fs::path> swept = engine::swept_working_files();
    EXPECT_NE(std::find(swept.begin(), swept.end(), lost), swept.end());
    // A second sweep finds nothing more to remove, so the overwritten file stays for good.
    EXPECT_EQ(engine::sweep_working_files(), 0u);
}

TEST_F(FileSafetyTest, InterruptedDecryptionLeavesNoPlaintext)
{
    const fs::path container = make_container("c.bin", content(1000, 5));
    const fs::path output = root() / "out.txt";
    // The child must still die from each signal (WIFSIGNALED with the same number), so the cleanup
    // removes the file and lets the signal end the process. SIGKILL cannot be caught, and it is
    // covered by the startup sweep instead.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(sig);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            engine::install_interrupt_cleanup();
            engine::PlainWorkingFile working(root() / "out.txt.plain.tmp");
            working.file().write_all(std::vector<std::uint8_t>(100, 'p'));
            // One byte on the pipe tells the parent that the working file exists, so the signal
            // never arrives before there is plaintext to clean up.
            if (::write(ready[1], "r", 1) != 1) {
                ::_exit(1);
            }
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ASSERT_TRUE(fs::exists(root() / "out.txt.plain.tmp"));
        ::kill(child, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        // A kill cannot be handled; the next start finds the journal entry.
        if (sig == SIGKILL) {
            EXPECT_TRUE(fs::exists(root() / "out.txt.plain.tmp"));
            EXPECT_EQ(engine::sweep_working_files(), 1u);
        }
        EXPECT_FALSE(fs::exists(root() / "out.txt.plain.tmp"));
        EXPECT_FALSE(fs::exists(output));
    }
    // A live run's file is not the sweep's to delete.
    {
        // A working file held by a live object in this process is not counted by the sweep.
        // Leaving the block removes it.
        engine::PlainWorkingFile live(root() / "live.plain.tmp");
        EXPECT_EQ(engine::sweep_working_files(), 0u);
        EXPECT_TRUE(fs::exists(root() / "live.plain.tmp"));
    }
    EXPECT_FALSE(fs::exists(root() / "live.plain.tmp"));
}

TEST_F(FileSafetyTest, PermanentDecryptionOfAFolderTriesEveryContainer)
{
    const fs::path tree = vault() / "tree";
    fs::create_directories(tree / "sub");
    const std::string a = content(100, 1);
    const std::string c = content(200, 3);
    write_file(tree / "a.txt", a);
    write_file(tree / "b.txt", content(300, 2));
    write_file(tree / "sub" / "c.txt", c);
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) {
        ASSERT_TRUE(engine::encrypt_file(tree / name, PASSWORD, m_session));
    }
    // Damage b's last frame: its decryption fails, the others must not.
    {
        // Cutting 5 bytes from b.txt's container breaks its last frame, so only that item can
        // fail.
        const auto size = fs::file_size(tree / "b.txt");
        fs::resize_file(tree / "b.txt", size - 5);
    }
    // The error counts the failed items and names b.txt, but it is raised only after a.txt and
    // c.txt have been restored. b.txt stays a container with no working file left beside it.
    const std::string message =
        message_of([&] { engine::decrypt_item_permanent(tree, PASSWORD, m_session); });
    EXPECT_NE(message.find("Could not decrypt 1 item(s)"), std::string::npos) << message;
    EXPECT_NE(message.find("b.txt"), std::string::npos);
    EXPECT_EQ(read_file(tree / "a.txt"), a);
    EXPECT_EQ(read_file(tree / "sub" / "c.txt"), c);
    EXPECT_TRUE(core::is_encrypted_file(tree / "b.txt"));
    EXPECT_FALSE(fs::exists(tree / "b.txt.plain.tmp"));
}

// Stripped of signature and seal and cut at a frame boundary, a container
// would decrypt to a shorter file without complaint.
TEST_F(FileSafetyTest, StrictModeRefusesUnsignedContainers)
{
    const std::string data = content(2 * TEST_CHUNK, 4);
    const fs::path file = make_container("cut.bin", data);
    core::ParsedFile parsed = core::parse_new_format(file);
    core::EncryptionMetadata& m = parsed.metadata;
    // Clearing the signature and the private metadata, then rebuilding the prefix, gives an
    // unsigned header.
    m.header_signature.clear();
    m.private_meta_nonce.clear();
    m.encrypted_private_metadata.clear();
    const std::string bytes = read_file(file);
    const core::Bytes prefix = core::build_container_prefix(m);
    // Only the first frame is kept: its 4-byte length field, TEST_CHUNK bytes and the cipher's
    // overhead, copied from just past the original header. The cut container therefore decrypts
    // cleanly to the first TEST_CHUNK bytes.
    const std::size_t first_frame = 4 + TEST_CHUNK + core::cipher_overhead(m.algorithm);
    write_file(file,
               std::string(prefix.begin(), prefix.end()) + bytes.substr(parsed.header_size, first_frame));

    EXPECT_EQ(engine::describe_integrity(file), "unsigned");
    EXPECT_EQ(decrypted(file), data.substr(0, TEST_CHUNK)) << "still read outside strict mode";
    // Once strict_zero_knowledge_mode is set, the same container is refused, and no output file is
    // created.
    store::set_config("strict_zero_knowledge_mode", "1");
    EXPECT_EQ(message_of([&] { (void)decrypted(file); }),
              "This container is unsigned; strict zero-knowledge mode opens only signed containers");
    EXPECT_FALSE(fs::exists(root() / "check.out"));
}

TEST_F(FileSafetyTest, StartUpMakesTheDataFolderPrivateAndTurnsOffCoreDumps)
{
    write_file(data_dir() / "report.json", "{}");
    // The folder is loosened to 0755 and the file to 0644, so startup has modes to tighten.
    fs::permissions(data_dir(), fs::perms(0755));
    fs::permissions(data_dir() / "report.json", fs::perms(0644));
    (void)store::get_config("anything", "");
    // Startup must tighten the data folder to 0700 and its files, the database included, to 0600.
    // It must also clear the dumpable flag and set the soft core-file limit to 0.
    engine::initialize_engine();
    EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::mask, fs::perms(0700));
    EXPECT_EQ(fs::status(data_dir() / "report.json").permissions() & fs::perms::mask, fs::perms(0600));
    EXPECT_EQ(fs::status(db_path()).permissions() & fs::perms::mask, fs::perms(0600));
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
    struct rlimit limit
    {
    };
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, 0u);
}

} // namespace
} // namespace tests

namespace tests {
namespace {

TEST_F(FileSafetyTest, OnlyAScratchCopyInTheTemporaryRootMayBeEncryptedThere)
{
    // The temporary root is pointed under root(), so the scratch copy lies inside the program's
    // own temporary area.
    const ScopedEnv ram("SECURE_RAMDISK_DIR", (root() / "ram").string());
    const fs::path scratch = engine::get_secure_temp_root() / "temp_share" / "pkg.svshare";
    write_file(scratch, "package content");
    write_file(data_dir() / "notes.txt", "mine");

    // Without the scratch_copy option, a file in the temporary root is refused like any of the
    // program's own files.
    EXPECT_NE(message_of([&] {
                  (void)engine::encrypt_file(scratch, PASSWORD, m_session);
              }).find("the program's own files"),
              std::string::npos)
        << "only when asked for";
    // scratch_copy admits only the temporary root: a file in the data folder is still refused with
    // the option set.
    engine::EncryptOptions options;
    options.scratch_copy = true;
    EXPECT_NE(message_of([&] {
                  (void)engine::encrypt_file(data_dir() / "notes.txt", PASSWORD, m_session, options);
              }).find("the program's own files"),
              std::string::npos)
        << "the data folder stays refused";
    // With the option set, the scratch copy is encrypted in place and decrypts back to its
    // content.
    EXPECT_TRUE(engine::encrypt_file(scratch, PASSWORD, m_session, options));
    EXPECT_EQ(decrypted(scratch), "package content");
}

} // namespace
} // namespace tests
