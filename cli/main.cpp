/*
 * Builds the command-line tree from commands that register themselves and runs the one chosen.
 * Each CommandRegistration adds a Command to registry() before main runs. Program then adds the
 * top-level words in TOP_ORDER, followed by any other registered group, turning a word listed in
 * GROUPS into a subcommand that holds its named leaves and any other word into a one-word command.
 * Each leaf's setup declares its options and returns a Runner, kept in m_runners under that leaf's
 * CLI::App. run parses the arguments, finds the deepest chosen subcommand, calls its Runner and
 * turns any exception into an exit status.
 */
#include "cli/command.h"
#include "cli/exit_status.h"
#include "cli/printable.h"
#include "engine/cipher_policy.h"
#include "platform/app_runtime.h"
#include "store/accounts.h"

#include <exception>
#include <iostream>
#include <map>
#include <set>
#include <string>

namespace cli {

namespace {

// A function-local static is built on first use, so registrations made by static objects in other
// files find it whatever order they run in before main.
std::vector<Command>& registry()
{
    static std::vector<Command> commands;
    return commands;
}

struct Group
{
    std::string_view name;
    std::string_view summary;
};

// Commands with subcommands; their leaves register themselves.
constexpr Group GROUPS[] = {
    {"jobs", "List, resume or cancel unfinished encryptions"},
    {"config", "Read, write and verify settings"},
    {"account", "Create the owner account"},
    {"mail", "Check and test security mail"},
    {"report", "Write signed audit and compliance reports"},
    {"diagnostics", "Write a signed diagnostics bundle"},
    {"totp", "Enrol an authenticator app"},
    {"update", "Check the signed release manifest"},
};

// The order of the command list: the file commands first.
constexpr std::string_view TOP_ORDER[] = {"encrypt",
                                          "decrypt",
                                          "inspect",
                                          "header",
                                          "jobs",
                                          "config",
                                          "account",
                                          "totp",
                                          "mail",
                                          "report",
                                          "diagnostics",
                                          "update",
                                          "version"};

constexpr std::string_view TOP_FOOTER =
    "Passwords are never taken as arguments: a terminal prompt (a new file\n"
    "password is asked twice), -f/--password-file FILE or --password-stdin.\n"
    "\n"
    "Environment:\n"
    "  SECURE_DB_PATH      database file; its folder is the data folder\n"
    "  SECURE_CHUNK_MB     chunk size in MiB when no setting gives one\n"
    "  SECURE_FAIL_DELAY   seconds to wait after a wrong password\n"
    "  SECURE_ARGON2_*, SECURE_SCRYPT_*, SECURE_PBKDF2_ITERATIONS\n"
    "                      key-derivation costs for new files\n"
    "  TARNWICK_ENV        \"production\" turns production mode on\n"
    "  RESEND_API_KEY, MAIL_FROM, API_BASE_URL   security mail\n"
    "\n"
    "Exit status:\n"
    "  0  success                  4  integrity failure (altered, cut short)\n"
    "  1  other failure            5  input/output error (missing, unreadable)\n"
    "  2  usage error              6  refused (policy, costly key derivation)\n"
    "  3  wrong password           130  interrupted by Ctrl-C (job paused)\n"
    "\n"
    "Run 'tarnwick-cli help COMMAND' for a command's options and an example.";

// Walks up to, but not including, the root app: for "resume" under "jobs" the result is "jobs
// resume", and for the root itself it is empty.
std::string full_name(const CLI::App* app)
{
    std::string name;
    for (; app != nullptr && app->get_parent() != nullptr; app = app->get_parent()) {
        name = std::string(app->get_name()) + (name.empty() ? "" : " " + name);
    }
    return name;
}

// The deepest subcommand the command line chose so far.
CLI::App* chosen(CLI::App& app)
{
    CLI::App* current = &app;
    while (true) {
        const auto subs = current->get_subcommands();
        if (subs.empty()) {
            return current;
        }
        current = subs.front();
    }
}

// get_subcommand throws OptionNotFound for an unknown word, which becomes nullptr, so a misspelt
// or extra word fails; an empty word list yields the root app.
CLI::App* find_path(CLI::App& app, const std::vector<std::string>& words)
{
    CLI::App* current = &app;
    for (const std::string& word : words) {
        try {
            current = current->get_subcommand(word);
        } catch (const CLI::OptionNotFound&) {
            return nullptr;
        }
    }
    return current;
}

class Program
{
public:
    Program()
    {
        m_app.name("tarnwick-cli");
        m_app.description("Encrypt files in place; manage the vault's settings, jobs and reports.");
        m_app.footer(std::string(TOP_FOOTER));
        m_app.set_version_flag("-V,--version", "tarnwick-cli " TARNWICK_VERSION);
        m_app.require_subcommand(1);
        m_app.get_formatter()->column_width(24);
        m_app.get_formatter()->label("REQUIRED", "(required)");
        // TOP_ORDER fixes the order in which words are added; a registered group missing from it
        // is added afterwards, and m_added keeps a word from being added twice.
        for (std::string_view name : TOP_ORDER) {
            add_top_level(name);
        }
        for (const Command& command : registry()) {
            add_top_level(command.group);
        }
        add_help_command();
    }

