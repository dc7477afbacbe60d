// Fuzz target: the release manifest as an update check reads it from a file
// (JSON object, raw bytes kept for the signature), the fields it then uses
// (version, release notes, download address and digest), and the name a
// download would be saved under, which must stay inside the updates folder.
//
// Aborts when reading fails with anything but core::Error (an uncaught one
// ends the run), or when a download's name could leave its folder.

#include "core/errors.h"
#include "core/json_text.h"
#include "platform/update_utils.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string text_field(const core::Json& manifest, const char* name)
{
    const auto it = manifest.find(name);
    if (it == manifest.end() || it->is_null()) {
        return {};
    }
    return it->is_string() ? it->get<std::string>() : core::dump_json(*it);
}

void check_file_name(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
        std::abort();
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)fuzz::scratch();
    const std::filesystem::path path = fuzz::write_scratch("version.json", {data, size});
    platform::UpdateManifest manifest;
    try {
        manifest = platform::load_manifest(path.string());
    } catch (const core::Error&) {
        return 0;
    } catch (...) {
        std::abort();
    }
    if (manifest.raw.size() != size || !manifest.data.is_object()) {
        std::abort();
    }
    (void)text_field(manifest.data, "desktop_version");
    (void)text_field(manifest.data, "sha256_windows");
    if (const auto notes = manifest.data.find("release_notes");
        notes != manifest.data.end() && notes->is_array()) {
        for (const auto& note : *notes) {
            (void)(note.is_string() ? note.get<std::string>() : core::dump_json(note));
        }
    }
    const std::string address = text_field(manifest.data, "download_url_windows");
    (void)platform::is_update_address(address);
    // An address that cannot be read is refused; anything named is one file name.
    for (const std::string& given : {std::string(), text_field(manifest.data, "file_name")}) {
        try {
            check_file_name(platform::update_file_name(address, given));
        } catch (const core::Error&) {
        }
    }
    // No release key in the scratch setup: the check says so without reading further.
    try {
        (void)platform::verify_manifest_signature(path.string(), core::as_bytes(manifest.raw));
    } catch (const core::Error&) {
    }
    return 0;
}
