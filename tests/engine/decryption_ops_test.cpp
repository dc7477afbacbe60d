/*
 * Tests the engine operations that follow decryption: relocking an edited open copy into its
 * container while trimming the version history by policy, repackaging an unsigned container,
 * permanent decryption of folders and single files with their lock state and audit entries, and
 * resuming interrupted jobs. `DecryptionOpsTest` adds a clock reset and helpers to decrypt a
 * container and to lay out open copies. `ResumeJobsTest` starts each test with two paused
 * encryptions, and `FinishedJobTest` uses SQL triggers to leave a job row behind a finished
 * copy-mode encryption. Prompts during resume go through `ScriptedPrompts`, which is installed
 * globally with `engine::set_operator_prompts` and must be cleared in TearDown. Assertions read
 * files and the store's versions, audit log and jobs.
 */
#include "core/clock.h"
#include "core/errors.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/file_protection.h"
#include "engine/jobs.h"
#include "engine/operator_prompts.h"
#include "tests/engine/stream_fixture.h"
#include "tests/support/recorded_locks.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

namespace tests {
namespace {
namespace fs = std::filesystem;

class DecryptionOpsTest : public StreamTest
{
protected:
    // Several tests fix the clock, so it is reset before the base teardown to keep it from leaking
    // into later tests.
    void TearDown() override
    {
        core::set_clock_for_testing({});
        StreamTest::TearDown();
    }

    // The output is removed after reading, so repeated calls reuse one path and leave no files in
    // root().
    std::string decrypted(const fs::path& container)
    {
        const fs::path out = root() / "check.out";
        (void)engine::decrypt_stream_to_path(container, "pw", out);
        std::string text = read_file(out);
        fs::remove(out);
        return text;
    }

