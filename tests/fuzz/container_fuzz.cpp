// libFuzzer target for everything that reads container bytes before any key
// is known: the header text, the header framing of a file, and the legacy
// four-field splitter. Built and run by scripts/fuzz; not part of the test suite.
//
// The first input byte picks the reader; the rest is its input. Besides
// crashes and sanitizer reports, it aborts when a reader fails with anything
// other than core::Error, or when a parsed header does not survive a rewrite.

#include "core/container_format.h"
#include "core/errors.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

void header_text(core::ByteView input)
{
    core::EncryptionMetadata m;
    try {
        m = core::parse_header_bytes(input);
    } catch (const core::Error&) {
        return;
    }
    // What parses must be written back and read again to the same header.
    core::Bytes written;
    try {
        written = core::build_header(m);
    } catch (const core::Error&) {
        return; // larger than any header the program writes
    }
    const core::EncryptionMetadata again = core::parse_header_bytes(written);
    if (core::build_header(again) != written ||
        core::header_authenticated_payload(again) != core::header_authenticated_payload(m)) {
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
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tarnwick-fuzz-" + std::to_string(::getpid()) + ".bin");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const core::ByteView input(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        header_text(input);
        break;
    case 1:
        legacy_sec4(input);
        break;
    default:
        container_file(input);
        break;
    }
    return 0;
}
