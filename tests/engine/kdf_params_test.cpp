#include "core/cipher_suite.h"
#include "core/errors.h"
#include "core/kdf.h"
#include "engine/cipher_policy.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/jobs.h"
#include "engine/messages.h"
#include "tests/engine/stream_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tests {
namespace {
namespace fs = std::filesystem;

std::string as_string(const core::Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

using KdfParamsTest = StreamTest;

// The file key of a container does not depend on the settings in force when
// it is opened: a raised Argon2id floor (or, between runs, other environment
// costs) must not turn the right password into a wrong one.
TEST_F(KdfParamsTest, ContainerOpensAfterTheCostsInForceChange)
{
    const fs::path file = vault() / "costs.txt";
    const std::string original = content(TEST_CHUNK + 10);
    write_file(file, original);
    ASSERT_TRUE(engine::encrypt_file(file, "pw", m_session));

    const core::EncryptionMetadata m = core::parse_new_format(file).metadata;
    ASSERT_TRUE(m.kdf_params.has_value());
    core::KdfParams costs = *m.kdf_params;
    costs.batch_salt.reset();
    EXPECT_EQ(costs, engine::new_file_kdf_params(m.kdf_profile));
    EXPECT_TRUE(m.kdf_params->scrypt_n.has_value()) << "the combined profile records all its costs";

    store::set_config("policy_min_argon2_memory_mb", "3");
    EXPECT_NE(engine::new_file_kdf_params(m.kdf_profile), costs);
    (void)engine::decrypt_stream_to_path(file, "pw", root() / "out");
    EXPECT_EQ(read_file(root() / "out"), original);
    EXPECT_EQ(message_of([&] { (void)engine::decrypt_stream_to_path(file, "not it", root() / "o2"); }),
              "Invalid file password")
        << "with the costs recorded, a failure is the password";
}

// A job paused under one floor and resumed under another keeps deriving with
// the costs its header was made with, so the finished container is whole.
TEST_F(KdfParamsTest, PausedJobResumesAfterTheFloorChanges)
{
    const fs::path file = vault() / "paused.bin";
    const std::string original = content(3 * TEST_CHUNK - 7);
    write_file(file, original);
    set_new_jobs_to("paused");
    EXPECT_EQ(message_of([&] { engine::encrypt_file(file, "pw", m_session); }),
              "Encryption paused by operator");
    stop_setting_new_jobs();
    const store::Job job = jobs().at(0);
    const engine::EncryptJobState state = engine::load_encrypt_job(job);
    ASSERT_TRUE(state.metadata.kdf_params.has_value());

    store::set_config("policy_min_argon2_memory_mb", "2");
    store::set_job_status(job.id, "running");
    ASSERT_TRUE(engine::encrypt_file(file, "pw", m_session));
    EXPECT_EQ(core::parse_new_format(file).metadata.salt, state.metadata.salt) << "the job was resumed";
    (void)engine::decrypt_stream_to_path(file, "pw", root() / "out");
    EXPECT_EQ(read_file(root() / "out"), original);
}

// A container written before the costs were recorded: the same header
// without "kdf_params", signed again with the file key of the settings in force.
TEST_F(KdfParamsTest, HeaderWithoutCostsUsesTheSettingsInForce)
{
    const fs::path file = vault() / "older.txt";
    const std::string original = content(2 * TEST_CHUNK);
    write_file(file, original);
    ASSERT_TRUE(engine::encrypt_file(file, "pw", m_session));
    // Under the settings in force, the floor included.
    rewrite_as_single_file_container(file, "pw", /*record_costs=*/false);
    ASSERT_EQ(read_file(file).find("kdf_params"), std::string::npos);

    (void)engine::decrypt_stream_to_path(file, "pw", root() / "out");
    EXPECT_EQ(read_file(root() / "out"), original);

    // Under another floor the same password no longer derives the same key;
    // the message says why the right password may have failed.
    store::set_config("policy_min_argon2_memory_mb", "2");
    EXPECT_EQ(message_of([&] { (void)engine::decrypt_stream_to_path(file, "pw", root() / "o2"); }),
              "Invalid file password, or the key-derivation settings differ from those the file was "
              "written with");
    EXPECT_FALSE(fs::exists(root() / "o2"));
}

// Costs in a header are outside data: each is bounded before any work, so a
// header asking for a terabyte of Argon2id memory is refused at once with a
// message naming the cost, not after an allocation attempt.
TEST_F(KdfParamsTest, CostsAboveTheCeilingsAreRefusedBeforeDeriving)
{
    const fs::path file = vault() / "costly.txt";
    write_file(file, content(100));
    ASSERT_TRUE(engine::encrypt_file(file, "pw", m_session));
    const core::ParsedFile parsed = core::parse_new_format(file);
    const std::string body = read_file(file).substr(parsed.header_size);

    struct Case
    {
        const char* what;
        void (*alter)(core::KdfParams&);
        const char* message;
    };
    const Case cases[] = {
        {"memory",
         [](core::KdfParams& p) { p.argon2_memory_mb = 1ull << 20; },
         "Argon2id memory of 1048576 MiB is above the limit of 4096 MiB"},
        {"passes",
         [](core::KdfParams& p) { p.argon2_iterations = 1ull << 32; },
         "Argon2id iterations of 4294967296 is above the limit of 64"},
        {"lanes",
         [](core::KdfParams& p) { p.argon2_lanes = 65; },
         "Argon2id lanes of 65 is above the limit of 64"},
        {"scrypt N",
         [](core::KdfParams& p) { p.scrypt_n = 1ull << 23; },
         "scrypt N of 8388608 is above the limit of 4194304"},
        {"scrypt r",
         [](core::KdfParams& p) { p.scrypt_r = 1024; },
         "scrypt r of 1024 is above the limit of 32"},
        {"PBKDF2",
         [](core::KdfParams& p) { p.pbkdf2_iterations = 1ull << 40; },
         "PBKDF2 iterations of 1099511627776 is above the limit of 16777216"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core::EncryptionMetadata costly = parsed.metadata;
        c.alter(*costly.kdf_params);
        write_file(file, as_string(core::build_container_prefix(costly)) + body);
        EXPECT_EQ(message_of([&] { (void)engine::decrypt_stream_to_path(file, "pw", root() / "out"); }),
                  std::string("The file asks for key-derivation costs beyond this program's limits: ") +
                      c.message);
        EXPECT_FALSE(fs::exists(root() / "out"));
    }

    // Nor does the program write a file that it would refuse to open.
    store::set_config("policy_min_argon2_memory_mb", "8192");
    const fs::path next = vault() / "next.txt";
    write_file(next, "plain");
    EXPECT_EQ(message_of([&] { engine::encrypt_file(next, "pw", m_session); }),
              "The key-derivation settings are beyond what a file may be opened with (Argon2id memory of "
              "8192 MiB is above the limit of 4096 MiB); lower them to encrypt");
    EXPECT_EQ(read_file(next), "plain");
    EXPECT_TRUE(jobs().empty());
}

// Costs within the ceilings may still be far beyond what this installation
// uses (a crafted file asking for minutes of work and gigabytes): each such
// file is refused before any derivation, at once, with a typed error that
// names the cost, the time and the memory, unless the owner allows it.
TEST_F(KdfParamsTest, CostsFarAboveThisInstallationsAreRefusedAtOnceUnlessAllowed)
{
    const fs::path file = vault() / "crafted.txt";
    const std::string original = content(100);
    write_file(file, original);
    ASSERT_TRUE(engine::encrypt_file(file, "pw", m_session));
    const core::ParsedFile parsed = core::parse_new_format(file);
    const std::string body = read_file(file).substr(parsed.header_size);
    // The suite's own costs: Argon2id 1 MiB x 1 pass, scrypt N 1024 r 8 p 1, PBKDF2 1000.
    ASSERT_EQ(parsed.metadata.kdf_params->argon2_memory_mb, 1u);

    struct Case
    {
        const char* what;
        void (*alter)(core::KdfParams&);
        const char* cost;
        std::uint64_t memory_mb;
    };
    const Case cases[] = {
        {"Argon2id memory at its ceiling",
         [](core::KdfParams& p) { p.argon2_memory_mb = 4096; },
         "Argon2id memory of 4096 MiB is more than 4 times the 1 MiB this installation uses",
         4096},
        {"Argon2id memory just above 4 times",
         [](core::KdfParams& p) { p.argon2_memory_mb = 5; },
         "Argon2id memory of 5 MiB is more than 4 times the 1 MiB this installation uses",
         5},
        {"Argon2id passes",
         [](core::KdfParams& p) { p.argon2_iterations = 64; },
         "Argon2id work of 1 MiB x 64 passes is more than 4 times the 1 MiB x 1 passes this installation "
         "uses",
         1},
        {"scrypt N at its ceiling",
         [](core::KdfParams& p) { p.scrypt_n = 1ull << 22; },
         "scrypt memory of 4096 MiB is more than 4 times the 1 MiB this installation uses",
         4096},
        {"scrypt p",
         [](core::KdfParams& p) { p.scrypt_p = 16; },
         "scrypt work of N 1024, r 8, p 16 is more than 4 times the N 1024, r 8, p 1 this installation uses",
         1},
        {"PBKDF2 at its ceiling",
         [](core::KdfParams& p) { p.pbkdf2_iterations = 1ull << 24; },
         "PBKDF2 iterations of 16777216 is more than 4 times the 1000 this installation uses",
         1},
        {"every cost at or just under its ceiling",
         [](core::KdfParams& p) {
             p = {4095, 63, 63, 1ull << 22, 8, 16, (1ull << 24) - 1, p.batch_salt};
         },
         "Argon2id memory of 4095 MiB is more than 4 times the 1 MiB this installation uses",
         4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core::EncryptionMetadata crafted = parsed.metadata;
        c.alter(*crafted.kdf_params);
        write_file(file, as_string(core::build_container_prefix(crafted)) + body);
        const std::uint64_t derivations = core::file_key_derivations();
        const auto started = std::chrono::steady_clock::now();
        try {
            (void)engine::decrypt_stream_to_path(file, "pw", root() / "out");
            ADD_FAILURE() << "decrypted";
        } catch (const engine::CostlyKeyDerivationError& e) {
            EXPECT_EQ(e.cost(), c.cost);
            EXPECT_GE(e.estimate().memory_bytes, c.memory_mb << 20);
            EXPECT_GT(e.estimate().seconds, 0.0);
            const std::string message = e.what();
            EXPECT_EQ(message.rfind(std::string(engine::COSTLY_KDF_MESSAGE) + " (" + c.cost +
                                        "): opening it would take about ",
                                    0),
                      0u)
                << message;
            EXPECT_NE(message.find(" of memory"), std::string::npos) << message;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took.count(), 0.1);
        EXPECT_EQ(core::file_key_derivations(), derivations) << "a derivation ran before the refusal";
        EXPECT_FALSE(fs::exists(root() / "out"));
    }

    // Exactly 4 times is within bounds: the derivation runs (and under the
    // altered costs the password no longer opens the data key).
    core::EncryptionMetadata at_bound = parsed.metadata;
    at_bound.kdf_params->argon2_memory_mb = 4;
    write_file(file, as_string(core::build_container_prefix(at_bound)) + body);
    const std::uint64_t derivations = core::file_key_derivations();
    EXPECT_EQ(message_of([&] { (void)engine::decrypt_stream_to_path(file, "pw", root() / "out"); }),
              "Invalid file password");
    EXPECT_EQ(core::file_key_derivations(), derivations + 1);

    // A real container made with 8 times the memory: refused, then opened
    // when the owner allows it.
    core::EncryptionMetadata costly = parsed.metadata;
    costly.kdf_params->argon2_memory_mb = 8;
    {
        const core::Key32 old_key = core::derive_file_key(
            "pw", parsed.metadata.salt, parsed.metadata.kdf_profile, *parsed.metadata.kdf_params);
        const core::SecureBytes data_key = core::decrypt_with_algorithm(
            costly.algorithm, core::view(old_key), costly.user_wrap_nonce, costly.wrapped_user_key);
        const core::Key32 new_key =
            core::derive_file_key("pw", costly.salt, costly.kdf_profile, *costly.kdf_params);
        costly.wrapped_user_key = core::encrypt_with_algorithm(
            costly.algorithm, core::view(new_key), costly.user_wrap_nonce, core::view(data_key));
        costly.header_signature = core::compute_header_signature(core::view(new_key), costly);
    }
    write_file(file, as_string(core::build_container_prefix(costly)) + body);
    EXPECT_THROW((void)engine::decrypt_stream_to_path(file, "pw", root() / "out"),
                 engine::CostlyKeyDerivationError);
    engine::DecryptOptions allowed;
    allowed.kdf_cost_limit = engine::KdfCostLimit::AllowCostly;
    (void)engine::decrypt_stream_to_path(file, "pw", root() / "out", allowed);
    EXPECT_EQ(read_file(root() / "out"), original);
    // Once derived, the session keeps the batch master: opening the file again
    // costs nothing, so there is nothing left to refuse.
    const std::uint64_t before_again = core::file_key_derivations();
    (void)engine::decrypt_stream_to_path(file, "pw", root() / "again");
    EXPECT_EQ(core::file_key_derivations(), before_again);
    engine::forget_batch_masters();

    // In a folder (in a new session) the refusal ends the run with the same
    // error, so that the caller can ask the owner and run again.
    const fs::path folder = vault() / "folder";
    fs::create_directories(folder);
    fs::copy_file(file, folder / "costly.txt");
    EXPECT_THROW(engine::decrypt_item_permanent(folder, "pw", m_session), engine::CostlyKeyDerivationError);
    engine::PermanentDecryptOptions allow_in_folder;
    allow_in_folder.kdf_cost_limit = engine::KdfCostLimit::AllowCostly;
    engine::decrypt_item_permanent(folder, "pw", m_session, allow_in_folder);
    EXPECT_EQ(read_file(folder / "costly.txt"), original);
}

TEST(KdfParamsHeader, MemberIsSignedAndReadStrictly)
{
    core::EncryptionMetadata m;
    m.salt = core::Bytes(16, 1);
    m.chunk_nonce = m.user_wrap_nonce = core::Bytes(12, 2);
    m.wrapped_user_key = core::Bytes(48, 3);
    core::KdfParams argon_only;
    argon_only.argon2_memory_mb = 64;
    argon_only.argon2_iterations = 3;
    argon_only.argon2_lanes = 2;
    m.kdf_params = argon_only;

    const core::Bytes header = core::build_header(m);
    const std::string text = as_string(header);
    EXPECT_NE(text.find(R"("decoy_trailer_len":0,"kdf_params":{"argon2_memory_mb":64,"argon2_iterations":3,)"
                        R"("argon2_lanes":2}})"),
              std::string::npos)
        << text;
    EXPECT_EQ(core::parse_header_bytes(header).kdf_params, argon_only);

    core::EncryptionMetadata other = m;
    other.kdf_params->argon2_memory_mb = 65;
    const core::Bytes key(32, 9);
    EXPECT_NE(core::compute_header_signature(key, m), core::compute_header_signature(key, other));

    for (const char* bad : {R"({"argon2_memory_mb":64,"argon2_iterations":3})",
                            R"({"argon2_memory_mb":64,"argon2_iterations":3,"argon2_lanes":2,"argon3":1})",
                            R"({"argon2_memory_mb":-1,"argon2_iterations":3,"argon2_lanes":2})",
                            R"("64")"}) {
        SCOPED_TRACE(bad);
        std::string altered = text;
        const auto at = altered.find("\"kdf_params\":") + 13;
        altered.replace(at, altered.size() - 1 - at, bad);
        EXPECT_THROW((void)core::parse_header_bytes(core::as_bytes(altered)), core::Error);
    }
}

} // namespace
} // namespace tests