    // Each session gets its own folder, open_sessions/<n>/doc.txt, so the tests can check that a
    // relock removes both the copy and its emptied folder.
    fs::path open_copy(const std::string& text, int session)
    {
        const fs::path copy = root() / "open_sessions" / std::to_string(session) / "doc.txt";
        write_file(copy, text);
        return copy;
    }
};

TEST_F(DecryptionOpsTest, RelockKeepsVersionsTrimmedToThePolicy)
{
    const fs::path target = vault() / "doc.txt";
    write_file(target, "version 1");
    ASSERT_TRUE(engine::encrypt_file(target, "pw", m_session));
    // Keep at most two older versions.
    store::set_config("policy_versions_to_keep", "2");
    const auto base = core::now();
    for (int i = 2; i <= 4; ++i) {
        // Each relock runs one second after base + i - 1, so versions get distinct times; three
        // relocks create versions 1, 2 and 3, and trimming to two keeps 3 and 2, newest first.
        core::set_clock_for_testing([base, i] { return base + std::chrono::seconds(i); });
        const fs::path copy = open_copy("version " + std::to_string(i), i);
        engine::reencrypt_open_file(copy, target, "pw", m_session, "mark", "AESGCM");
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_FALSE(fs::exists(copy.parent_path())) << "the emptied session folder goes";
    }
    EXPECT_EQ(decrypted(target), "version 4");
    EXPECT_EQ(core::parse_new_format(target).metadata.algorithm, "AESGCM");
    EXPECT_FALSE(fs::exists(vault() / "doc.txt.relock.tmp"));

    const auto versions = store::list_file_versions(target.string());
    ASSERT_EQ(versions.size(), 2U);
    EXPECT_EQ(decrypted(versions[0].version_path), "version 3");
    EXPECT_EQ(decrypted(versions[1].version_path), "version 2");
    std::size_t files = 0;
    // Counts the entries under data_dir()/versions, which must match the two rows left in the
    // store.
    for (const auto& entry : fs::directory_iterator(data_dir() / "versions")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2U) << "the trimmed version's copy is deleted";
    EXPECT_EQ(audit_count("relock", "success"), 3U);

    // A negative count keeps every version.
    store::set_config("policy_versions_to_keep", "-1");
    core::set_clock_for_testing([base] { return base + std::chrono::seconds(9); });
    engine::reencrypt_open_file(open_copy("version 5", 5), target, "pw", m_session, "mark", "AESGCM");
    // With no limit the new version is simply added: versions 3 and 2 are joined by version 4,
    // which makes three.
    EXPECT_EQ(store::list_file_versions(target.string()).size(), 3U);
}

TEST_F(DecryptionOpsTest, RelocksWithinOneSecondKeepEveryVersion)
{
    const fs::path target = vault() / "doc.txt";
    write_file(target, "version 1");
    ASSERT_TRUE(engine::encrypt_file(target, "pw", m_session));
    store::set_config("policy_versions_to_keep", "-1");
    const auto now = core::now();
    // With a frozen clock both relocks share one timestamp, and still each version needs its own
    // path.
    core::set_clock_for_testing([now] { return now; });
    for (int i = 2; i <= 3; ++i) {
        engine::reencrypt_open_file(
            open_copy("version " + std::to_string(i), i), target, "pw", m_session, "", "AESGCM");
    }
    const auto versions = store::list_file_versions(target.string());
    ASSERT_EQ(versions.size(), 2U);
    EXPECT_NE(versions[0].version_path, versions[1].version_path);
    EXPECT_EQ(decrypted(versions[0].version_path), "version 2");
    EXPECT_EQ(decrypted(versions[1].version_path), "version 1");
}

TEST_F(DecryptionOpsTest, FailedRelockLeavesTheTargetAlone)
{
    const fs::path target = vault() / "doc.txt";
    write_file(target, "original");
    ASSERT_TRUE(engine::encrypt_file(target, "pw", m_session));
    const std::string container = read_file(target);

    // A missing copy and a copy that starts like a container are both refused before the target is
    // replaced.
    EXPECT_EQ(message_of([&] {
                  engine::reencrypt_open_file(root() / "gone.txt", target, "pw", m_session, "", "HYBRID");
              }),
              "Temporary file is missing");
    const fs::path copy = open_copy("SCV1 looks like a container", 1);
    EXPECT_EQ(message_of([&] { engine::reencrypt_open_file(copy, target, "pw", m_session, "", "HYBRID"); }),
              "This file is unsupported or already encrypted");
    EXPECT_EQ(read_file(target), container);
    EXPECT_FALSE(fs::exists(vault() / "doc.txt.relock.tmp"));
    // Refused relocks leave no success entry in the audit log.
    EXPECT_EQ(audit_count("relock", "success"), 0U);
}

TEST_F(DecryptionOpsTest, RepackageRewritesAnUnsignedContainer)
{
    const fs::path target = vault() / "old.txt";
    write_file(target, "legacy content");
    engine::EncryptOptions options;
    options.watermark = "old mark";
    ASSERT_TRUE(engine::encrypt_file(target, "pw", m_session, options));
    const core::ParsedFile parsed = core::parse_new_format(target);
    core::EncryptionMetadata unsigned_meta = parsed.metadata;
    // Clearing the signature and rebuilding the prefix gives an unsigned container, which
    // `needs_metadata_repack` must flag.
    unsigned_meta.header_signature.clear();
    const core::Bytes prefix = core::build_container_prefix(unsigned_meta);
    write_file(target,
               std::string(prefix.begin(), prefix.end()) + read_file(target).substr(parsed.header_size));
    ASSERT_TRUE(core::needs_metadata_repack(target));

    const fs::path plain = root() / "open_sessions" / "old.txt";
    fs::create_directories(plain.parent_path());
    const core::EncryptionMetadata record = engine::decrypt_stream_to_path(target, "pw", plain);
    (void)engine::repackage_encrypted_file(target, "pw", m_session, " ", std::nullopt, plain, record);

    EXPECT_FALSE(core::needs_metadata_repack(target));
    const fs::path out = root() / "repacked.out";
    const core::EncryptionMetadata fresh = engine::decrypt_stream_to_path(target, "pw", out);
    EXPECT_EQ(read_file(out), "legacy content");
    EXPECT_EQ(fresh.watermark, "old mark");
    EXPECT_EQ(fresh.original_name, "old.txt");
    EXPECT_TRUE(fs::exists(plain)) << "the caller's plain copy stays the caller's";
    EXPECT_FALSE(fs::exists(vault() / "old.txt.repack.plain"));
    const auto audit = store::list_audit_logs(1);
    EXPECT_EQ(audit[0].text("action"), "repack");
    // The audit entry names HYBRID, the algorithm the original encryption used without an explicit
    // choice.
    EXPECT_EQ(audit[0].text("details"), "algorithm=HYBRID");
}

TEST_F(DecryptionOpsTest, PermanentDecryptionOfFoldersKeepsTheirLockState)
{
    // Where locks are access lists a locked folder must be locked again on every way out.
    const ScopedRecordedLocks locks;
    const fs::path folder = vault() / "projects";
    // Two files become containers, one in a subfolder, and plain.md stays plain, so the folder
    // holds a mix; two successful decryptions are audited.
    const std::map<std::string, std::string> files = {{"a.txt", content(100, 1)},
                                                      {"deep/b.bin", content(TEST_CHUNK + 9, 2)},
                                                      {"plain.md", "never encrypted"}};
    for (const auto& [name, text] : files) {
        write_file(folder / name, text);
        if (name != "plain.md") {
            ASSERT_TRUE(engine::encrypt_file(folder / name, "pw", m_session));
        }
    }
    // The folder is locked before decryption, and the operation must lock it again when it is
    // done.
    engine::lock_directory_entry(folder);
    engine::decrypt_item_permanent(folder, "pw", m_session);
    EXPECT_TRUE(engine::is_directory_locked(folder)) << "the folder is locked again";
    engine::unlock_directory_entry(folder);
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(folder / name), text);
    }
    EXPECT_EQ(audit_count("decrypt", "success"), 2U);

