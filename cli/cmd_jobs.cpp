#include "cli/command.h"
#include "cli/engine_session.h"
#include "cli/exit_status.h"
#include "cli/password_input.h"
#include "cli/printable.h"
#include "engine/decryption.h"
#include "engine/jobs.h"
#include "engine/operator_prompts.h"
#include "engine/overwrite.h"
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
        const std::int64_t percent = job.total_bytes > 0 ? job.processed_bytes * 100 / job.total_bytes : 0;
        std::cout << job.id << "  " << job.status << "  " << percent << "%  " << job.processed_bytes << "/"
                  << job.total_bytes << "  " << cli::printable(job.username) << "  "
                  << cli::printable(job.source_path) << "\n";
    }
    // Found at this start: what killed runs left and no job could finish.
    for (const fs::path& orphan : engine::swept_working_files()) {
        std::cout << "orphan removed  " << cli::printable(orphan.string()) << "\n";
    }
    return 0;
}

cli::Runner setup_jobs_list(CLI::App& /*command*/)
{
    return [] { return run_jobs_list(); };
}

/// Answers every password prompt with the password the command was given (or
/// asks the console), and remembers the worst error it was shown.
class ResumePrompts final : public engine::OperatorPrompts
{
public:
    explicit ResumePrompts(std::optional<core::SecureBytes> password)
        : m_password(std::move(password))
    {}

    void show_info(std::string_view title, std::string_view text) override
    {
        engine::console_operator_prompts()->show_info(title, text);
    }
    void show_error(std::string_view title, std::string_view text) override
    {
        const cli::ExitStatus status = cli::exit_status_for_message(text);
        if (!failure || *failure == cli::ExitStatus::Failure) {
            failure = status;
        }
        engine::console_operator_prompts()->show_error(title, text);
    }
    core::SecureBytes prompt_secret(std::string_view title, std::string_view prompt) override
    {
        if (m_password) {
            return *m_password;
        }
        return engine::console_operator_prompts()->prompt_secret(title, prompt);
    }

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
    cli::open_engine_session(owner, args.login, args.ask_login);
    std::optional<core::SecureBytes> password;
    if (!args.password.file.empty() || args.password.from_stdin) {
        password = cli::read_password(args.password, "", cli::Confirm::No);
    }
    auto prompts = std::make_shared<ResumePrompts>(std::move(password));
    engine::set_operator_prompts(prompts);
    cli::show_progress_for("resume", args.quiet);
    engine::ResumeOptions options;
    options.account_key_usable = owner.signed_in;
    const std::size_t resumed = engine::resume_incomplete_jobs(owner.session, options);
    engine::set_operator_prompts(nullptr);
    std::cout << "resumed " << resumed << " job" << (resumed == 1 ? "" : "s") << "\n";
    return cli::code(prompts->failure.value_or(cli::ExitStatus::Ok));
}

cli::Runner setup_jobs_resume(CLI::App& command)
{
    auto args = std::make_shared<ResumeArgs>();
    cli::add_password_options(command, args->password, "file password");
    CLI::Option* file = command.add_option(
        "--login-password-file", args->login, "Sign in with the login password in FILE (for bound jobs)");
    file->type_name("FILE");
    command.add_flag("--login", args->ask_login, "Ask for the login password (for bound jobs)")
        ->excludes(file);
    command.add_flag("-q,--quiet", args->quiet, "Draw no progress line");
    return [args] { return run_jobs_resume(*args); };
}

struct CancelArgs
{
    std::int64_t id = 0;
    cli::PasswordSource password;
    bool quiet = false;
};

int run_jobs_cancel(const CancelArgs& args)
{
    const std::optional<store::Job> job = store::get_job(args.id);
    if (!job || job->status == store::JOB_COMPLETED) {
        throw core::Error("no unfinished job " + std::to_string(args.id) + " (see 'tarnwick-cli jobs list')");
    }
    // A copy job never touched its file; an in-place one is walked back,
    // which takes the file password.
    core::SecureBytes password;
    cli::EngineSession owner;
    cli::open_engine_session(owner, "");
    if (engine::is_overwrite_job(*job)) {
        password = cli::read_password(args.password, "File password: ", cli::Confirm::No);
        cli::show_progress_for("cancel", args.quiet);
    }
    const engine::CancelOutcome outcome = engine::cancel_job(args.id, core::as_text(password), owner.session);
    if (outcome == engine::CancelOutcome::Requested) {
        std::cout << "job " << args.id << " is running elsewhere; it was told to cancel and puts "
                  << cli::printable(job->source_path) << " back itself\n";
        return 0;
    }
    std::cout << "cancelled job " << args.id << "; " << cli::printable(job->source_path)
              << (engine::is_overwrite_job(*job) ? " is back as it was before the job\n"
                                                 : " was left as it was\n");
    return 0;
}

cli::Runner setup_jobs_cancel(CLI::App& command)
{
    auto args = std::make_shared<CancelArgs>();
    command.add_option("ID", args->id, "The job number that 'jobs list' shows")
        ->required()
        ->check(CLI::PositiveNumber);
    cli::add_password_options(command, args->password, "file password (jobs that work in place)");
    command.add_flag("-q,--quiet", args->quiet, "Draw no progress line");
    return [args] { return run_jobs_cancel(*args); };
}

const cli::CommandRegistration g_jobs_list{{"jobs",
                                            "list",
                                            "List unfinished jobs: number, state, progress, file",
                                            "  tarnwick-cli jobs list",
                                            &setup_jobs_list}};
const cli::CommandRegistration g_jobs_resume{
    {"jobs",
     "resume",
     "Finish interrupted encryptions and in-place decryptions",
     "  tarnwick-cli jobs resume -f ~/.vault-pw\n"
     "  tarnwick-cli jobs resume --login       (also jobs bound to the account)",
     &setup_jobs_resume}};
const cli::CommandRegistration g_jobs_cancel{{"jobs",
                                              "cancel",
                                              "Stop a job and discard its work; the file stays plain",
                                              "  tarnwick-cli jobs cancel 7",
                                              &setup_jobs_cancel}};

} // namespace
