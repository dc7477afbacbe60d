/*
 * Registers the top-level commands encrypt, decrypt, inspect and header. Encrypt expands folders
 * to files, opens the owner session and reads the file password once. One key-derivation batch is
 * shared across all files. Encryption continues past a failing file, keeping the first failure's
 * status, and stops at an interrupt. Decrypt writes one container to a file, to stdout or back in
 * place, turning a refused costly key derivation into a hint about --allow-costly-kdf. Inspect
 * prints each file's integrity state; header prints a container's header JSON.
 */
#include "cli/command.h"
#include "cli/engine_session.h"
#include "cli/exit_status.h"
#include "cli/file_checks.h"
#include "cli/password_input.h"
#include "cli/printable.h"
#include "core/cipher_suite.h"
#include "core/container_format.h"
#include "core/environment.h"
#include "core/json_text.h"
#include "engine/cipher_policy.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/integrity.h"
#include "engine/jobs.h"
#include "engine/messages.h"
#include "engine/overwrite.h"
#include "engine/password_rules.h"
#include "engine/protected_paths.h"
#include "engine/stream_file.h"
#include "store/catalogue.h"
#include "store/settings.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using cli::ExitStatus;

/// The files named, with folders replaced by the regular files below them
/// (in a stable order). Every named path is checked first, so a typo stops
/// the run before any work.
std::vector<fs::path> expand_paths(const std::vector<std::string>& paths, bool for_encryption)
{
    // Every path is checked before any is expanded, so one bad name ends the run before work
    // starts.
    for (const std::string& text : paths) {
        cli::check_input(text, cli::InputKind::FileOrFolder);
    }
    std::vector<fs::path> files;
    for (const std::string& text : paths) {
        const fs::path path = text;
        std::error_code ec;
        // An error here counts as "not a folder": the path was already checked and is kept as
        // named.
        if (!fs::is_directory(path, ec)) {
            files.push_back(path);
            continue;
        }
        if (for_encryption) {
            // The engine's walk: no link followed, the program's own folders
            // and the home folder as a whole refused.
            const engine::FolderListing listing = engine::list_files_to_encrypt(path);
            for (const std::string& skipped : listing.skipped) {
                std::cerr << "tarnwick-cli: skipped " << cli::printable(skipped) << "\n";
            }
            files.insert(files.end(), listing.files.begin(), listing.files.end());
            continue;
        }
        std::vector<fs::path> found;
        // Plain walk for reading. Only entries that test as regular files are kept. An error on
        // one entry's type is ignored, while an error in the walk itself stops it and is thrown
        // below.
        for (auto it = fs::recursive_directory_iterator(path, ec);
             !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec)) {
                found.push_back(it->path());
            }
        }
        if (ec) {
            throw cli::StatusError(ExitStatus::InputOutput,
                                   "cannot list " + cli::printable(text) + ": " + ec.message());
        }
        // Sorted per folder, so output order does not depend on directory order.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

/// The unfinished job a failed run of `file` left, if any.
std::optional<store::Job> job_left_for(const fs::path& file)
{
    std::error_code ec;
    // Canonical form, to match the jobs' recorded source paths. If it fails, the path is empty and
    // matches no job with a non-empty source.
    const std::string source = fs::canonical(file, ec).string();
    // The first incomplete job for the file is returned; others are ignored.
    for (const store::Job& job : store::list_incomplete_jobs()) {
        if (job.source_path == source) {
            return job;
        }
    }
    return std::nullopt;
}

struct EncryptArgs
{
    std::vector<std::string> paths;
    std::string algorithm = "HYBRID";
    std::string watermark;
    bool no_bind = false;
    bool copy = false;
    cli::PasswordSource password;
    std::string login;
    bool quiet = false;
};

/// What a failed run left for the owner to finish or undo.
void describe_left_job(const store::Job& job)
{
    // An overwrite job leaves the file part done, and cancelling restores it. Any other job leaves
    // a working file that cancelling discards.
    if (engine::is_overwrite_job(job)) {
        std::cerr << "tarnwick-cli: left job " << job.id << ": " << cli::printable(job.source_path)
                  << " is part done; 'tarnwick-cli jobs resume' finishes it, 'tarnwick-cli jobs cancel "
                  << job.id << "' puts it back as it was\n";
        return;
    }
    std::cerr << "tarnwick-cli: left job " << job.id << " and its working file "
              << cli::printable(job.temp_path)
              << "; 'tarnwick-cli jobs resume' finishes it, 'tarnwick-cli jobs cancel " << job.id
              << "' discards it\n";
}

