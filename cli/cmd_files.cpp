#include "cli/command.h"
#include "cli/engine_session.h"
#include "cli/password_input.h"
#include "core/cipher_suite.h"
#include "core/container_format.h"
#include "core/environment.h"
#include "core/json_text.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/integrity.h"
#include "engine/jobs.h"
#include "engine/password_rules.h"
#include "engine/protected_paths.h"
#include "engine/stream_file.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>

namespace {
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> WORKING_FILE_SUFFIXES = {
    engine::PARTIAL_SUFFIX, engine::RELOCK_TMP_SUFFIX, engine::REPACK_PLAIN_SUFFIX, engine::PLAIN_TMP_SUFFIX};

bool is_working_file(const fs::path& path)
{
    const std::string name = path.filename().string();
    for (std::string_view suffix : WORKING_FILE_SUFFIXES) {
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

/// The files named, with folders replaced by the regular files below them
/// (in a stable order); the engine's own working files are left out.
std::vector<fs::path> expand_paths(const std::vector<std::string>& paths, bool for_encryption)
{
    std::vector<fs::path> files;
    for (const std::string& text : paths) {
        const fs::path path = text;
        std::error_code ec;
        if (!fs::is_directory(path, ec)) {
            files.push_back(path);
            continue;
        }
        if (for_encryption) {
            // The engine's walk: no link followed, the program's own folders
            // and the home folder as a whole refused.
            const engine::FolderListing listing = engine::list_files_to_encrypt(path);
            for (const std::string& skipped : listing.skipped) {
                std::cerr << "tarnwick-cli: skipped " << skipped << "\n";
            }
            files.insert(files.end(), listing.files.begin(), listing.files.end());
            continue;
        }
        std::vector<fs::path> found;
        for (auto it = fs::recursive_directory_iterator(path, ec);
             !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec) && !is_working_file(it->path())) {
                found.push_back(it->path());
            }
        }
        if (ec) {
            throw core::Error("Cannot list " + text + ": " + ec.message());
        }
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

void report_failure(const fs::path& path, const std::exception& e)
{
    std::cerr << "tarnwick-cli: " << path.string() << ": " << e.what() << "\n";
}

int run_encrypt(cli::ArgList& args)
{
    engine::EncryptOptions options;
    if (auto algorithm = args.option("--algorithm")) {
        options.algorithm = core::to_upper_ascii(core::trim(*algorithm));
        if (std::find(core::SUPPORTED_ALGORITHMS.begin(),
                      core::SUPPORTED_ALGORITHMS.end(),
                      options.algorithm) == core::SUPPORTED_ALGORITHMS.end()) {
            throw cli::UsageError("--algorithm must be HYBRID, AESGCM or CHACHA20");
        }
    }
    options.watermark = args.option("--watermark").value_or("");
    const bool no_bind = args.flag("--no-bind");
    cli::EngineSession owner;
    cli::open_engine_session(owner, args, /*required=*/false);
    // Without the login password there is no account key to bind to.
    options.bind_to_account = owner.signed_in && !no_bind;
    const core::SecureBytes password =
        cli::read_password(args, "--password-file", "--password-stdin", "File password: ");
    const std::vector<std::string> paths = args.positional();
    if (paths.empty()) {
        throw cli::UsageError("name at least one file or folder");
    }
    engine::validate_password_minimum(core::as_text(password));

    int failures = 0;
    for (const fs::path& file : expand_paths(paths, /*for_encryption=*/true)) {
        try {
            cli::show_progress_for(file.filename().string());
            if (engine::encrypt_file(file, core::as_text(password), owner.session, options)) {
                std::cout << "encrypted: " << file.string() << "\n";
            } else {
                std::cout << "skipped (not a regular file, or already encrypted): " << file.string() << "\n";
            }
        } catch (const std::exception& e) {
            report_failure(file, e);
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

int run_decrypt(cli::ArgList& args)
{
    const std::optional<std::string> output = args.option("--output");
    const bool in_place = args.flag("--in-place");
    cli::EngineSession owner;
    cli::open_engine_session(owner, args, /*required=*/false);
    const core::SecureBytes password =
        cli::read_password(args, "--password-file", "--password-stdin", "File password: ");
    const std::vector<std::string> paths = args.positional();
    if (paths.size() != 1) {
        throw cli::UsageError("name exactly one container");
    }
    if (output && in_place) {
        throw cli::UsageError("give either --output or --in-place, not both");
    }
    const fs::path container = paths.front();
    const core::ByteView account_key =
        owner.signed_in ? core::view(owner.session.account_key) : core::ByteView{};
    cli::show_progress_for(container.filename().string());
    if (in_place) {
        engine::decrypt_item_permanent(
            container, core::as_text(password), owner.session.username, account_key);
        std::cout << "decrypted in place: " << container.string() << "\n";
        return 0;
    }
    const fs::path target = output ? fs::path(*output) : fs::path(container.string() + ".decrypted");
    std::error_code ec;
    // Never over an existing file: the container itself, or anything the
    // owner did not mean to lose.
    if (fs::exists(fs::symlink_status(target, ec))) {
        throw core::Error(target.string() + " already exists; choose another --output");
    }
    const core::EncryptionMetadata record =
        engine::decrypt_stream_to_path(container, core::as_text(password), target, account_key);
    std::cout << "decrypted: " << target.string() << " (" << record.original_name << ")\n";
    return 0;
}

int run_inspect(cli::ArgList& args)
{
    const std::vector<std::string> paths = args.positional();
    if (paths.empty()) {
        throw cli::UsageError("name at least one file or folder");
    }
    int failures = 0;
    for (const fs::path& file : expand_paths(paths, /*for_encryption=*/false)) {
        std::error_code ec;
        if (!fs::exists(file, ec)) {
            std::cerr << "tarnwick-cli: " << file.string() << ": no such file\n";
            ++failures;
            continue;
        }
        std::cout << engine::describe_integrity(file) << "  " << file.string() << "\n";
    }
    return failures == 0 ? 0 : 1;
}

int run_header(cli::ArgList& args)
{
    const std::vector<std::string> paths = args.positional();
    if (paths.size() != 1) {
        throw cli::UsageError("name exactly one container");
    }
    const fs::path container = paths.front();
    const std::string magic = core::get_encrypted_file_magic(container);
    if (magic != core::MAGIC_SCV1 && magic != core::MAGIC_SEC5) {
        throw core::Error(magic == core::MAGIC_SEC4 ? "SEC4 containers have no header"
                                                    : std::string(core::UNSUPPORTED_FORMAT_MESSAGE));
    }
    // Checks magic and length bounds before the header is read as text.
    const core::ParsedFile parsed =
        magic == core::MAGIC_SCV1 ? core::parse_new_format(container) : core::parse_legacy_v5(container);
    engine::detail::StreamFile in(container, engine::detail::StreamFile::Mode::Read);
    core::Bytes header(parsed.header_size - 8);
    in.seek(8);
    if (in.read_up_to(header) != header.size()) {
        throw core::Error(std::string(core::HEADER_TRUNCATED_MESSAGE));
    }
    core::JsonStyle style;
    style.indent = 2;
    std::cout << core::dump_json(core::parse_json(core::to_text(header)), style) << "\n";
    return 0;
}

const cli::CommandRegistration g_encrypt{
    {"encrypt",
     "",
     "encrypt PATH... [--algorithm HYBRID|AESGCM|CHACHA20] [--watermark TEXT] [--no-bind] "
     "[--password-file FILE | --password-stdin] [--login-password-file FILE]",
     "Encrypt files (and every file below folders) in place; bound to the owner's account only "
     "with the login password.",
     &run_encrypt}};
const cli::CommandRegistration g_decrypt{
    {"decrypt",
     "",
     "decrypt CONTAINER [--output OUT | --in-place] [--password-file FILE | --password-stdin] "
     "[--login-password-file FILE]",
     "Decrypt a container to OUT (default CONTAINER.decrypted), or in place (a folder: every container in "
     "it).",
     &run_decrypt}};
const cli::CommandRegistration g_inspect{
    {"inspect",
     "",
     "inspect PATH...",
     "Print each file's integrity state and its path, without a password.",
     &run_inspect}};
const cli::CommandRegistration g_header{
    {"header", "", "header CONTAINER", "Print a container's public header as JSON.", &run_header}};

} // namespace
