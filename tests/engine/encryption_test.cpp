/*
 * Tests engine::encrypt_file end to end and checks each container by parsing its header, listing
 * its frame lengths, running the integrity scan and decrypting it back. Job tests make new jobs
 * start paused or cancelled with set_new_jobs_to, then inspect the job row, its temporary file and
 * the audit log. They resume a job by setting its status to running and calling encrypt_file
 * again; the same salt shows the job was continued rather than started over. Other tests cover
 * admin policy settings, source files that change during a run, rate-limited progress callbacks on
 * an injected clock, and the bounds on the configured chunk size.
 */
#include "core/cipher_suite.h"
#include "core/errors.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/integrity.h"
#include "engine/jobs.h"
#include "engine/native_backend.h"
#include "engine/progress.h"
#include "tests/engine/stream_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tests {
namespace {
namespace fs = std::filesystem;

using EncryptionTest = StreamTest;

TEST_F(EncryptionTest, RoundTripsEveryAlgorithmBindingAndSize)
{
    struct Size
    {
        std::size_t bytes;
        std::vector<std::uint32_t> plain_frames;
    };
    // Each entry lists the plaintext frame sizes the file must split into. An empty file has no
    // frames, and an exact multiple of TEST_CHUNK has no empty frame at the end.
    const Size sizes[] = {
        {0, {}},
        {2 * TEST_CHUNK, {TEST_CHUNK, TEST_CHUNK}},
        {2 * TEST_CHUNK + 1, {TEST_CHUNK, TEST_CHUNK, 1}},
        // A last chunk that ends inside a part of the read-seal-write loop.
        {TEST_CHUNK + 300000, {TEST_CHUNK, 300000}},
    };
    // seed makes every file name and every content distinct across all algorithm, binding and size
    // combinations.
    int seed = 0;
    for (std::string_view algorithm : core::SUPPORTED_ALGORITHMS) {
        for (const bool bind : {true, false}) {
            for (const Size& size : sizes) {
                SCOPED_TRACE(std::string(algorithm) + (bind ? " bound " : " unbound ") +
                             std::to_string(size.bytes));
                const fs::path file = vault() / ("file-" + std::to_string(++seed) + ".bin");
                const std::string original = content(size.bytes, seed);
                write_file(file, original);

                engine::EncryptOptions options;
                options.algorithm = std::string(algorithm);
                options.bind_to_account = bind;
                // The spaces around the watermark are expected to be trimmed, as the checks
                // against "mark N" below require.
                options.watermark = "  mark " + std::to_string(seed) + " ";
                ASSERT_TRUE(engine::encrypt_file(file, "file password", m_session, options));

                // After a successful run neither the partial file nor a job row remains.
                EXPECT_FALSE(fs::exists(engine::partial_path_for(file)));
                EXPECT_TRUE(jobs().empty());
                const core::ParsedFile parsed = core::parse_new_format(file);
                EXPECT_EQ(parsed.metadata.algorithm, algorithm);
                EXPECT_EQ(parsed.metadata.chunk_size, TEST_CHUNK);
                EXPECT_EQ(parsed.metadata.account_wrap_nonce.empty(), !bind);
                EXPECT_EQ(parsed.metadata.wrapped_account_key.empty(), !bind);
                std::vector<std::uint32_t> expected;
                for (std::uint32_t plain : size.plain_frames) {
                    // Each stored frame length is its plaintext size plus the fixed overhead of
                    // the algorithm in use.
                    expected.push_back(plain + static_cast<std::uint32_t>(core::cipher_overhead(algorithm)));
                }
                EXPECT_EQ(frame_lengths(file), expected);
                EXPECT_EQ(engine::inspect_encrypted_file_integrity(file), "ok");
                EXPECT_EQ(store::get_watermark(file.string()), "mark " + std::to_string(seed));

                const fs::path out = root() / "out" / file.filename();
                const core::EncryptionMetadata record = engine::decrypt_stream_to_path(
                    file, "file password", out, core::view(m_session.account_key));
                EXPECT_EQ(read_file(out), original);
                EXPECT_EQ(record.watermark, "mark " + std::to_string(seed));
                EXPECT_EQ(record.owner, "owner");
                EXPECT_EQ(record.original_name, file.filename().string());
                EXPECT_EQ(record.plaintext_size, std::optional<std::uint64_t>(size.bytes));
            }
        }
    }
    // With a limit of 1 only the newest entry is returned. That entry comes from the last loop
    // round, whose algorithm is CHACHA20 and whose seed is the final count.
    const auto audit = store::list_audit_logs(1);
    ASSERT_EQ(audit.size(), 1U);
    EXPECT_EQ(audit[0].text("action"), "encrypt");
    EXPECT_EQ(audit[0].text("status"), "success");
    EXPECT_EQ(audit[0].text("details"), "algorithm=CHACHA20; watermark=mark " + std::to_string(seed));
}

TEST_F(EncryptionTest, StrictModeNeverBindsAndEndsInATrailer)
{
    // Strict mode leaves the account-wrap fields empty even though the session has an account key,
    // and it ends the file with a trailer of 384 to 1536 bytes.
    store::set_config("strict_zero_knowledge_mode", "1");
    for (int i = 0; i < 3; ++i) {
        const fs::path file = vault() / ("strict" + std::to_string(i) + ".txt");
        // TEST_CHUNK + 1 + 17 * i bytes always gives two frames, with a last frame of 1, 18 or 35
        // bytes.
        const std::string original = content(TEST_CHUNK + 1 + 17 * i, i);
        write_file(file, original);
        ASSERT_TRUE(engine::encrypt_file(file, "pw", m_session));

        const core::ParsedFile parsed = core::parse_new_format(file);
        EXPECT_TRUE(parsed.metadata.account_wrap_nonce.empty());
        EXPECT_TRUE(parsed.metadata.wrapped_account_key.empty());
        const std::uint64_t trailer = parsed.metadata.decoy_trailer_len;
        EXPECT_GE(trailer, 384U);
        EXPECT_LE(trailer, 1536U);
        // frame_lengths checks that the frames end exactly where the trailer begins.
        EXPECT_EQ(frame_lengths(file).size(), 2U);
        EXPECT_EQ(engine::inspect_encrypted_file_integrity(file), "ok");
        const fs::path out = root() / "strict.out";
        (void)engine::decrypt_stream_to_path(file, "pw", out);
        EXPECT_EQ(read_file(out), original);
    }
}

TEST_F(EncryptionTest, PolicyRefusalsRecordNothing)
{
    struct Case
    {
        const char* name;
        const char* allowed;
        const char* max_mb;
        const char* file_name;
        std::size_t size;
        const char* message;
    };
    // An allowed list of ".txt,.md" rejects both "report.PDF" and a name with no extension. The
    // size case uses an empty list so that only the 1 MiB limit can refuse it.
    const Case cases[] = {
        {"extension",
         ".txt,.md",
         "0",
         "report.PDF",
         10,
         "This file extension is not allowed by admin policy"},
        {"no extension", ".txt", "0", "README", 10, "This file extension is not allowed by admin policy"},
        {"size",
         "",
         "1",
         "big.txt",
         TEST_CHUNK + 1,
         "This file is larger than the maximum size allowed by admin policy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store::set_config("policy_allowed_extensions", c.allowed);
        store::set_config("policy_max_file_size_mb", c.max_mb);
        const fs::path file = vault() / c.file_name;
        const std::string original = content(c.size);
        write_file(file, original);
        try {
            engine::encrypt_file(file, "pw", m_session);
            ADD_FAILURE() << "the policy did not refuse";
        } catch (const core::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // A refusal leaves the source unchanged and writes no job, no audit entry and no partial
        // file.
        EXPECT_EQ(read_file(file), original);
        EXPECT_TRUE(jobs().empty());
        EXPECT_TRUE(store::list_audit_logs(-1).empty());
        EXPECT_FALSE(fs::exists(engine::partial_path_for(file)));
    }
    // An allowed extension in another case and a size at the limit pass.
    store::set_config("policy_allowed_extensions", ".txt");
    store::set_config("policy_max_file_size_mb", "1");
    // ".TXT" passes a ".txt" list, and exactly TEST_CHUNK bytes fits a limit of 1 MiB.
    const fs::path ok = vault() / "fits.TXT";
    write_file(ok, content(TEST_CHUNK));
    EXPECT_TRUE(engine::encrypt_file(ok, "pw", m_session));
    // A maximum too large to count in bytes (2^44 MiB) limits nothing.
    store::set_config("policy_max_file_size_mb", "17592186044416");
    const fs::path small = vault() / "small.txt";
    write_file(small, "eleven byte");
    EXPECT_TRUE(engine::encrypt_file(small, "pw", m_session));
}

TEST_F(EncryptionTest, ForcedAlgorithmWins)
{
    // The forced algorithm is given in lower case and overrides the option passed by the caller.
    // The header stores it in upper case.
    store::set_config("policy_forced_algorithm", "chacha20");
    const fs::path file = vault() / "forced.txt";
    write_file(file, "x");
    engine::EncryptOptions options;
    options.algorithm = "AESGCM";
    ASSERT_TRUE(engine::encrypt_file(file, "pw", m_session, options));
    EXPECT_EQ(core::parse_new_format(file).metadata.algorithm, "CHACHA20");
}

TEST_F(EncryptionTest, ContainersLockMarkersAndFoldersAreNotEligible)
{
    // Each file is named and filled like an existing container or like the lock marker. Encryption
    // returns false and leaves the file unchanged.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.scv", "SCV1 and more"}, {"b.sec4", "SEC4"}, {"c.sec5", "SEC5xxxx"}, {".secure_locked", ""}};
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        write_file(vault() / name, bytes);
        EXPECT_FALSE(engine::encrypt_file(vault() / name, "pw", m_session));
        EXPECT_EQ(read_file(vault() / name), bytes);
    }
    fs::create_directories(vault() / "folder");
    EXPECT_FALSE(engine::encrypt_file(vault() / "folder", "pw", m_session));
    EXPECT_FALSE(engine::encrypt_file(vault() / "missing", "pw", m_session));
    EXPECT_TRUE(jobs().empty());
    EXPECT_TRUE(store::list_audit_logs(-1).empty());
}

TEST_F(EncryptionTest, PausedAfterFirstChunkResumesToTheWholeFile)
{
    use_copy_mode();
    const fs::path file = vault() / "three.bin";
    // 3 * TEST_CHUNK - 5 bytes gives three frames. The pause is noticed after the first one, so
    // processed_bytes is TEST_CHUNK.
    const std::string original = content(3 * TEST_CHUNK - 5);
    write_file(file, original);
    set_new_jobs_to("paused");
    try {
        engine::encrypt_file(file, "pw", m_session);
        ADD_FAILURE() << "the pause was not noticed";
    } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), "Encryption paused by operator");
    }
    stop_setting_new_jobs();

    auto listed = jobs();
    ASSERT_EQ(listed.size(), 1U);
    const store::Job job = listed[0];
    EXPECT_EQ(job.status, "paused");
    EXPECT_EQ(job.processed_bytes, static_cast<std::int64_t>(TEST_CHUNK));
    EXPECT_EQ(job.total_bytes, static_cast<std::int64_t>(original.size()));
    EXPECT_EQ(read_file(file), original) << "the source is untouched until the end";
    const engine::EncryptJobState state = engine::load_encrypt_job(job);
    const std::uint64_t prefix = core::build_container_prefix(state.metadata).size();
    // The temporary file holds the container prefix followed by exactly one frame: 4 + TEST_CHUNK
    // + 32 bytes.
    EXPECT_EQ(fs::file_size(state.temp_path), prefix + 4 + TEST_CHUNK + 32);
    EXPECT_EQ(audit_count("encrypt", "failed"), 1U);

    store::set_job_status(job.id, "running");
    ASSERT_TRUE(engine::encrypt_file(file, "pw", m_session));
    EXPECT_TRUE(jobs().empty());
    EXPECT_FALSE(fs::exists(state.temp_path));
    EXPECT_EQ(core::parse_new_format(file).metadata.salt, state.metadata.salt)
        << "the job was resumed, not redone";
    EXPECT_EQ(frame_lengths(file).size(), 3U);
    const core::EncryptionMetadata record = engine::decrypt_stream_to_path(file, "pw", root() / "three.out");
    EXPECT_EQ(read_file(root() / "three.out"), original);
    // The payload has no watermark; the one sealed when the job began is kept.
    EXPECT_FALSE(record.watermark.empty());
    EXPECT_EQ(store::get_watermark(file.string()), record.watermark);
    EXPECT_EQ(store::list_audit_logs(1)[0].text("details"),
              "algorithm=HYBRID; watermark=" + record.watermark);
}

