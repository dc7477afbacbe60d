// Fuzz target: what the share viewer reads from a package someone sent: its
// metadata file (judged for revocation, expiry and recipient binding, listed,
// revoked and restored), the name recorded in the package, and the package
// container itself, opened with the password a recipient-bound package uses
// ("fuzz-seed" for "recipient@example.org", as the seed packages were made).
//
// The first input byte picks the reader. Aborts when a reader fails with
// anything but core::Error, or when the copy's name could leave its folder.

#include "core/clock.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "desktop/rules/ui_share.h"
#include "engine/decryption.h"
#include "engine/password_rules.h"
#include "store/config.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// A name the viewer's copy is written under must be one component.
void check_copy_name(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        std::abort();
    }
}

void metadata(std::string_view text)
{
    try {
        (void)desktop::check_share_metadata(std::string(text), core::now());
    } catch (const core::Error&) {
    } catch (...) {
        std::abort();
    }
    const core::Json record = desktop::parse_share_metadata_or_empty(text);
    (void)desktop::share_package_list_line("package.svshare", record);
    const core::Json revoked = desktop::toggle_share_revocation(record, core::now());
    const core::Json restored = desktop::toggle_share_revocation(revoked, core::now());
    (void)desktop::share_metadata_text(restored);
}

void package(core::ByteView input)
{
    const std::filesystem::path path = fuzz::write_scratch("package.svshare", input);
    const core::SecureBytes password =
        engine::derive_recipient_package_password("fuzz-seed", "recipient@example.org");
    core::EncryptionMetadata record;
    try {
        record = engine::decrypt_stream_to_path(path, core::as_text(password), fuzz::scratch() / "incoming");
    } catch (const core::Error&) {
        return;
    } catch (...) {
        std::abort();
    }
    check_copy_name(desktop::share_view_copy_name(record.original_name, "package.svshare"));
    fuzz::remove_scratch("incoming");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    (void)fuzz::scratch_for_decryption(&store::set_config);
    const core::ByteView input = fuzz::rest(data, size);
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    switch (data[0] % 3) {
    case 0:
        metadata(text);
        break;
    case 1:
        check_copy_name(desktop::share_view_copy_name(text, "package.svshare"));
        break;
    default:
        package(input);
        break;
    }
    return 0;
}