int run_encrypt(const EncryptArgs& args)
{
    engine::EncryptOptions options;
    // Normalised before the check, so " aesgcm " becomes "AESGCM" and is accepted.
    options.algorithm = core::to_upper_ascii(core::trim(args.algorithm));
    if (std::find(core::SUPPORTED_ALGORITHMS.begin(), core::SUPPORTED_ALGORITHMS.end(), options.algorithm) ==
        core::SUPPORTED_ALGORITHMS.end()) {
        throw cli::UsageError("--algorithm must be HYBRID, AESGCM or CHACHA20");
    }
    options.watermark = args.watermark;
    // Copy forces write-beside-then-rename; otherwise the write mode follows the stored setting.
    options.write_mode = args.copy ? engine::WriteMode::Copy : engine::WriteMode::Setting;
    // Expanded before the session and password prompts, so a bad path fails without asking for
    // anything.
    const std::vector<fs::path> files = expand_paths(args.paths, /*for_encryption=*/true);
    cli::EngineSession owner;
    cli::open_engine_session(owner, args.login);
    // Without the login password there is no account key to bind to.
    options.bind_to_account = owner.signed_in && !args.no_bind;
    const core::SecureBytes password =
        cli::read_password(args.password, "File password: ", cli::Confirm::OnTerminal);
    // Checked once, before any file is touched.
    engine::validate_password_minimum(core::as_text(password));
    // One password derivation for every file of this command.
    options.batch = engine::new_kdf_batch();

    std::optional<ExitStatus> failure;
    // Installed for the whole loop, so Ctrl-C is turned into a pause request rather than ending
    // the process mid-file.
    cli::InterruptPause interrupt;
    for (const fs::path& file : files) {
        try {
            // Tells the pause handler which file is in progress.
            cli::InterruptPause::set_source(file);
            cli::show_progress_for(file.filename().string(), args.quiet);
            // Said before the run, while the file is still as the owner left it.
            std::optional<std::string> by_copy;
            // The reason for writing by copy is asked only when overwriting is wanted and no
            // overwrite job for this file exists yet. A resumed job is not reported as copied.
            if (engine::wants_overwrite(options.write_mode) && !engine::detail::overwrite_job_for(file)) {
                by_copy = engine::overwrite_refusal(file);
            }
            // A false result means the file was already a container and was left as it was.
            if (engine::encrypt_file(file, core::as_text(password), owner.session, options)) {
                std::cout << "encrypted: " << cli::printable(file.string()) << std::endl;
                if (by_copy) {
                    std::cerr << "tarnwick-cli: " << cli::printable(file.string())
                              << ": written beside and renamed over it, since " << cli::printable(*by_copy)
                              << "\n";
                }
            } else {
                std::cout << "skipped (already encrypted): " << cli::printable(file.string()) << std::endl;
            }
        } catch (const std::exception& e) {
            std::cerr << "tarnwick-cli: " << cli::printable(file.string()) << ": "
                      << cli::printable_lines(e.what()) << "\n";
            // Looked up after the failure, so it finds the job this failed run left, if any.
            const std::optional<store::Job> job = job_left_for(file);
            // Only a pause caused by the user's interrupt ends the command at once with the
            // Interrupted status. Other failures go on to the next file.
            if (cli::InterruptPause::requested() && e.what() == engine::ENCRYPTION_PAUSED_MESSAGE) {
                std::cerr << "tarnwick-cli: job " << (job ? std::to_string(job->id) : "?")
                          << " is paused; continue it with 'tarnwick-cli jobs resume'\n";
                return cli::code(ExitStatus::Interrupted);
            }
            if (job) {
                describe_left_job(*job);
            }
            // value_or keeps the status already stored, so the first failure's status is the one
            // returned.
            failure = failure.value_or(cli::exit_status_for(e));
        }
        // Checked after every file, successful or not, so an interrupt stops the loop before the
        // next file starts.
        if (cli::InterruptPause::requested()) {
            std::cerr << "tarnwick-cli: interrupted; the files after " << cli::printable(file.string())
                      << " were not touched\n";
            return cli::code(ExitStatus::Interrupted);
        }
    }
    return cli::code(failure.value_or(ExitStatus::Ok));
}