TEST_F(EncryptionTest, CancelledJobKeepsRowAndTemporaryFileAndWrongPasswordWritesNothing)
{
    use_copy_mode();
    const fs::path file = vault() / "cancel.bin";
    const std::string original = content(2 * TEST_CHUNK);
    write_file(file, original);
    set_new_jobs_to("cancelled");
    EXPECT_THROW(engine::encrypt_file(file, "right", m_session), core::Error);
    stop_setting_new_jobs();
    const store::Job before = jobs().at(0);
    EXPECT_EQ(before.status, "cancelled");
    const fs::path temp = before.temp_path;
    const std::string temp_bytes = read_file(temp);
    ASSERT_FALSE(temp_bytes.empty());
    const auto audit_before = store::list_audit_logs(-1).size();

    // Resuming a cancelled job with the wrong password throws before any change. The row,
    // including updated_at, the temporary bytes, the source and the audit count all stay the same.
    try {
        engine::encrypt_file(file, "wrong", m_session);
        ADD_FAILURE() << "a wrong password resumed the job";
    } catch (const core::AuthenticationError& e) {
        EXPECT_STREQ(e.what(), "Invalid file password");
    }
    const store::Job after = jobs().at(0);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.processed_bytes, before.processed_bytes);
    EXPECT_EQ(after.updated_at, before.updated_at);
    EXPECT_EQ(read_file(temp), temp_bytes);
    EXPECT_EQ(read_file(file), original);
    EXPECT_EQ(store::list_audit_logs(-1).size(), audit_before);

    // A job that must start afresh (its source changed) proves the password
    // first: a mistyped one never becomes the file's new password.
    const std::string changed = content(2 * TEST_CHUNK, 7);
    // The source has changed, so the job cannot be continued. The wrong password is still
    // rejected, and the same job row and temporary file remain.
    write_file(file, changed);
    EXPECT_THROW(engine::encrypt_file(file, "wrong", m_session), core::AuthenticationError);
    ASSERT_EQ(jobs().size(), 1U);
    EXPECT_EQ(jobs()[0].id, before.id);
    EXPECT_EQ(read_file(temp), temp_bytes);
    EXPECT_EQ(read_file(file), changed);
}

