/*
 * Checks the cost and safety of batch key derivation: files encrypted with one KDF batch share a
 * single password derivation, both when written and when opened again after the kept masters are
 * forgotten. Derivations are counted as the change in `core::file_key_derivations()` around each
 * step, and the cache is read through `kept_batch_master_count()`. Other tests show that a wrong
 * password is never cached, that a changed or missing batch salt in the signed header stops the
 * file from opening, and that single-file containers still open without creating a batch master.
 * Header edits parse the container, change the metadata, rebuild the prefix and reattach the
 * original body.
 */
#include "core/container_format.h"
#include "core/errors.h"
#include "core/kdf.h"
#include "engine/batch_keys.h"
#include "engine/cipher_policy.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "tests/engine/stream_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tests {
namespace {
namespace fs = std::filesystem;

using BatchKeysTest = StreamTest;

// Turns a byte vector into a string, so that a rebuilt prefix can be joined with a body read as a
// string.
std::string as_string(const core::Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Twenty small files encrypted together cost one password derivation, and so
// does opening all of them again in a later session; a file of another batch
// costs its own.
TEST_F(BatchKeysTest, ABatchDerivesOnceToWriteAndOnceToOpen)
{
    std::vector<fs::path> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(vault() / ("note-" + std::to_string(i) + ".txt"));
        // Sizes 100 to 119 with seed i give each file its own content, so each output can be
        // checked against its own source.
        write_file(files.back(), content(100 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
    }
    engine::EncryptOptions options;
    // All twenty encryptions share this one batch, which is what limits them to a single
    // derivation.
    options.batch = engine::new_kdf_batch();
    const std::uint64_t before_write = core::file_key_derivations();
    for (const fs::path& file : files) {
        ASSERT_TRUE(engine::encrypt_file(file, "batch-pw", m_session, options));
    }
    EXPECT_EQ(core::file_key_derivations() - before_write, 1U);

    const core::EncryptionMetadata first = core::parse_new_format(files[0]).metadata;
    EXPECT_EQ(first.kdf_profile, "BATCH_MULTI_V1");
    for (const fs::path& file : files) {
        const core::EncryptionMetadata m = core::parse_new_format(file).metadata;
        // Equal `kdf_params` means the batch salt and the cost values are shared by every file.
        EXPECT_EQ(m.kdf_params, first.kdf_params) << "one batch salt and one set of costs";
        if (file != files[0]) {
            EXPECT_NE(m.salt, first.salt) << "each file keeps a salt of its own";
        }
    }

    // Forgetting the kept masters makes the reads act as a later session, which must derive once
    // again.
    engine::forget_batch_masters();
    const std::uint64_t before_open = core::file_key_derivations();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path out = root() / ("out-" + std::to_string(i));
        (void)engine::decrypt_stream_to_path(files[i], "batch-pw", out);
        EXPECT_EQ(read_file(out), content(100 + i, static_cast<unsigned>(i)));
    }
    EXPECT_EQ(core::file_key_derivations() - before_open, 1U);

    const fs::path stranger = vault() / "other-batch.txt";
    write_file(stranger, "written alone");
    // Encrypting without `options.batch` puts the file in a batch of its own.
    ASSERT_TRUE(engine::encrypt_file(stranger, "batch-pw", m_session));
    engine::forget_batch_masters();
    (void)engine::decrypt_stream_to_path(files[0], "batch-pw", root() / "again");
    const std::uint64_t before_other = core::file_key_derivations();
    (void)engine::decrypt_stream_to_path(stranger, "batch-pw", root() / "stranger");
    EXPECT_EQ(core::file_key_derivations() - before_other, 1U) << "another batch derives again";
}

// A wrong password is never kept: each attempt pays the full derivation and
// fails on the wrap, and the right one afterwards is not mistaken for it.
TEST_F(BatchKeysTest, WrongPasswordIsNeverKeptAndTheCacheEmptiesWhenForgotten)
{
    const fs::path file = vault() / "kept.txt";
    write_file(file, "kept contents");
    ASSERT_TRUE(engine::encrypt_file(file, "right-pw", m_session));
    EXPECT_EQ(engine::kept_batch_master_count(), 1U) << "the writer keeps its own batch";
    engine::forget_batch_masters();
    EXPECT_EQ(engine::kept_batch_master_count(), 0U);

    // Two attempts show that a failed password leaves nothing in the cache that could make a
    // second attempt cheaper.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::uint64_t before = core::file_key_derivations();
        EXPECT_EQ(message_of([&] { (void)engine::decrypt_stream_to_path(file, "wrong-pw", root() / "w"); }),
                  "Invalid file password");
        EXPECT_EQ(core::file_key_derivations() - before, 1U);
        EXPECT_EQ(engine::kept_batch_master_count(), 0U);
    }
    (void)engine::decrypt_stream_to_path(file, "right-pw", root() / "r");
    EXPECT_EQ(read_file(root() / "r"), "kept contents");
    EXPECT_EQ(engine::kept_batch_master_count(), 1U);
    EXPECT_EQ(message_of([&] { (void)engine::decrypt_stream_to_path(file, "wrong-pw", root() / "w2"); }),
              "Invalid file password")
        << "a kept master answers only to its own password";
}

// The batch salt is signed with the costs: altering it derives another key,
// which opens nothing, and a header that drops it is refused as damaged.
TEST_F(BatchKeysTest, AlteredOrMissingBatchSaltNeverOpens)
{
    const fs::path file = vault() / "salted.txt";
    write_file(file, "salted contents");
    ASSERT_TRUE(engine::encrypt_file(file, "pw-salted", m_session));
    const core::ParsedFile parsed = core::parse_new_format(file);
    const std::string body = read_file(file).substr(parsed.header_size);

    core::EncryptionMetadata altered = parsed.metadata;
    (*altered.kdf_params->batch_salt)[0] ^= 0x01;
    write_file(file, as_string(core::build_container_prefix(altered)) + body);
    EXPECT_THROW((void)engine::decrypt_stream_to_path(file, "pw-salted", root() / "a"),
                 core::AuthenticationError);
    // A failed open leaves no output file behind.
    EXPECT_FALSE(fs::exists(root() / "a"));

    core::EncryptionMetadata dropped = parsed.metadata;
    dropped.kdf_params->batch_salt.reset();
    // `header_problem` reports a batch header that lacks its salt before any derivation is tried.
    EXPECT_NE(core::header_problem(dropped), std::nullopt);
    write_file(file, as_string(core::build_container_prefix(dropped)) + body);
    EXPECT_THROW((void)engine::decrypt_stream_to_path(file, "pw-salted", root() / "d"), core::Error);
    EXPECT_FALSE(fs::exists(root() / "d"));

    // Putting back the original prefix opens the file again, which shows the body was never
    // changed.
    write_file(file, as_string(core::build_container_prefix(parsed.metadata)) + body);
    (void)engine::decrypt_stream_to_path(file, "pw-salted", root() / "ok");
    EXPECT_EQ(read_file(root() / "ok"), "salted contents");
}

// Containers written before batches, with their costs recorded, open as
// they always did: one derivation under their own salt.
TEST_F(BatchKeysTest, SingleFileContainersStillOpen)
{
    const fs::path file = vault() / "single.txt";
    // TEST_CHUNK + 3 bytes make the content run past one chunk.
    const std::string original = content(TEST_CHUNK + 3);
    write_file(file, original);
    ASSERT_TRUE(engine::encrypt_file(file, "pw-single", m_session));
    // The helper rewrites the file as a pre-batch container with its costs recorded, which gives
    // profile MULTI_V1 and no batch salt.
    rewrite_as_single_file_container(file, "pw-single", /*record_costs=*/true);
    const core::EncryptionMetadata m = core::parse_new_format(file).metadata;
    ASSERT_EQ(m.kdf_profile, "MULTI_V1");
    ASSERT_FALSE(m.kdf_params->batch_salt.has_value());

    engine::forget_batch_masters();
    (void)engine::decrypt_stream_to_path(file, "pw-single", root() / "out");
    EXPECT_EQ(read_file(root() / "out"), original);
    EXPECT_EQ(engine::kept_batch_master_count(), 0U) << "a single-file key is not a batch master";
}

} // namespace
} // namespace tests
