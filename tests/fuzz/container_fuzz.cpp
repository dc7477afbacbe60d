// Fuzz target: everything that reads a container before and after the
// password: the header text, the header framing of a file, the integrity scan
// that walks the frames' length fields, the legacy four-field splitter, and
// decryption (to a pipe and to a file) under the password "fuzz-seed", which the
// seed containers were made with, so mutations reach the frames.
//
// The first input byte picks the reader; the rest is its input. Besides
// crashes and sanitizer reports, it aborts when a reader fails with anything
// but core::Error, or when a parsed header does not survive a rewrite.

#include "core/container_format.h"
#include "core/errors.h"
#include "engine/decryption.h"
#include "engine/integrity.h"
#include "store/config.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

constexpr std::string_view PASSWORD = "fuzz-seed";

// Runs `read`; a core::Error is an answer, anything else a finding.
template <typename Read> void expect_only_errors(Read&& read)
{
    try {
        read();
    } catch (const core::Error&) {
    } catch (...) {
        std::abort();
    }
}

void header_text(core::ByteView input)
{
    core::EncryptionMetadata m;
    try {
        m = core::parse_header_bytes(input);
    } catch (const core::Error&) {
        return;
    }
    (void)core::header_problem(m);
    // What parses must be written back and read again to the same header.
    core::Bytes written;
    try {
        written = core::build_header(m);
    } catch (const core::Error&) {
        return; // larger than any header the program writes
    }
    const core::EncryptionMetadata again = core::parse_header_bytes(written);
    if (core::build_header(again) != written ||
        core::header_authenticated_payload(again) != core::header_authenticated_payload(m) ||
        core::header_problem(again) != core::header_problem(m)) {
        std::abort();
    }
    (void)core::max_frame_length(m);
}

void legacy_sec4(core::ByteView input)
{
    const core::LegacySec4 parts = core::parse_legacy_sec4(input);
    const std::size_t total = parts.salt.size() + parts.data_nonce.size() + parts.user_wrap_nonce.size() +
                              parts.account_wrap_nonce.size() + parts.user_wrapped_key.size() +
                              parts.account_wrapped_key.size() + parts.ciphertext.size();
    // The fields are disjoint slices of the input after the magic.
    if (total > (input.size() > 4 ? input.size() - 4 : 0)) {
        std::abort();
    }
}

void container_file(core::ByteView input)
{
    const std::filesystem::path path = fuzz::write_scratch("container", input);
    (void)core::is_encrypted_file(path);
    (void)core::needs_metadata_repack(path);
    for (const auto parse : {&core::parse_new_format, &core::parse_legacy_v5}) {
        try {
            const core::ParsedFile parsed = parse(path, core::DEFAULT_CHUNK_BYTES);
            if (parsed.header_size > input.size()) {
                std::abort();
            }
        } catch (const core::Error&) {
        }
    }
    // The scan never throws and always names one of its states.
    const std::string state = engine::inspect_encrypted_file_integrity(path);
    if (state.empty() || engine::describe_integrity(path).empty()) {
        std::abort();
    }
}

void decrypt_to_pipe(core::ByteView input)
{
    const std::filesystem::path path = fuzz::write_scratch("container", input);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    expect_only_errors([&] { (void)engine::decrypt_to_stream(path, PASSWORD, sink); });
    ::close(sink);
}

void decrypt_to_file(core::ByteView input)
{
    const std::filesystem::path path = fuzz::write_scratch("container", input);
    const std::filesystem::path out = fuzz::scratch() / "plain";
    expect_only_errors([&] { (void)engine::decrypt_stream_to_path(path, PASSWORD, out); });
    // A failure never leaves the working file behind.
    std::error_code ec;
    if (std::filesystem::exists(fuzz::scratch() / "plain.plain.tmp", ec)) {
        std::abort();
    }
    fuzz::remove_scratch("plain");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    (void)fuzz::scratch_for_decryption(&store::set_config);
    const core::ByteView input = fuzz::rest(data, size);
    switch (data[0] % 5) {
    case 0:
        header_text(input);
        break;
    case 1:
        legacy_sec4(input);
        break;
    case 2:
        container_file(input);
        break;
    case 3:
        decrypt_to_pipe(input);
        break;
    default:
        decrypt_to_file(input);
        break;
    }
    return 0;
}