    // Without containers: refused, and the lock state is as it was either way.
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked);
        if (locked) {
            engine::lock_directory_entry(folder);
        }
        EXPECT_EQ(message_of([&] { engine::decrypt_item_permanent(folder, "pw", m_session); }),
                  "No encrypted files were found in this directory");
        EXPECT_EQ(engine::is_directory_locked(folder), locked);
        engine::unlock_directory_entry(folder);
    }
    EXPECT_EQ(message_of([&] { engine::decrypt_item_permanent(vault() / "gone", "pw", m_session); }),
              "No encrypted files were found in this directory");
    // Two refused folder runs plus the nonexistent path make three failed audit entries.
    EXPECT_EQ(audit_count("decrypt", "failed"), 3U);

    const fs::path single = vault() / "single.txt";
    write_file(single, "one file");
    ASSERT_TRUE(engine::encrypt_file(single, "pw", m_session));
    // A wrong password leaves the container in place and no plain temporary file.
    EXPECT_THROW(engine::decrypt_item_permanent(single, "wrong", m_session), core::AuthenticationError);
    EXPECT_TRUE(core::is_encrypted_file(single));
    EXPECT_FALSE(fs::exists(vault() / "single.txt.plain.tmp"));
    engine::decrypt_item_permanent(single, "pw", m_session);
    EXPECT_EQ(read_file(single), "one file");

    store::set_config("strict_zero_knowledge_mode", "1");
    const auto audit_before = store::list_audit_logs(-1).size();
    EXPECT_EQ(message_of([&] { engine::decrypt_item_permanent(folder, "pw", m_session); }),
              "Permanent decrypt is disabled by strict zero-knowledge mode");
    // The strict-mode refusal adds no audit entry at all.
    EXPECT_EQ(store::list_audit_logs(-1).size(), audit_before);
}

// Records each call as "title: text" in `shown`, `errors` or `asked`; `prompt_secret` answers by
// exact prompt text and returns an empty secret when none is scripted, which the resume treats as
// unanswered.
class ScriptedPrompts final : public engine::OperatorPrompts
{
public:
    explicit ScriptedPrompts(std::map<std::string, std::string> answers)
        : m_answers(std::move(answers))
    {}
    void show_info(std::string_view title, std::string_view text) override
    {
        shown.push_back(std::string(title) + ": " + std::string(text));
    }
    void show_error(std::string_view title, std::string_view text) override
    {
        errors.push_back(std::string(title) + ": " + std::string(text));
    }
    core::SecureBytes prompt_secret(std::string_view title, std::string_view prompt) override
    {
        asked.push_back(std::string(title) + ": " + std::string(prompt));
        const auto it = m_answers.find(std::string(prompt));
        return core::secure_from(it == m_answers.end() ? "" : it->second);
    }
    std::vector<std::string> shown;
    std::vector<std::string> errors;
    std::vector<std::string> asked;

private:
    std::map<std::string, std::string> m_answers;
};

