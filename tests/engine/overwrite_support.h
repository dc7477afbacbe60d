#pragma once

// What the tests of overwriting in place share: small chunks and steps, and
// a container built independently of the engine's writer from the file's own
// header, the password and the plaintext, to compare the engine's output with
// byte for byte.

#include "core/cipher_suite.h"
#include "core/container_format.h"
#include "engine/cipher_policy.h"
#include "engine/overwrite.h"
#include "tests/engine/stream_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace tests {

inline constexpr std::uint64_t SMALL_CHUNK = 4096;
/// Three chunks a step, so that files of a few chunks take several steps.
inline constexpr std::uint64_t SMALL_STEP = 3 * SMALL_CHUNK;

/**
 * The container a whole, uninterrupted encryption writes for `plain` under
 * the header that `container` starts with (and its trailer, which is random):
 * the header's data key opened with the password, each chunk sealed on its
 * own with the header's algorithm and nonce. Empty when the header cannot be
 * read or the password does not open it.
 */
inline std::string reference_container(const std::filesystem::path& container,
                                       const std::string& plain,
                                       const std::string& password)
{
    try {
        const core::ParsedFile parsed = core::parse_new_format(container);
        const core::EncryptionMetadata& m = parsed.metadata;
        const core::Key32 file_key =
            engine::derive_file_key_for(password, m, engine::KdfCostLimit::AllowCostly);
        const core::SecureBytes data_key = core::decrypt_with_algorithm(
            m.algorithm, core::view(file_key), m.user_wrap_nonce, m.wrapped_user_key);
        const std::string bytes = read_file(container);
        std::string out = bytes.substr(0, static_cast<std::size_t>(parsed.header_size));
        std::uint64_t counter = 0;
        for (std::size_t at = 0; at < plain.size(); at += static_cast<std::size_t>(m.chunk_size), ++counter) {
            const std::string chunk = plain.substr(at, static_cast<std::size_t>(m.chunk_size));
            const core::Bytes sealed = core::encrypt_with_algorithm(
                m.algorithm,
                core::view(data_key),
                core::encode_chunk_nonce(m.chunk_nonce, counter),
                {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
            std::uint8_t length[4];
            core::put_u32_be(static_cast<std::uint32_t>(sealed.size()), length);
            out.append(reinterpret_cast<const char*>(length), 4);
            out.append(sealed.begin(), sealed.end());
        }
        if (bytes.size() >= out.size() + m.decoy_trailer_len) {
            out += bytes.substr(bytes.size() - static_cast<std::size_t>(m.decoy_trailer_len));
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

/// Byte equality that reports sizes and the first difference, not the bytes.
inline ::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size() << ", first difference at byte " << at;
}

inline ino_t inode_of(const std::filesystem::path& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/// Stream tests with small chunks and steps, overwriting in place.
class OverwriteTest : public StreamTest
{
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        engine::detail::set_overwrite_sizes_for_testing(SMALL_CHUNK, SMALL_STEP);
    }

    void TearDown() override
    {
        engine::detail::set_overwrite_sizes_for_testing(0, 0);
        StreamTest::TearDown();
    }

    /// Journal files left in the data folder.
    std::size_t journals() const
    {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(data_dir() / "journals", ec);
             !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            ++n;
        }
        return n;
    }
};

} // namespace tests