    int run(int argc, char** argv)
    {
        // With no arguments the top-level help goes to standard error and the status is a usage
        // error.
        if (argc <= 1) {
            std::cerr << m_app.help();
            return code(ExitStatus::Usage);
        }
        try {
            m_app.parse(argc, argv);
        } catch (const CLI::CallForHelp& e) {
            return m_app.exit(e);
        } catch (const CLI::CallForAllHelp& e) {
            return m_app.exit(e);
        } catch (const CLI::CallForVersion& e) {
            return m_app.exit(e);
        } catch (const CLI::ParseError& e) {
            // The message points at the deepest command parsed so far, for example "Run
            // 'tarnwick-cli jobs resume --help' for usage."
            const CLI::App* where = chosen(m_app);
            const std::string name = full_name(where);
            std::cerr << "tarnwick-cli: " << printable_lines(e.what()) << "\nRun 'tarnwick-cli "
                      << (name.empty() ? "" : name + " ") << "--help' for usage.\n";
            return code(ExitStatus::Usage);
        }
        // Only leaves and help have runners, so a command without one prints its own help with the
        // usage status.
        CLI::App* command = chosen(m_app);
        const auto runner = m_runners.find(command);
        if (runner == m_runners.end()) {
            std::cerr << command->help();
            return code(ExitStatus::Usage);
        }
        try {
            // help skips engine setup, so it still works when a key-derivation setting is bad.
            if (command != m_help) {
                // Key-derivation settings are read once, here: a bad one stops every command.
                engine::initialize_engine();
                // An account key a killed window left in the secret store.
                (void)store::clear_stale_account_key();
            }
            return runner->second();
        } catch (const UsageError& e) {
            std::cerr << "tarnwick-cli: " << printable_lines(e.what()) << "\nRun 'tarnwick-cli "
                      << full_name(command) << " --help' for usage.\n";
            return code(ExitStatus::Usage);
        } catch (const std::exception& e) {
            // Messages quote names from files and from the file system.
            std::cerr << "tarnwick-cli: " << printable_lines(e.what()) << "\n";
            // Every other failure gets its status from exit_status_for, which goes by the
            // exception's type and message.
            return code(exit_status_for(e));
        }
    }

private:
    // Once per top-level word: a group with its registered leaves, or a one-word command.
    void add_top_level(std::string_view word)
    {
        // insert().second is false for a word already added.
        if (!m_added.insert(std::string(word)).second) {
            return;
        }
        for (const Group& group : GROUPS) {
            if (group.name != word) {
                continue;
            }
            CLI::App* sub = m_app.add_subcommand(std::string(group.name), std::string(group.summary));
            sub->require_subcommand(1);
            sub->footer("Run 'tarnwick-cli help " + std::string(group.name) + " COMMAND' for its options.");
            for (const Command& command : registry()) {
                if (command.group == word && !command.name.empty()) {
                    add_command(*sub, command.name, command);
                }
            }
            return;
        }
        // A word that is neither a group nor a registered one-word command adds nothing.
        for (const Command& command : registry()) {
            if (command.group == word && command.name.empty()) {
                add_command(m_app, command.group, command);
            }
        }
    }

    void add_command(CLI::App& parent, std::string_view name, const Command& command)
    {
        CLI::App* sub = parent.add_subcommand(std::string(name), std::string(command.summary));
        sub->footer("Example:\n" + std::string(command.example));
        // setup runs while the tree is built, before any parsing, so it may only declare options;
        // the Runner it returns is called later by run.
        m_runners[sub] = command.setup(*sub);
    }

    void add_help_command()
    {
        m_help = m_app.add_subcommand("help", "Show the help of a command");
        m_help->footer("Example:\n  tarnwick-cli help jobs resume");
        m_help->add_option("COMMAND", m_help_words, "The command, in one or two words");
        // The lambda captures this, so it sees the m_help_words that parse filled in by the time
        // it runs.
        m_runners[m_help] = [this] {
            CLI::App* target = find_path(m_app, m_help_words);
            // An unknown word or one word too many both end here as a usage error.
            if (target == nullptr) {
                throw UsageError("no command '" + CLI::detail::join(m_help_words, " ") + "'");
            }
            // The parents' names make the usage line a whole command line.
            const std::string name = full_name(target);
            std::cout << target->get_formatter()->make_help(
                target, name.empty() ? "tarnwick-cli" : "tarnwick-cli " + name, CLI::AppFormatMode::Normal);
            return code(ExitStatus::Ok);
        };
    }

    CLI::App m_app;
    CLI::App* m_help = nullptr;
    std::vector<std::string> m_help_words;
    // Keyed by the pointers add_subcommand returned; run looks up the deepest chosen subcommand
    // here.
    std::map<const CLI::App*, Runner> m_runners;
    std::set<std::string> m_added;
};

} // namespace

// Runs during static initialisation; the Command is copied into the registry.
CommandRegistration::CommandRegistration(const Command& command)
{
    registry().push_back(command);
}

} // namespace cli

int main(int argc, char** argv)
{
    // Crash reporting is installed before the Program builds anything.
    platform::install_crash_reporting();
    cli::Program program;
    return program.run(argc, argv);
}
