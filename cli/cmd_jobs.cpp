/*
 * Registers the jobs list, resume and cancel subcommands. Each setup function binds its options
 * into shared state that the returned runner lambda captures, so parsing fills the values before
 * the runner reads them. Listing prints every unfinished job from the store, then the working
 * files the engine swept at start. Resuming opens an engine session, installs a prompt object that
 * answers password prompts and records errors, runs the engine's resume pass, then uninstalls the
 * prompts. Cancelling marks the job cancelled, removes its working file only when it passes
 * several checks, and deletes the record.
 */
#include "cli/command.h"
#include "cli/engine_session.h"
#include "cli/exit_status.h"
#include "cli/password_input.h"
#include "cli/printable.h"
#include "engine/decryption.h"
#include "engine/jobs.h"
#include "engine/operator_prompts.h"
#include "engine/working_files.h"
#include "store/catalogue.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

namespace {
namespace fs = std::filesystem;

int run_jobs_list()
{
    for (const store::Job& job : store::list_incomplete_jobs()) {
        // Integer division truncates, so 512 of 2048 bytes gives 25 and 2047 of 2048 gives 99. A
        // total of zero prints 0 instead of dividing by zero.
        const std::int64_t percent = job.total_bytes > 0 ? job.processed_bytes * 100 / job.total_bytes : 0;
        // The username and source path are stored strings, so they go through printable before
        // they reach the terminal.
        std::cout << job.id << "  " << job.status << "  " << percent << "%  " << job.processed_bytes << "/"
                  << job.total_bytes << "  " << cli::printable(job.username) << "  "
                  << cli::printable(job.source_path) << "\n";
    }
    // Found at this start: what killed runs left and no job could finish.
    for (const fs::path& orphan : engine::swept_working_files()) {
        std::cout << "orphan removed  " << cli::printable(orphan.string()) << "\n";
    }
    // The listing always succeeds, even when there are no jobs and no orphans.
    return 0;
}

cli::Runner setup_jobs_list(CLI::App& /*command*/)
{
    // Listing takes no options, so the command is left untouched.
    return [] { return run_jobs_list(); };
}

/// Answers every password prompt with the password the command was given (or
/// asks the console), and remembers the worst error it was shown.
class ResumePrompts final : public engine::OperatorPrompts
{
public:
    // With no password, every prompt_secret call falls through to the console.
    explicit ResumePrompts(std::optional<core::SecureBytes> password)
        : m_password(std::move(password))
    {}

    void show_info(std::string_view title, std::string_view text) override
    {
        engine::console_operator_prompts()->show_info(title, text);
    }
    void show_error(std::string_view title, std::string_view text) override
    {
        // The worst status is kept by letting only an unset or generic Failure be replaced.
        // Failure then InputOutput ends as InputOutput, while InputOutput then Failure stays
        // InputOutput.
        const cli::ExitStatus status = cli::exit_status_for_message(text);
        if (!failure || *failure == cli::ExitStatus::Failure) {
            failure = status;
        }
        engine::console_operator_prompts()->show_error(title, text);
    }
    core::SecureBytes prompt_secret(std::string_view title, std::string_view prompt) override
    {
        if (m_password) {
            // The same password answers every prompt, for every job in the pass.
            return *m_password;
        }
        return engine::console_operator_prompts()->prompt_secret(title, prompt);
    }

