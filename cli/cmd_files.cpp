#include "cli/command.h"
#include "cli/engine_session.h"
#include "cli/exit_status.h"
#include "cli/file_checks.h"
#include "cli/password_input.h"
#include "core/cipher_suite.h"
#include "core/container_format.h"
#include "core/environment.h"
#include "core/json_text.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/file_protection.h"
#include "engine/integrity.h"
#include "engine/jobs.h"
#include "engine/messages.h"
#include "engine/password_rules.h"
#include "engine/protected_paths.h"
#include "engine/stream_file.h"
#include "store/catalogue.h"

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
/// (in a stable order); the engine's own working files are left out. Every
/// named path is checked first, so a typo stops the run before any work.
std::vector<fs::path> expand_paths(const std::vector<std::string>& paths, bool for_encryption)
{
    for (const std::string& text : paths) {
        cli::check_input(text, cli::InputKind::FileOrFolder);
    }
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
            throw cli::StatusError(ExitStatus::InputOutput, "cannot list " + text + ": " + ec.message());
        }
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

/// The unfinished job a failed run of `file` left, if any.
std::optional<store::Job> job_left_for(const fs::path& file)
{
    std::error_code ec;
    const std::string source = fs::canonical(file, ec).string();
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
    cli::PasswordSource password;
    std::string login;
    bool quiet = false;
};