cli::Runner setup_encrypt(CLI::App& command)
{
    auto args = std::make_shared<EncryptArgs>();
    command.add_option("PATH", args->paths, "Files, or folders of files, to encrypt in place")->required();
    command.add_option("-a,--algorithm", args->algorithm, "HYBRID (default), AESGCM or CHACHA20")
        ->type_name("NAME");
    command.add_option("--watermark", args->watermark, "Text kept with the file")->type_name("TEXT");
    command.add_flag("--no-bind", args->no_bind, "Do not bind to the owner's account");
    command.add_flag("--copy",
                     args->copy,
                     "Write the container beside the file and rename it over it, as before overwriting");
    cli::add_password_options(command, args->password, "file password");
    cli::add_login_option(command, args->login);
    command.add_flag("-q,--quiet", args->quiet, "Draw no progress line");
    return [args] { return run_encrypt(*args); };
}

struct DecryptArgs
{
    std::string container;
    std::string output;
    bool in_place = false;
    bool copy = false;
    bool force = false;
    bool allow_costly_kdf = false;
    cli::PasswordSource password;
    std::string login;
    bool quiet = false;
};

/// Whether the file is an "SCV1" container whose header carries no
/// signature: nothing then tells a copy cut at a frame boundary from a whole one.
bool is_unsigned_container(const fs::path& path)
{
    // Any error reading the magic or header gives false; the decryption itself then reports the
    // problem.
    try {
        return core::get_encrypted_file_magic(path) == core::MAGIC_SCV1 &&
               core::parse_new_format(path).metadata.header_signature.empty();
    } catch (const std::exception&) {
        return false; // the decryption reports what is wrong with it
    }
}

/// Runs a decryption, turning a refused costly key derivation into a
/// message that says how to allow it.
template <typename Work> auto with_costly_kdf_hint(Work&& work)
{
    // Returns whatever the work returns, or nothing for void work. Only the costly-KDF refusal is
    // rewrapped; other exceptions pass through.
    try {
        return work();
    } catch (const engine::CostlyKeyDerivationError& e) {
        throw cli::StatusError(cli::ExitStatus::Refused,
                               std::string(e.what()) + "; give --allow-costly-kdf to open it anyway");
    }
}