class ResumeJobsTest : public DecryptionOpsTest
{
protected:
    // With new jobs set to pause, each encryption throws and leaves a paused job while the file
    // stays plain; the files are 2*TEST_CHUNK+1 bytes, so they span several chunks.
    void SetUp() override
    {
        DecryptionOpsTest::SetUp();
        set_new_jobs_to("paused");
        for (const char* name : {"a.bin", "b.bin"}) {
            write_file(vault() / name, content(2 * TEST_CHUNK + 1));
            EXPECT_THROW(engine::encrypt_file(vault() / name, "pw", m_session), core::Error);
        }
        stop_setting_new_jobs();
    }
    void TearDown() override
    {
        // The prompts are global engine state, so they are cleared before the next test.
        engine::set_operator_prompts(nullptr);
        DecryptionOpsTest::TearDown();
    }
    // Installs fresh scripted answers for this run and returns how many jobs the resume finished.
    std::size_t resume_with(std::map<std::string, std::string> answers)
    {
        m_prompts = std::make_shared<ScriptedPrompts>(std::move(answers));
        engine::set_operator_prompts(m_prompts);
        return engine::resume_incomplete_jobs(m_session);
    }
    std::shared_ptr<ScriptedPrompts> m_prompts;
};

TEST_F(ResumeJobsTest, UnansweredPromptsChangeNothing)
{
    // The prompts come in b, then a order, and with no answers no job is resumed and no row's
    // `updated_at` changes.
    const auto before = jobs();
    EXPECT_EQ(resume_with({}), 0U);
    EXPECT_EQ(
        m_prompts->asked,
        (std::vector<std::string>{"Resume: File password for b.bin:", "Resume: File password for a.bin:"}));
    EXPECT_EQ(m_prompts->shown.front(), "Resume: Found interrupted job for b.bin");
    const auto after = jobs();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].status, "paused");
        EXPECT_EQ(after[i].updated_at, before[i].updated_at);
    }
}

TEST_F(ResumeJobsTest, PausedJobsAreFinishedAndWrongPasswordsRestoreTheirState)
{
    // Only a.bin's password is right, so one job finishes; b.bin's wrong password is reported as
    // an error.
    EXPECT_EQ(resume_with({{"File password for a.bin:", "pw"}, {"File password for b.bin:", "nope"}}), 1U);
    EXPECT_TRUE(core::is_encrypted_file(vault() / "a.bin"));
    EXPECT_EQ(decrypted(vault() / "a.bin"), content(2 * TEST_CHUNK + 1));
    EXPECT_EQ(m_prompts->errors, std::vector<std::string>{"Resume: Invalid file password"});
    const auto left = jobs();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].source_path, (vault() / "b.bin").string());
    EXPECT_EQ(left[0].status, "paused") << "nothing ran, so the job stays as the owner left it";
    EXPECT_FALSE(core::is_encrypted_file(vault() / "b.bin"));
}

// Encryptions whose run was killed after the container took the source's place
// but before the job's row was closed.
// A copy job that lost its row's removal; the journal of an in-place job
// decides how far it got instead.
class FinishedJobTest : public DecryptionOpsTest
{
protected:
    void SetUp() override
    {
        DecryptionOpsTest::SetUp();
        // Copy mode writes the container beside the source, so a job can finish without an
        // in-place journal.
        use_copy_mode();
    }

    void TearDown() override
    {
        engine::set_operator_prompts(nullptr);
        DecryptionOpsTest::TearDown();
    }

    /// Encrypts `name` while the store ignores the completion and removal of
    /// its job, which is what the row looks like after such a kill.
    fs::path finished_with_row_left(const std::string& name)
    {
        const fs::path source = vault() / name;
        write_file(source, content(2 * TEST_CHUNK + 1));
        // One trigger silently skips deletes of job rows and the other skips setting status to
        // completed, which leaves the row as a killed run would.
        store::run_write([](store::Connection& conn) {
            conn.exec_script(
                "CREATE TRIGGER test_keep_job BEFORE DELETE ON jobs BEGIN SELECT RAISE(IGNORE); END");
            conn.exec_script("CREATE TRIGGER test_keep_running BEFORE UPDATE OF status ON jobs "
                             "WHEN NEW.status = 'completed' BEGIN SELECT RAISE(IGNORE); END");
        });
        EXPECT_TRUE(engine::encrypt_file(source, "pw", m_session));
        // The triggers are dropped at once, so later store calls in the test behave normally.
        store::run_write([](store::Connection& conn) {
            conn.exec_script("DROP TRIGGER test_keep_job");
            conn.exec_script("DROP TRIGGER test_keep_running");
        });
        EXPECT_EQ(jobs().size(), 1U);
        EXPECT_FALSE(fs::exists(engine::partial_path_for(source)));
        return source;
    }