// After a pause at the first chunk, the temporary file is damaged in some way;
// the resumed job must still produce a container that decrypts to the source.
TEST_F(EncryptionTest, ResumeChecksTheTemporaryFileAndTheSource)
{
    use_copy_mode();
    struct Case
    {
        const char* name;
        std::function<void(const fs::path& source, const fs::path& temp)> damage;
        bool same_job;
    };
    // same_job says whether the resume keeps the paused job, shown by a matching salt. Extra bytes
    // after the recorded frames keep it; a missing or shortened temporary file, a changed header
    // byte or a rewritten source make it start over.
    const Case cases[] = {
        {"temporary file missing", [](const fs::path&, const fs::path& temp) { fs::remove(temp); }, false},
        {"temporary file short",
         [](const fs::path&, const fs::path& temp) { fs::resize_file(temp, fs::file_size(temp) - 1); },
         false},
        {"frames written but not recorded",
         [](const fs::path&, const fs::path& temp) {
             std::ofstream(temp, std::ios::binary | std::ios::app)
                 << std::string(3 * (4 + TEST_CHUNK + 32), 'z');
         },
         true},
        {"half a frame written",
         [](const fs::path&, const fs::path& temp) {
             std::ofstream(temp, std::ios::binary | std::ios::app) << std::string(1000, 'z');
         },
         true},
        {"header of another job",
         [](const fs::path&, const fs::path& temp) {
             std::string bytes = read_file(temp);
             // Switching between 'A' and 'B' makes sure byte 20 always changes, whatever it held
             // before.
             bytes[20] = bytes[20] == 'A' ? 'B' : 'A';
             write_file(temp, bytes);
         },
         false},
        {"source rewritten",
         [](const fs::path& source, const fs::path&) {
             write_file(source, content(3 * TEST_CHUNK, 99));
             // The new content is the same size as the old, so the write time is moved forward 5
             // seconds to make the change visible.
             fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = vault() / ("resume" + std::to_string(++n) + ".bin");
        write_file(file, content(3 * TEST_CHUNK, n));
        set_new_jobs_to("paused");
        EXPECT_THROW(engine::encrypt_file(file, "pw", m_session), core::Error);
        stop_setting_new_jobs();
        const store::Job paused = jobs().at(0);
        c.damage(file, paused.temp_path);
        // The source is read after the damage, because a rewritten source must decrypt to its new
        // content.
        const std::string expected = read_file(file);

        store::set_job_status(paused.id, "running");
        ASSERT_TRUE(engine::encrypt_file(file, "pw", m_session));
        EXPECT_TRUE(jobs().empty()) << "the replaced job must not linger";
        EXPECT_EQ(frame_lengths(file).size(), 3U);
        const fs::path out = root() / "resume.out";
        (void)engine::decrypt_stream_to_path(file, "pw", out);
        EXPECT_EQ(read_file(out), expected);
        // The salt is compared with the one recorded in the paused job, which tells a continued
        // job from a new one.
        const bool same_salt =
            core::parse_new_format(file).metadata.salt == engine::load_encrypt_job(paused).metadata.salt;
        EXPECT_EQ(same_salt, c.same_job);
    }
}

TEST_F(EncryptionTest, SourceChangedDuringTheRunStartsAgainOrIsLeftAlone)
{
    use_copy_mode();
    const fs::path file = vault() / "growing.log";
    write_file(file, content(3 * TEST_CHUNK));
    int changes_left = 1;
    // Appends one line the first time progress reaches TEST_CHUNK. The run must start over and
    // seal the grown file, not a mix of the two versions.
    engine::set_progress_callback([&](const engine::ProgressUpdate& update) {
        if (changes_left > 0 && update.processed == TEST_CHUNK) {
            --changes_left;
            std::ofstream(file, std::ios::binary | std::ios::app) << "appended line\n";
        }
    });
    // The rate limit is cleared first so that the update at TEST_CHUNK is not dropped.
    engine::detail::reset_progress_rate_limit();
    const std::string final_content = content(3 * TEST_CHUNK) + "appended line\n";
    ASSERT_TRUE(engine::encrypt_file(file, "pw", m_session));
    (void)engine::decrypt_stream_to_path(file, "pw", root() / "grown.out");
    EXPECT_EQ(read_file(root() / "grown.out"), final_content) << "the container holds one whole version";
    EXPECT_TRUE(jobs().empty());

    // A file that never holds still is given up on and left as it is.
    const fs::path busy = vault() / "busy.log";
    write_file(busy, content(2 * TEST_CHUNK));
    // Appends a byte every time progress reaches TEST_CHUNK and clears the rate limit inside the
    // callback, so every run sees a change.
    engine::set_progress_callback([&](const engine::ProgressUpdate& update) {
        if (update.processed == TEST_CHUNK) {
            std::ofstream(busy, std::ios::binary | std::ios::app) << "x";
        }
        engine::detail::reset_progress_rate_limit();
    });
    engine::detail::reset_progress_rate_limit();
    EXPECT_THROW(engine::encrypt_file(busy, "pw", m_session), core::Error);
    EXPECT_FALSE(core::is_encrypted_file(busy));
    // Three appended bytes mean three runs reached the first chunk before encryption gave up. The
    // source stays plain and the job is left paused.
    EXPECT_EQ(read_file(busy).size(), 2 * TEST_CHUNK + 3);
    ASSERT_EQ(jobs().size(), 1U);
    EXPECT_EQ(jobs()[0].status, "paused");
}

TEST(ProgressTest, UpdatesAreRateLimitedExceptTheLast)
{
    std::vector<engine::ProgressUpdate> seen;
    engine::set_progress_callback([&](const engine::ProgressUpdate& u) { seen.push_back(u); });
    engine::detail::reset_progress_rate_limit();
    const auto start = engine::ProgressClock::now();
    // The injected clock is 2 s past start. 250 of 1000 bytes gives 25 percent, a speed of 250 / 2
    // = 125 bytes per second, and 750 / 125 = 6 s left.
    auto now = start + std::chrono::seconds(2);
    engine::detail::set_progress_clock_for_testing([&now] { return now; });
    engine::render_progress(0, 0, start, "Encrypting");
    engine::render_progress(250, 1000, start, "Encrypting");
    now += std::chrono::milliseconds(10);
    engine::render_progress(500, 1000, start, "Encrypting");
    // The updates at 500 and 600 come 10 ms apart and are dropped. Both calls with processed equal
    // to total are reported, so 3 updates are seen.
    now += std::chrono::milliseconds(10);
    engine::render_progress(600, 1000, start, "Encrypting");
    now += std::chrono::milliseconds(10);
    engine::render_progress(1000, 1000, start, "Encrypting");
    now += std::chrono::milliseconds(100);
    engine::render_progress(1000, 1000, start, "Encrypting");
    // The clock and callback hooks are cleared so that later tests get real time and no listener.
    engine::detail::set_progress_clock_for_testing({});
    engine::set_progress_callback({});

    // A total of 0 reports nothing; updates 10 ms apart are dropped unless last.
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0].processed, 250U);
    EXPECT_EQ(seen[0].percent, 25U);
    EXPECT_DOUBLE_EQ(seen[0].speed, 125.0);
    EXPECT_EQ(seen[0].eta_seconds, 6U);
    EXPECT_EQ(seen[1].percent, 100U);
    EXPECT_EQ(seen[1].eta_seconds, 0U);
    EXPECT_EQ(seen[1].action, "Encrypting");
    EXPECT_EQ(seen[2].processed, 1000U);
}

TEST_F(EncryptionTest, ConfiguredChunkSizeIsBounded)
{
    // This test runs only without the native backend, because that library narrows the sizes
    // further.
    if (engine::available()) {
        GTEST_SKIP() << "the native library narrows the sizes further";
    }
    struct Case
    {
        const char* stored;
        std::optional<std::string> env;
        std::uint64_t mib;
    };
    // An empty setting falls back to SECURE_CHUNK_MB, and the default is 8 MiB. Values are clamped
    // to 1..64. " 5 " is trimmed and wins over the environment, while "abc" gives the default and
    // ignores the environment.
    const Case cases[] = {
        {"", std::nullopt, 8},
        {"", "3", 3},
        {"100", std::nullopt, 64},
        {"0", std::nullopt, 1},
        {" 5 ", "3", 5},
        {"abc", "3", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + "/" + c.env.value_or("unset"));
        ScopedEnv env("SECURE_CHUNK_MB", c.env);
        store::set_config("performance_chunk_size_mb", c.stored);
        // mib << 20 converts MiB to bytes, so 8 becomes 8388608.
        EXPECT_EQ(engine::get_configured_chunk_size(), c.mib << 20);
    }
}

} // namespace
} // namespace tests