int run_encrypt(const EncryptArgs& args)
{
    engine::EncryptOptions options;
    options.algorithm = core::to_upper_ascii(core::trim(args.algorithm));
    if (std::find(core::SUPPORTED_ALGORITHMS.begin(), core::SUPPORTED_ALGORITHMS.end(), options.algorithm) ==
        core::SUPPORTED_ALGORITHMS.end()) {
        throw cli::UsageError("--algorithm must be HYBRID, AESGCM or CHACHA20");
    }
    options.watermark = args.watermark;
    const std::vector<fs::path> files = expand_paths(args.paths, /*for_encryption=*/true);
    cli::EngineSession owner;
    cli::open_engine_session(owner, args.login);
    // Without the login password there is no account key to bind to.
    options.bind_to_account = owner.signed_in && !args.no_bind;
    const core::SecureBytes password =
        cli::read_password(args.password, "File password: ", cli::Confirm::OnTerminal);
    engine::validate_password_minimum(core::as_text(password));

    std::optional<ExitStatus> failure;
    cli::InterruptPause interrupt;
    for (const fs::path& file : files) {
        try {
            cli::InterruptPause::set_source(file);
            cli::show_progress_for(file.filename().string(), args.quiet);
            if (engine::encrypt_file(file, core::as_text(password), owner.session, options)) {
                std::cout << "encrypted: " << file.string() << std::endl;
            } else {
                std::cout << "skipped (already encrypted): " << file.string() << std::endl;
            }
        } catch (const std::exception& e) {
            std::cerr << "tarnwick-cli: " << file.string() << ": " << e.what() << "\n";
            const std::optional<store::Job> job = job_left_for(file);
            if (cli::InterruptPause::requested() && e.what() == engine::ENCRYPTION_PAUSED_MESSAGE) {
                std::cerr << "tarnwick-cli: job " << (job ? std::to_string(job->id) : "?")
                          << " is paused; continue it with 'tarnwick-cli jobs resume'\n";
                return cli::code(ExitStatus::Interrupted);
            }
            if (job) {
                std::cerr << "tarnwick-cli: left job " << job->id << " and its working file "
                          << job->temp_path
                          << "; 'tarnwick-cli jobs resume' finishes it, 'tarnwick-cli jobs cancel " << job->id
                          << "' discards it\n";
            }
            failure = failure.value_or(cli::exit_status_for(e));
        }
        if (cli::InterruptPause::requested()) {
            std::cerr << "tarnwick-cli: interrupted; the files after " << file.string()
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
    cli::add_password_options(command, args->password, "file password");
    cli::add_login_option(command, args->login);
    command.add_flag("-q,--quiet", args->quiet, "Draw no progress line");
    return [args] { return run_encrypt(*args); };
}

/// A file the command made and has not yet handed over; removed, securely,
/// on every way out but a successful one.
class WorkingFile
{
public:
    explicit WorkingFile(fs::path path)
        : m_path(std::move(path))
    {}
    WorkingFile(const WorkingFile&) = delete;
    WorkingFile& operator=(const WorkingFile&) = delete;
    ~WorkingFile()
    {
        std::error_code ec;
        if (!m_kept && fs::exists(fs::symlink_status(m_path, ec))) {
            engine::best_effort_secure_delete(m_path);
            fs::remove(m_path, ec);
        }
    }
    const fs::path& path() const noexcept { return m_path; }
    void keep() noexcept { m_kept = true; }

private:
    fs::path m_path;
    bool m_kept = false;
};

struct DecryptArgs
{
    std::string container;
    std::string output;
    bool in_place = false;
    bool force = false;
    cli::PasswordSource password;
    std::string login;
    bool quiet = false;
};

int decrypt_to_stdout(const fs::path& container,
                      const core::SecureBytes& password,
                      core::ByteView account_key)
{
    const fs::path folder = cli::make_private_folder(engine::get_secure_temp_root());
    struct FolderRemoval
    {
        fs::path path;
        ~FolderRemoval()
        {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } folder_removal{folder};
    // Nothing reaches the pipe before every chunk has been authenticated.
    WorkingFile plain(folder / "plain");
    static_cast<void>(
        engine::decrypt_stream_to_path(container, core::as_text(password), plain.path(), account_key));
    cli::copy_to_stdout(plain.path());
    return cli::code(ExitStatus::Ok);
}

void decrypt_in_place(const DecryptArgs& args,
                      const core::SecureBytes& password,
                      const cli::EngineSession& owner)
{
    const core::ByteView account_key =
        owner.signed_in ? core::view(owner.session.account_key) : core::ByteView{};
    const std::vector<cli::FileTimes> before = cli::record_container_times(args.container);
    engine::decrypt_item_permanent(
        args.container, core::as_text(password), owner.session.username, account_key);
    cli::restore_file_times(before);
    std::cout << "decrypted in place: " << args.container << "\n";
}

int run_decrypt(const DecryptArgs& args)
{
    const fs::path container = args.container;
    cli::check_input(container, args.in_place ? cli::InputKind::FileOrFolder : cli::InputKind::File);
    const bool to_stdout = args.output == "-";
    if (to_stdout && ::isatty(STDOUT_FILENO) != 0 && !args.force) {
        throw cli::UsageError(
            "standard output is a terminal: pipe it, or give --force to print the plaintext");
    }
    const fs::path target =
        args.output.empty() ? fs::path(container.string() + ".decrypted") : fs::path(args.output);
    std::error_code ec;
    const bool replacing = !to_stdout && !args.in_place && fs::exists(fs::symlink_status(target, ec));
    if (replacing) {
        cli::check_replaceable(container, target, args.force);
    }
    cli::EngineSession owner;
    cli::open_engine_session(owner, args.login);
    const core::SecureBytes password = cli::read_password(args.password, "File password: ", cli::Confirm::No);
    const core::ByteView account_key =
        owner.signed_in ? core::view(owner.session.account_key) : core::ByteView{};
    cli::show_progress_for(container.filename().string(), args.quiet || to_stdout);
    if (args.in_place) {
        decrypt_in_place(args, password, owner);
        return cli::code(ExitStatus::Ok);
    }
    if (to_stdout) {
        return decrypt_to_stdout(container, password, account_key);
    }
    core::EncryptionMetadata record;
    if (replacing) {
        // The old file stays whole until the new one is complete.
        WorkingFile working(cli::working_path_beside(target));
        record =
            engine::decrypt_stream_to_path(container, core::as_text(password), working.path(), account_key);
        fs::rename(working.path(), target);
        working.keep();
    } else {
        record = engine::decrypt_stream_to_path(container, core::as_text(password), target, account_key);
    }
    std::cout << "decrypted: " << target.string() << " (" << record.original_name << ")\n";
    return cli::code(ExitStatus::Ok);
}

cli::Runner setup_decrypt(CLI::App& command)
{
    auto args = std::make_shared<DecryptArgs>();
    command.add_option("CONTAINER", args->container, "The container (a folder with --in-place)")->required();
    CLI::Option* output = command.add_option(
        "-o,--output", args->output, "Write to OUT, '-' for stdout (default CONTAINER.decrypted)");
    output->type_name("OUT");
    command.add_flag("--in-place", args->in_place, "Turn the container(s) back into plain files")
        ->excludes(output);
    command.add_flag("-y,--force", args->force, "Replace an existing OUT; allow a terminal for '-'");
    cli::add_password_options(command, args->password, "file password");
    cli::add_login_option(command, args->login);
    command.add_flag("-q,--quiet", args->quiet, "Draw no progress line");
    return [args] { return run_decrypt(*args); };
}

int run_inspect(const std::vector<std::string>& paths)
{
    std::optional<ExitStatus> failure;
    for (const std::string& path : paths) {
        try {
            cli::check_input(path, cli::InputKind::FileOrFolder);
        } catch (const cli::StatusError& e) {
            std::cerr << "tarnwick-cli: " << e.what() << "\n";
            failure = failure.value_or(e.status());
            continue;
        }
        for (const fs::path& file : expand_paths({path}, /*for_encryption=*/false)) {
            std::cout << engine::describe_integrity(file) << "  " << file.string() << "\n";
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
    if (magic != core::MAGIC_SCV1 && magic != core::MAGIC_SEC5) {
        throw core::Error(container.string() + ": " +
                          (magic == core::MAGIC_SEC4 ? "SEC4 containers have no header"
                                                     : std::string(core::UNSUPPORTED_FORMAT_MESSAGE)));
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

cli::Runner setup_header(CLI::App& command)
{
    auto container = std::make_shared<std::string>();
    command.add_option("CONTAINER", *container, "The container")->required();
    return [container] { return run_header(*container); };
}

const cli::CommandRegistration g_encrypt{
    {"encrypt",
     "",
     "Encrypt files in place into containers",
     "  tarnwick-cli encrypt -f ~/.vault-pw ~/Documents/taxes\n"
     "  printf '%s\\n' \"$PW\" | tarnwick-cli encrypt --password-stdin report.pdf",
     &setup_encrypt}};
const cli::CommandRegistration g_decrypt{{"decrypt",
                                          "",
                                          "Decrypt a container to a file, stdout or in place",
                                          "  tarnwick-cli decrypt report.pdf -o report-plain.pdf\n"
                                          "  tarnwick-cli decrypt notes.txt -o - | less\n"
                                          "  tarnwick-cli decrypt --in-place ~/Documents/taxes",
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