    std::size_t resume_with_password()
    {
        // Only done.bin has a scripted password, so any other prompt gets an empty answer.
        m_prompts = std::make_shared<ScriptedPrompts>(
            std::map<std::string, std::string>{{"File password for done.bin:", "pw"}});
        engine::set_operator_prompts(m_prompts);
        return engine::resume_incomplete_jobs(m_session);
    }

    std::shared_ptr<ScriptedPrompts> m_prompts;
};

TEST_F(FinishedJobTest, ResumeClosesTheJobOfAFinishedContainer)
{
    const fs::path source = finished_with_row_left("done.bin");
    const std::string container = read_file(source);
    const std::size_t audited = audit_count("encrypt", "success");

    // The finished container is recognised: its job row is closed without prompting, and one
    // encrypt success is audited.
    EXPECT_EQ(resume_with_password(), 0U) << "nothing was left to encrypt";
    EXPECT_TRUE(jobs().empty());
    EXPECT_TRUE(m_prompts->asked.empty()) << "no password is needed to close a finished job";
    EXPECT_TRUE(m_prompts->errors.empty());
    EXPECT_EQ(read_file(source), container) << "the container is left as it is";
    EXPECT_EQ(decrypted(source), content(2 * TEST_CHUNK + 1));
    EXPECT_EQ(audit_count("encrypt", "success"), audited + 1);
}

// Whenever the file at the source cannot be shown to be the finished output of
// that very job, the row stays for the owner and the file is not touched.
TEST_F(FinishedJobTest, ResumeKeepsTheJobWhenTheContainerIsNotProvablyItsOwn)
{
    struct Case
    {
        std::string name;
        std::function<void(const fs::path& source)> change;
    };
    // Each case changes the finished state in one way that must stop resume from closing the job.
    const std::vector<Case> cases = {
        {"temporary file still there",
         [](const fs::path& source) { write_file(engine::partial_path_for(source), "SCV1"); }},
        {"container cut short",
         [](const fs::path& source) { fs::resize_file(source, fs::file_size(source) - 1); }},
        {"bytes after the container",
         [](const fs::path& source) { write_file(source, read_file(source) + "x"); }},
        {"a frame length the job never wrote",
         [](const fs::path& source) {
             // Same header and length: only the frames can tell.
             std::string bytes = read_file(source);
             // Takes the offset 4 bytes before the last frame's bytes at the end of the file,
             // where that frame's length is kept, so the header and total length stay the same.
             const std::size_t last = bytes.size() - 4 - frame_lengths(source).back();
             // Overwrites that length with zero as a big-endian u32.
             core::put_u32_be(0, reinterpret_cast<std::uint8_t*>(bytes.data()) + last);
             write_file(source, bytes);
         }},
        {"another container of the same content",
         [this](const fs::path& source) {
             const fs::path other = vault() / "other.bin";
             write_file(other, content(2 * TEST_CHUNK + 1));
             ASSERT_TRUE(engine::encrypt_file(other, "pw", m_session));
             fs::copy_file(other, source, fs::copy_options::overwrite_existing);
             fs::remove(other);
         }},
        {"job that did not record the source's size",
         [](const fs::path&) {
             store::run_write([](store::Connection& conn) {
                 conn.exec_script("UPDATE jobs SET metadata_json = "
                                  "json_remove(metadata_json, '$.source_size', '$.source_mtime_ns')");
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = finished_with_row_left("done.bin");
        c.change(source);
        const std::string before = read_file(source);

        (void)resume_with_password();
        const auto left = jobs();
        ASSERT_EQ(left.size(), 1U);
        EXPECT_EQ(left[0].source_path, source.string());
        EXPECT_EQ(read_file(source), before);

        // Removes the row, any partial file and the source, so the next case starts clean.
        store::delete_job(left[0].id);
        fs::remove(engine::partial_path_for(source));
        fs::remove(source);
    }
}

} // namespace
} // namespace tests