int run_decrypt(const DecryptArgs& args)
{
    const fs::path container = args.container;
    // A folder is accepted only with --in-place.
    cli::check_input(container, args.in_place ? cli::InputKind::FileOrFolder : cli::InputKind::File);
    const bool to_stdout = args.output == "-";
    // Plaintext is not written to a terminal unless --force is given.
    if (to_stdout && ::isatty(STDOUT_FILENO) != 0 && !args.force) {
        throw cli::UsageError(
            "standard output is a terminal: pipe it, or give --force to print the plaintext");
    }
    // With no -o, the output is CONTAINER.decrypted beside the container.
    const fs::path target =
        args.output.empty() ? fs::path(container.string() + ".decrypted") : fs::path(args.output);
    // The output check applies only when writing a separate file.
    if (!to_stdout && !args.in_place) {
        cli::check_output(container, target, args.force);
    }
    cli::EngineSession owner;
    cli::open_engine_session(owner, args.login);
    const core::SecureBytes password = cli::read_password(args.password, "File password: ", cli::Confirm::No);
    // Empty when not signed in, so an account-bound container cannot be opened without the login.
    const core::ByteView account_key =
        owner.signed_in ? core::view(owner.session.account_key) : core::ByteView{};
    const engine::KdfCostLimit limit =
        args.allow_costly_kdf ? engine::KdfCostLimit::AllowCostly : engine::KdfCostLimit::Bounded;
    std::error_code ec;
    // Strict mode refuses such a container outright; elsewhere it is read, with a warning.
    if (!fs::is_directory(container, ec) && is_unsigned_container(container) &&
        !store::get_enterprise_controls().strict_zero_knowledge_mode) {
        std::cerr << "tarnwick-cli: warning: " << cli::printable(container.string())
                  << ": unsigned container: its end cannot be checked\n";
    }
    // No progress line with --quiet or when writing to stdout.
    cli::show_progress_for(container.filename().string(), args.quiet || to_stdout);
    if (args.in_place) {
        engine::PermanentDecryptOptions options;
        options.kdf_cost_limit = limit;
        options.write_mode = args.copy ? engine::WriteMode::Copy : engine::WriteMode::Setting;
        // Overwriting runs as a job, which Ctrl-C pauses; a copy has none, and
        // Ctrl-C ends it, removing its working file.
        std::optional<cli::InterruptPause> interrupt;
        // Only the overwriting form installs the interrupt pause and names its source.
        if (!args.copy) {
            interrupt.emplace();
            cli::InterruptPause::set_source(container);
        }
        // Containers that did not record their file's mode and time keep the
        // container's, as before they were recorded.
        options.container_attributes_as_fallback = true;
        try {
            with_costly_kdf_hint([&] {
                engine::decrypt_item_permanent(
                    container, core::as_text(password), owner.session.username, account_key, options);
            });
        } catch (const std::exception& e) {
            // A user-requested pause returns Interrupted with a resume hint; any other error is
            // rethrown unchanged.
            if (cli::InterruptPause::requested() && e.what() == engine::DECRYPTION_PAUSED_MESSAGE) {
                std::cerr << "tarnwick-cli: " << cli::printable_lines(e.what())
                          << "; continue it with 'tarnwick-cli jobs resume'\n";
                return cli::code(ExitStatus::Interrupted);
            }
            throw;
        }
        std::cout << "decrypted in place: " << cli::printable(args.container) << "\n";
        return cli::code(ExitStatus::Ok);
    }
    engine::DecryptOptions options;
    options.account_key = account_key;
    options.kdf_cost_limit = limit;
    if (to_stdout) {
        // Each chunk reaches the pipe only once it authenticated, and nothing
        // is kept anywhere else; a failure after some chunks ends the run
        // with a non-zero status, which the reader must check.
        with_costly_kdf_hint([&] {
            return engine::decrypt_to_stream(container, core::as_text(password), STDOUT_FILENO, options);
        });
        return cli::code(ExitStatus::Ok);
    }
    // File mode and time are restored only for a separate output file, not for stdout.
    options.restore_file_attributes = true;
    // The returned metadata supplies the original name shown after the output path.
    const core::EncryptionMetadata record = with_costly_kdf_hint(
        [&] { return engine::decrypt_stream_to_path(container, core::as_text(password), target, options); });
    std::cout << "decrypted: " << cli::printable(target.string()) << " ("
              << cli::printable(record.original_name) << ")\n";
    return cli::code(ExitStatus::Ok);
}

cli::Runner setup_decrypt(CLI::App& command)
{
    auto args = std::make_shared<DecryptArgs>();
    command.add_option("CONTAINER", args->container, "The container (a folder with --in-place)")->required();
    CLI::Option* output = command.add_option(
        "-o,--output", args->output, "Write to OUT, '-' for stdout (default CONTAINER.decrypted)");
    output->type_name("OUT");
    // --in-place cannot be combined with -o.
    CLI::Option* in_place =
        command.add_flag("--in-place", args->in_place, "Turn the container(s) back into plain files")
            ->excludes(output);
    // --copy is accepted only together with --in-place.
    command
        .add_flag("--copy", args->copy, "With --in-place: write each plain file beside and rename it over")
        ->needs(in_place);
    command.add_flag("-y,--force", args->force, "Replace an existing OUT; allow a terminal for '-'");
    command.add_flag(
        "--allow-costly-kdf", args->allow_costly_kdf, "Open a file whose key derivation costs over 4x ours");
    cli::add_password_options(command, args->password, "file password");
    cli::add_login_option(command, args->login);
    command.add_flag("-q,--quiet", args->quiet, "Draw no progress line");
    return [args] { return run_decrypt(*args); };
}

