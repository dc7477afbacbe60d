/*
 * Encrypts one file into a new container file under a password: after the password minimum check
 * and a stamp of the source, a header for a request bound to no account is built and its prefix
 * written, then the content is sealed chunk by chunk, each frame a 4-byte big-endian length
 * followed by the sealed bytes. The starting stamp fixes how many bytes are read and is checked
 * again at the end; OutputGuard removes the output on any exception.
 */
#include "engine/sealed_copy.h"

#include "core/cipher_suite.h"
#include "core/container_format.h"
#include "core/errors.h"
#include "engine/cipher_policy.h"
#include "engine/jobs.h"
#include "engine/messages.h"
#include "engine/password_rules.h"
#include "engine/progress.h"
#include "engine/stream_file.h"

#include <algorithm>

namespace engine {
namespace fs = std::filesystem;

namespace {

/// Removes the output unless the copy was completed.
struct OutputGuard
{
    fs::path path;
    bool kept = false;
    ~OutputGuard()
    {
        if (!kept) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
};

} // namespace

void seal_file_copy(const fs::path& source,
                    const fs::path& output,
                    std::string_view password,
                    const SealedCopyOptions& options)
{
    validate_password_minimum(password);
    detail::StreamFile input(source, detail::StreamFile::Mode::Read);
    const detail::FileStamp stamp = input.stamp();

    NewJobRequest request;
    request.algorithm = choose_algorithm(options.algorithm);
    request.bind_to_account = false;
    if (!options.original_name.empty()) {
        request.name_override = options.original_name;
    }
    store::UserSession owner;
    owner.username = options.owner;
    const NewContainerHeader header =
        new_container_header(owner, source.filename().string(), password, request, stamp);
    const core::EncryptionMetadata& m = header.metadata;

    detail::StreamFile out(output, detail::StreamFile::Mode::Create);
    // Built only after the exclusive create succeeds, so a refused existing file of that name is
    // never removed; from here on any throw deletes the partial output.
    OutputGuard guard{output};
    out.write_all(core::build_container_prefix(m));

    core::ChunkCipher cipher(m.algorithm, core::view(header.data_key));
    const std::uint64_t chunk = m.chunk_size;
    const std::size_t overhead = cipher.overhead();
    core::SecureBytes plain(static_cast<std::size_t>(chunk));
    core::Bytes frame(4 + static_cast<std::size_t>(chunk) + overhead);
    const auto start = ProgressClock::now();
    std::uint64_t done = 0;
    for (std::uint64_t index = 0; done < stamp.size; ++index) {
        // For example, a 65536-byte chunk and a 150000-byte source give lengths 65536, 65536 and
        // 18928; an empty source writes no chunk at all, only the prefix.
        const auto length = static_cast<std::size_t>(std::min(chunk, stamp.size - done));
        // Exactly the size taken at the start is read: a copy of a file that shrank or grew
        // under the read would not be what its header records.
        if (input.pread_up_to({plain.data(), length}, done) != length) {
            throw core::Error(std::string(SOURCE_CHANGED_MESSAGE));
        }
        cipher.seal_into(
            core::encode_chunk_nonce(m.chunk_nonce, index), {plain.data(), length}, frame.data() + 4);
        // The length prefix counts the sealed bytes, which are the plain length plus the cipher
        // overhead.
        core::put_u32_be(static_cast<std::uint32_t>(length + overhead), frame.data());
        out.write_all({frame.data(), 4 + length + overhead});
        done += length;
        render_progress(done, stamp.size, start, ACTION_ENCRYPTING);
    }
    if (!input.stamp().same_file_unchanged(stamp)) {
        throw core::Error(std::string(SOURCE_CHANGED_MESSAGE));
    }
    out.sync();
    out.close();
    // Set only after sync and close succeed, so a failed flush or a delayed write error also
    // removes the output.
    guard.kept = true;
}

} // namespace engine