    // This is public so run_jobs_resume can read it once the resume pass is over.
    std::optional<cli::ExitStatus> failure;

private:
    std::optional<core::SecureBytes> m_password;
};

struct ResumeArgs
{
    std::string login;
    bool ask_login = false;
    cli::PasswordSource password;
    bool quiet = false;
};

int run_jobs_resume(const ResumeArgs& args)
{
    cli::EngineSession owner;
    // The session records whether sign-in happened, and that later decides whether the account key
    // may be used.
    cli::open_engine_session(owner, args.login, args.ask_login);
    std::optional<core::SecureBytes> password;
    // A password is read once, and only when a file or stdin is named. Otherwise each job's prompt
    // asks on the console.
    if (!args.password.file.empty() || args.password.from_stdin) {
        password = cli::read_password(args.password, "", cli::Confirm::No);
    }
    auto prompts = std::make_shared<ResumePrompts>(std::move(password));
    // The prompts must be installed before the resume pass so engine prompts reach this object.
    // They are uninstalled right after the pass.
    engine::set_operator_prompts(prompts);
    cli::show_progress_for("resume", args.quiet);
    engine::ResumeOptions options;
    // Jobs bound to the account need the account key, which is usable only when signed in.
    options.account_key_usable = owner.signed_in;
    const std::size_t resumed = engine::resume_incomplete_jobs(owner.session, options);
    engine::set_operator_prompts(nullptr);
    std::cout << "resumed " << resumed << " job" << (resumed == 1 ? "" : "s") << "\n";
    // The exit code comes from the worst error shown, not from the count. A pass that resumes
    // nothing and shows no error returns Ok.
    return cli::code(prompts->failure.value_or(cli::ExitStatus::Ok));
}

cli::Runner setup_jobs_resume(CLI::App& command)
{
    auto args = std::make_shared<ResumeArgs>();
    cli::add_password_options(command, args->password, "file password");
    CLI::Option* file = command.add_option(
        "--login-password-file", args->login, "Sign in with the login password in FILE (for bound jobs)");
    file->type_name("FILE");
    // Giving both --login and --login-password-file is rejected at parse time.
    command.add_flag("--login", args->ask_login, "Ask for the login password (for bound jobs)")
        ->excludes(file);
    command.add_flag("-q,--quiet", args->quiet, "Draw no progress line");
    // The shared pointer keeps the arguments alive after setup returns, and parsing writes into
    // the same object the runner reads.
    return [args] { return run_jobs_resume(*args); };
}

// Only the engine's own working file is removed: the path comes from the
// database, which is not trusted to name anything else, and the file must be
// the one the job made.
void remove_working_file(const store::Job& job)
{
    const fs::path expected = engine::partial_path_for(job.source_path);
    // Any other recorded path is left alone silently, without reporting an error.
    if (fs::path(job.temp_path) != expected) {
        return;
    }
    engine::EncryptJobState state;
    try {
        state = engine::load_encrypt_job(job);
    } catch (const std::exception&) {
        return; // a record that cannot be read names no file that could be checked
    }
    // Even at the expected path, the file is removed only when the loaded job state says the
    // engine made it.
    if (!engine::is_own_temp(state)) {
        return;
    }
    std::error_code ec;
    // remove returns false with no error when the file is already gone, so only a real failure
    // throws.
    if (!fs::remove(expected, ec) && ec) {
        throw cli::StatusError(cli::ExitStatus::InputOutput,
                               "cannot remove " + cli::printable(expected.string()) + ": " + ec.message());
    }
}

int run_jobs_cancel(std::int64_t id)
{
    const std::optional<store::Job> job = store::get_job(id);
    // A job that is missing or completed is refused. A cancelled job left behind by an earlier
    // failed cancel can be cancelled again.
    if (!job || job->status == store::JOB_COMPLETED) {
        throw core::Error("no unfinished job " + std::to_string(id) + " (see 'tarnwick-cli jobs list')");
    }
    // A run still going elsewhere stops at its next chunk; the source was
    // never touched, so only the working file and the record go.
    store::set_job_status(id, store::JOB_CANCELLED);
    remove_working_file(*job);
    // The record is deleted only after removal succeeds. If removal throws, the record stays with
    // cancelled status.
    store::delete_job(id);
    std::cout << "cancelled job " << id << "; " << cli::printable(job->source_path)
              << " was left as it was\n";
    return 0;
}

cli::Runner setup_jobs_cancel(CLI::App& command)
{
    // PositiveNumber rejects the initial 0 and any negative value.
    auto id = std::make_shared<std::int64_t>(0);
    command.add_option("ID", *id, "The job number that 'jobs list' shows")
        ->required()
        ->check(CLI::PositiveNumber);
    return [id] { return run_jobs_cancel(*id); };
}

// Each registration adds its command to the shared registry during static initialisation.
const cli::CommandRegistration g_jobs_list{{"jobs",
                                            "list",
                                            "List unfinished jobs: number, state, progress, file",
                                            "  tarnwick-cli jobs list",
                                            &setup_jobs_list}};
const cli::CommandRegistration g_jobs_resume{
    {"jobs",
     "resume",
     "Finish interrupted encryptions",
     "  tarnwick-cli jobs resume -f ~/.vault-pw\n"
     "  tarnwick-cli jobs resume --login       (also jobs bound to the account)",
     &setup_jobs_resume}};
const cli::CommandRegistration g_jobs_cancel{{"jobs",
                                              "cancel",
                                              "Stop a job and discard its work; the file stays plain",
                                              "  tarnwick-cli jobs cancel 7",
                                              &setup_jobs_cancel}};

} // namespace