int run_inspect(const std::vector<std::string>& paths)
{
    std::optional<ExitStatus> failure;
    // Each path is checked on its own: a bad one is reported and skipped, and the first failure's
    // status is kept.
    for (const std::string& path : paths) {
        try {
            cli::check_input(path, cli::InputKind::FileOrFolder);
        } catch (const cli::StatusError& e) {
            std::cerr << "tarnwick-cli: " << cli::printable_lines(e.what()) << "\n";
            failure = failure.value_or(e.status());
            continue;
        }
        // The plain walk, not the encryption walk: every regular file below a folder is inspected.
        for (const fs::path& file : expand_paths({path}, /*for_encryption=*/false)) {
            std::cout << engine::describe_integrity(file) << "  " << cli::printable(file.string()) << "\n";
        }
    }
    return cli::code(failure.value_or(ExitStatus::Ok));
}

cli::Runner setup_inspect(CLI::App& command)
{
    auto paths = std::make_shared<std::vector<std::string>>();
    command.add_option("PATH", *paths, "Files or folders to check")->required();
    return [paths] { return run_inspect(*paths); };
}

int run_header(const fs::path& container)
{
    cli::check_input(container, cli::InputKind::File);
    const std::string magic = core::get_encrypted_file_magic(container);
    // Only SCV1 and SEC5 carry a header; SEC4 gets its own message, any other magic the
    // unsupported-format one.
    if (magic != core::MAGIC_SCV1 && magic != core::MAGIC_SEC5) {
        throw core::Error(container.string() + ": " +
                          (magic == core::MAGIC_SEC4 ? "SEC4 containers have no header"
                                                     : std::string(core::UNSUPPORTED_FORMAT_MESSAGE)));
    }
    // Checks magic and length bounds before the header is read as text.
    const core::ParsedFile parsed =
        magic == core::MAGIC_SCV1 ? core::parse_new_format(container) : core::parse_legacy_v5(container);
    engine::detail::StreamFile in(container, engine::detail::StreamFile::Mode::Read);
    // The header region minus its first 8 bytes, read from offset 8: a header_size of 520 reads
    // 512 bytes.
    core::Bytes header(parsed.header_size - 8);
    in.seek(8);
    // A short read means the file ends inside the header.
    if (in.read_up_to(header) != header.size()) {
        throw core::Error(std::string(core::HEADER_TRUNCATED_MESSAGE));
    }
    core::JsonStyle style;
    style.indent = 2;
    // Parsed and re-dumped with a two-space indent, so output is valid, formatted JSON.
    std::cout << core::dump_json(core::parse_json(core::to_text(header)), style) << "\n";
    return 0;
}

cli::Runner setup_header(CLI::App& command)
{
    auto container = std::make_shared<std::string>();
    command.add_option("CONTAINER", *container, "The container")->required();
    return [container] { return run_header(*container); };
}

// An empty subcommand name registers the command at the top level.
const cli::CommandRegistration g_encrypt{
    {"encrypt",
     "",
     "Encrypt files in place into containers",
     "  tarnwick-cli encrypt -f ~/.vault-pw ~/Documents/taxes\n"
     "  printf '%s\\n' \"$PW\" | tarnwick-cli encrypt --password-stdin report.pdf",
     &setup_encrypt}};
const cli::CommandRegistration g_decrypt{
    {"decrypt",
     "",
     "Decrypt a container to a file, stdout or in place",
     "  tarnwick-cli decrypt report.pdf -o report-plain.pdf\n"
     "  tarnwick-cli decrypt notes.txt -o - > notes.plain || rm notes.plain\n"
     "  tarnwick-cli decrypt --in-place ~/Documents/taxes\n"
     "With '-o -' each chunk is written once it is authenticated; a damaged\n"
     "or cut container ends the run with status 4 after the chunks before\n"
     "the damage, so check the exit status before trusting the output.",
     &setup_decrypt}};
const cli::CommandRegistration g_inspect{{"inspect",
                                          "",
                                          "Print each file's integrity state",
                                          "  tarnwick-cli inspect ~/Documents",
                                          &setup_inspect}};
const cli::CommandRegistration g_header{{"header",
                                         "",
                                         "Print a container's public header as JSON",
                                         "  tarnwick-cli header report.pdf",
                                         &setup_header}};

} // namespace
