#pragma once

// A data folder with cheap key derivation, 1 MiB chunks and an owner session,
// for the tests of encryption, decryption and the jobs around them.

#include "core/cipher_suite.h"
#include "core/container_format.h"
#include "core/random.h"
#include "engine/batch_keys.h"
#include "engine/cipher_policy.h"
#include "engine/progress.h"
#include "store/accounts.h"
#include "store/catalogue.h"
#include "store/config.h"
#include "store/db.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tests {

inline constexpr std::uint64_t TEST_CHUNK = 1ull << 20;

/// Deterministic, incompressible-looking content of `size` bytes.
inline std::string content(std::size_t size, unsigned seed = 1)
{
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u + seed;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return out;
}

/// The message of what `action` throws, or "(no error)".
inline std::string message_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

/// Frame lengths after the header, up to the trailer.
inline std::vector<std::uint32_t> frame_lengths(const std::filesystem::path& container)
{
    const core::ParsedFile parsed = core::parse_new_format(container);
    const std::string bytes = read_file(container);
    const std::uint64_t end = bytes.size() - parsed.metadata.decoy_trailer_len;
    std::vector<std::uint32_t> lengths;
    std::uint64_t pos = parsed.header_size;
    while (pos + 4 <= end) {
        const std::uint32_t length =
            core::get_u32_be(reinterpret_cast<const std::uint8_t*>(bytes.data()) + pos);
        lengths.push_back(length);
        pos += 4 + length;
    }
    EXPECT_EQ(pos, end) << "frames do not end where the trailer starts";
    return lengths;
}

/// Rewrites a container as one written before key-derivation batches: its
/// base profile, its file key derived alone under its own salt, the data key
/// wrapped and the header signed again, and its costs recorded or (as before
/// costs were kept) left out and taken from the settings in force.
inline void rewrite_as_single_file_container(const std::filesystem::path& file,
                                             std::string_view password,
                                             bool record_costs)
{
    const core::ParsedFile parsed = core::parse_new_format(file);
    core::EncryptionMetadata m = parsed.metadata;
    const core::Key32 batch_key = engine::derive_file_key_for(password, m);
    const core::SecureBytes data_key = core::decrypt_with_algorithm(
        m.algorithm, core::view(batch_key), m.user_wrap_nonce, m.wrapped_user_key);
    m.kdf_profile = core::batch_base_profile(m.kdf_profile);
    m.kdf_params->batch_salt.reset();
    const core::Key32 file_key = record_costs
                                     ? core::derive_file_key(password, m.salt, m.kdf_profile, *m.kdf_params)
                                     : engine::derive_file_key(password, m.salt, m.kdf_profile);
    if (!record_costs) {
        m.kdf_params.reset();
    }
    m.wrapped_user_key = core::encrypt_with_algorithm(
        m.algorithm, core::view(file_key), m.user_wrap_nonce, core::view(data_key));
    m.header_signature = core::compute_header_signature(core::view(file_key), m);
    const std::string body = read_file(file).substr(parsed.header_size);
    const core::Bytes prefix = core::build_container_prefix(m);
    write_file(file, std::string(prefix.begin(), prefix.end()) + body);
}

class StreamTest : public DataDirTest
{
protected:
    void SetUp() override
    {
        DataDirTest::SetUp();
        // Masters kept by an earlier test would spare this one derivations it counts.
        engine::forget_batch_masters();
        use_small_kdf_policy();
        store::set_config("performance_chunk_size_mb", "1");
        engine::set_progress_callback({});
        m_session.user_id = 1;
        m_session.username = "owner";
        const core::SecureBytes key = core::random_secret(32);
        m_session.account_key = core::Key32(key.data());
        std::filesystem::create_directories(vault());
    }

    void TearDown() override
    {
        engine::set_progress_callback({});
        engine::forget_batch_masters();
        DataDirTest::TearDown();
    }

    std::filesystem::path vault() const { return root() / "vault"; }

    /// Makes every new job read as `status` from its first check on, as if
    /// the owner had clicked at once.
    static void set_new_jobs_to(const std::string& status)
    {
        store::run_write([&](store::Connection& conn) {
            conn.exec_script("DROP TRIGGER IF EXISTS test_new_job_status");
            conn.exec_script("CREATE TRIGGER test_new_job_status AFTER INSERT ON jobs BEGIN UPDATE jobs SET "
                             "status = '" +
                             status + "' WHERE id = NEW.id; END");
        });
    }
    static void stop_setting_new_jobs()
    {
        store::run_write(
            [](store::Connection& conn) { conn.exec_script("DROP TRIGGER IF EXISTS test_new_job_status"); });
    }

    static std::vector<store::Job> jobs() { return store::list_incomplete_jobs(); }

    /// New jobs write beside the file and rename, instead of overwriting it:
    /// for the tests of that mode's working files.
    static void use_copy_mode() { store::set_config("overwrite_in_place", "0"); }

    static std::size_t audit_count(const std::string& action, const std::string& status)
    {
        std::size_t n = 0;
        for (const store::Row& row : store::list_audit_logs(-1)) {
            n += row.text("action") == action && row.text("status") == status ? 1 : 0;
        }
        return n;
    }

    store::UserSession m_session;
};

} // namespace tests
