// Fuzz target: a backup archive as a restore meets it: the ZIP whose entries
// are checked whole before anything is extracted, and the sealed backup (a
// container holding that ZIP, opened with the backup password "fuzz-seed", as the
// seed backups were made) whose content then goes through the same checks.
//
// The first input byte picks the form. Aborts when the reader fails with
// anything but core::Error, when a refused archive left something behind, or
// when an extracted file lies outside the staging folder.

#include "core/errors.h"
#include "engine/decryption.h"
#include "platform/folder_archive.h"
#include "store/config.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void extract(const std::filesystem::path& archive)
{
    const std::filesystem::path staging = fuzz::scratch() / "staging";
    fuzz::remove_scratch("staging");
    std::vector<std::string> names;
    try {
        names = platform::extract_validated_archive(archive, staging);
    } catch (const core::Error&) {
        std::error_code ec;
        if (std::filesystem::exists(staging, ec)) {
            std::abort(); // refused, yet something was created
        }
        return;
    } catch (...) {
        std::abort();
    }
    const std::string root = std::filesystem::weakly_canonical(staging).string() + "/";
    for (const std::string& name : names) {
        const std::string where = std::filesystem::weakly_canonical(staging / name).string();
        if (where.compare(0, root.size(), root) != 0) {
            std::abort();
        }
    }
    fuzz::remove_scratch("staging");
}

void sealed(core::ByteView input)
{
    const std::filesystem::path path = fuzz::write_scratch("backup.sealed", input);
    const std::filesystem::path plain = fuzz::scratch() / "backup.zip";
    try {
        (void)engine::decrypt_stream_to_path(path, "fuzz-seed", plain);
    } catch (const core::Error&) {
        return;
    } catch (...) {
        std::abort();
    }
    extract(plain);
    fuzz::remove_scratch("backup.zip");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    (void)fuzz::scratch_for_decryption(&store::set_config);
    const core::ByteView input = fuzz::rest(data, size);
    if (data[0] % 2 == 0) {
        extract(fuzz::write_scratch("backup.zip", input));
    } else {
        sealed(input);
    }
    return 0;
}
