#include "cli/command.h"
#include "cli/engine_session.h"
#include "cli/password_input.h"
#include "engine/decryption.h"
#include "engine/operator_prompts.h"
#include "store/catalogue.h"

#include <iostream>
#include <memory>

namespace {

int run_jobs_list(cli::ArgList& args)
{
    if (!args.positional().empty()) {
        throw cli::UsageError("jobs list takes no arguments");
    }
    for (const store::Job& job : store::list_incomplete_jobs()) {
        const std::int64_t percent = job.total_bytes > 0 ? job.processed_bytes * 100 / job.total_bytes : 0;
        std::cout << job.id << "  " << job.status << "  " << percent << "%  " << job.processed_bytes << "/"
                  << job.total_bytes << "  " << job.username << "  " << job.source_path << "\n";
    }
    return 0;
}

/// Answers every password prompt with the one password the command was given,
/// and reports on the console otherwise.
class GivenPasswordPrompts final : public engine::OperatorPrompts
{
public:
    explicit GivenPasswordPrompts(core::SecureBytes password)
        : m_password(std::move(password))
    {}

    void show_info(std::string_view title, std::string_view text) override
    {
        engine::console_operator_prompts()->show_info(title, text);
    }
    void show_error(std::string_view title, std::string_view text) override
    {
        ++errors;
        engine::console_operator_prompts()->show_error(title, text);
    }
    core::SecureBytes prompt_secret(std::string_view /*title*/, std::string_view /*prompt*/) override
    {
        return m_password;
    }

    int errors = 0;

private:
    core::SecureBytes m_password;
};

/// The console, counting the errors it shows.
class CountingConsolePrompts final : public engine::OperatorPrompts
{
public:
    void show_info(std::string_view title, std::string_view text) override
    {
        engine::console_operator_prompts()->show_info(title, text);
    }
    void show_error(std::string_view title, std::string_view text) override
    {
        ++errors;
        engine::console_operator_prompts()->show_error(title, text);
    }
    core::SecureBytes prompt_secret(std::string_view title, std::string_view prompt) override
    {
        return engine::console_operator_prompts()->prompt_secret(title, prompt);
    }

    int errors = 0;
};

int run_jobs_resume(cli::ArgList& args)
{
    cli::EngineSession owner;
    cli::open_engine_session(owner, args, /*required=*/true);
    const bool given = args.flag("--password-stdin");
    const std::optional<std::string> file = args.option("--password-file");
    if (!args.positional().empty()) {
        throw cli::UsageError("jobs resume takes no positional arguments");
    }
    int errors = 0;
    std::size_t resumed = 0;
    cli::show_progress_for("resume");
    if (given || file) {
        cli::ArgList password_args(file ? std::vector<std::string>{"--password-file", *file}
                                        : std::vector<std::string>{"--password-stdin"});
        auto prompts = std::make_shared<GivenPasswordPrompts>(
            cli::read_password(password_args, "--password-file", "--password-stdin", ""));
        engine::set_operator_prompts(prompts);
        resumed = engine::resume_incomplete_jobs(owner.session);
        errors = prompts->errors;
    } else {
        auto prompts = std::make_shared<CountingConsolePrompts>();
        engine::set_operator_prompts(prompts);
        resumed = engine::resume_incomplete_jobs(owner.session);
        errors = prompts->errors;
    }
    engine::set_operator_prompts(nullptr);
    std::cout << "resumed " << resumed << " job" << (resumed == 1 ? "" : "s") << "\n";
    return errors == 0 ? 0 : 1;
}

const cli::CommandRegistration g_jobs_list{
    {"jobs",
     "list",
     "jobs list",
     "List unfinished encryptions: number, state, progress, owner, file.",
     &run_jobs_list}};
const cli::CommandRegistration g_jobs_resume{
    {"jobs",
     "resume",
     "jobs resume [--login-password-file FILE] [--password-file FILE | --password-stdin]",
     "Finish interrupted encryptions after the login password; one file password for all, or asked per job.",
     &run_jobs_resume}};

} // namespace
