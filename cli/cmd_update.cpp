/*
 * Reads a release manifest from the given source or the default one and tries to verify its
 * signature. It prints the version, up to eight release notes and the download address, all passed
 * through printable. With --download it fetches the package only when the address passes the
 * update-address check and the signature verified. Download then checks the manifest's digest.
 * Fields are read through text_field, which turns missing or null values into empty text and other
 * non-strings into JSON text.
 */
#include "cli/command.h"
#include "cli/printable.h"
#include "core/environment.h"
#include "platform/update_utils.h"

#include <iostream>
#include <memory>

namespace {

// This caps how many release notes print. Extra notes are dropped without a marker.
constexpr std::size_t NOTES_SHOWN = 8;

std::string text_field(const core::Json& manifest, const char* name)
{
    const auto it = manifest.find(name);
    if (it == manifest.end() || it->is_null()) {
        return {};
    }
    // A numeric field such as 3 comes back as the text "3", not as empty.
    return it->is_string() ? it->get<std::string>() : core::dump_json(*it);
}

void print_notes(const core::Json& manifest)
{
    std::cout << "Release notes:\n";
    const auto it = manifest.find("release_notes");
    if (it == manifest.end() || !it->is_array() || it->empty()) {
        std::cout << "- No release notes\n";
        return;
    }
    std::size_t shown = 0;
    for (const auto& note : *it) {
        // The count is compared before it increments, so notes 0 to 7 print and the ninth breaks
        // the loop, leaving eight shown.
        if (shown++ == NOTES_SHOWN) {
            break;
        }
        std::cout << "- "
                  << cli::printable(note.is_string() ? note.get<std::string>() : core::dump_json(note))
                  << "\n";
    }
}

int run_update_check(const std::string& given_source, bool download)
{
    const std::string source = given_source.empty() ? platform::default_update_source() : given_source;
    const auto manifest = platform::load_manifest(source);

    bool verified = false;
    std::string why;
    try {
        // A false result means no usable key. A thrown error leaves verified false and prints its
        // message as the reason instead.
        verified = platform::verify_manifest_signature(source, core::as_bytes(manifest.raw));
        if (!verified) {
            why = " (no usable release public key)";
        }
    } catch (const std::exception& e) {
        why = std::string(" (") + e.what() + ")";
    }
    // A version of only whitespace trims to empty and prints as not given.
    const std::string version(core::trim(text_field(manifest.data, "desktop_version")));
    const std::string address = text_field(manifest.data, "download_url_windows");

    // Every text here comes from the manifest, which comes from outside.
    std::cout << "Manifest source: " << cli::printable(source) << "\n"
              << "Latest version: " << (version.empty() ? "(not given)" : cli::printable(version)) << "\n"
              << "Manifest signature verified: " << (verified ? "Yes" : "No") << cli::printable(why) << "\n";
    print_notes(manifest.data);
    std::cout << "Download URL: " << (address.empty() ? "Not configured" : cli::printable(address)) << "\n";
    if (!download) {
        return 0;
    }

    // The address is checked before the signature, so a bad address fails first even on an
    // unverified manifest.
    if (!platform::is_update_address(address)) {
        std::cerr << "tarnwick-cli: the manifest has no http or https download address\n";
        return 1;
    }
    // The digest that guards the package comes from the manifest, so an
    // unverified manifest vouches for nothing.
    if (!verified) {
        std::cerr << "tarnwick-cli: refusing to download: the manifest signature is not verified\n";
        return 1;
    }
    const auto saved =
        platform::download_verified_release(address, text_field(manifest.data, "desktop_sha256"));
    std::cout << "Saved to: " << cli::printable(saved.string()) << "\n";
    return 0;
}

cli::Runner setup_update_check(CLI::App& command)
{
    auto source = std::make_shared<std::string>();
    auto download = std::make_shared<bool>(false);
    command.add_option("SOURCE", *source, "Manifest file or http(s) address (default: configured)");
    command.add_flag("--download", *download, "Fetch the package and check its digest");
    // Both values live in shared pointers so the runner sees what parsing stored.
    return [source, download] { return run_update_check(*source, *download); };
}

const cli::CommandRegistration g_update_check{{"update",
                                               "check",
                                               "Read and verify the release manifest",
                                               "  tarnwick-cli update check --download",
                                               &setup_update_check}};

} // namespace
