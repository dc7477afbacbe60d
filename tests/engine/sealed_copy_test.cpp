/*
 * Checks seal_file_copy, which writes a container of a file to a new path under a password, with
 * no job and no vault policy, and which decrypt_stream_to_path can open. The source file is left
 * unchanged. An existing output, a short password or a missing source is refused, and nothing is
 * left at the output path.
 */
#include "engine/decryption.h"
#include "engine/sealed_copy.h"
#include "tests/engine/stream_fixture.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using tests::content;
using tests::message_of;
using tests::read_file;
using tests::TEST_CHUNK;
using tests::write_file;

class SealedCopyTest : public tests::StreamTest
{
};

TEST_F(SealedCopyTest, RoundTripsUnboundWithoutAJobOrPolicy)
{
    // A policy that would refuse an archive as a vault file does not apply to the program's own copy.
    store::set_config("policy_allowed_extensions", ".txt");
    // Sizes of zero, exactly one chunk, and two chunks plus three bytes cover the empty and
    // partial-chunk cases.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{TEST_CHUNK}, std::size_t{2 * TEST_CHUNK + 3}}) {
        SCOPED_TRACE(size);
        const fs::path plain = root() / ("backup-" + std::to_string(size) + ".zip");
        const fs::path sealed = root() / ("sealed-" + std::to_string(size));
        const std::string text = content(size, static_cast<unsigned>(size));
        write_file(plain, text);

        engine::SealedCopyOptions options;
        options.owner = "owner";
        engine::seal_file_copy(plain, sealed, "backup pass 1", options);
        EXPECT_EQ(read_file(plain), text) << "the source stays as it was";
        EXPECT_TRUE(core::is_encrypted_file(sealed));
        const core::ParsedFile parsed = core::parse_new_format(sealed);
        EXPECT_EQ(parsed.metadata.algorithm, "HYBRID");
        // With no wrapped account key, only the given password opens the copy.
        EXPECT_TRUE(parsed.metadata.wrapped_account_key.empty()) << "no account can open it";
        EXPECT_TRUE(jobs().empty());

        const fs::path out = root() / "opened" / plain.filename();
        const core::EncryptionMetadata record = engine::decrypt_stream_to_path(sealed, "backup pass 1", out);
        EXPECT_EQ(read_file(out), text);
        EXPECT_EQ(record.original_name, plain.filename().string());
        EXPECT_EQ(record.owner, "owner");
    }
}

TEST_F(SealedCopyTest, RefusesAnExistingOutputAndAShortPasswordLeavingNothing)
{
    const fs::path plain = root() / "a.zip";
    write_file(plain, content(1000));
    const fs::path taken = root() / "taken";
    write_file(taken, "keep me");
    // An existing output path is refused and its contents kept.
    EXPECT_THROW(engine::seal_file_copy(plain, taken, "backup pass 1"), core::Error);
    EXPECT_EQ(read_file(taken), "keep me");

    const fs::path fresh = root() / "fresh";
    EXPECT_EQ(message_of([&] { engine::seal_file_copy(plain, fresh, "short"); }),
              "Password must be at least 6 characters long");
    EXPECT_THROW(engine::seal_file_copy(root() / "missing.zip", fresh, "backup pass 1"), core::Error);
    // Neither failed call leaves anything at the output path.
    EXPECT_FALSE(fs::exists(fresh));

    engine::seal_file_copy(plain, fresh, "backup pass 1");
    const fs::path out = root() / "out.zip";
    // A wrong password raises AuthenticationError and writes no output file.
    EXPECT_THROW((void)engine::decrypt_stream_to_path(fresh, "backup pass 2", out),
                 core::AuthenticationError);
    EXPECT_FALSE(fs::exists(out));
}

} // namespace
