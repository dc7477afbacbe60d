#include "cli/command.h"
#include "cli/password_input.h"
#include "core/json_text.h"
#include "store/secure_db.h"

#include <iostream>
#include <unistd.h>

namespace {

std::string single_key(std::vector<std::string> words, std::size_t expected_max)
{
    if (words.empty() || words.size() > expected_max) {
        throw cli::UsageError(words.empty() ? "a setting key is required" : "too many arguments");
    }
    if (words.front().empty()) {
        throw cli::UsageError("a setting key is required");
    }
    return words.front();
}

int run_config_get(cli::ArgList& args)
{
    const std::string key = single_key(args.positional(), 1);
    const auto info = store::find_config_key(key);
    const std::string value = store::get_config(key, info ? info->default_value : std::string_view{});
    if (store::is_secret_config_key(key)) {
        // A secret is confirmed present, never printed where a terminal,
        // a scroll-back buffer or a log could keep it.
        std::cout << (value.empty() ? "(not set)" : "(set)") << "\n";
        return 0;
    }
    std::cout << value << "\n";
    return 0;
}

int run_config_set(cli::ArgList& args)
{
    const std::vector<std::string> words = args.positional();
    const std::string key = single_key(words, 2);
    if (words.size() == 2) {
        if (store::is_secret_config_key(key)) {
            throw cli::UsageError(key +
                                  " holds a secret: give its value on standard input, never as an argument");
        }
        store::set_config(key, words[1]);
        return 0;
    }
    if (::isatty(STDIN_FILENO) != 0) {
        const core::SecureBytes typed = cli::read_hidden_line("Value for " + key + ": ");
        store::set_config(key, core::as_text(typed));
        return 0;
    }
    core::SecureBytes value = cli::read_all_stdin();
    if (!value.empty() && value.back() == '\n') {
        value.pop_back();
        if (!value.empty() && value.back() == '\r') {
            value.pop_back();
        }
    }
    store::set_config(key, core::as_text(value));
    return 0;
}

int run_config_verify(cli::ArgList& args)
{
    if (!args.positional().empty()) {
        throw cli::UsageError("config verify takes no arguments");
    }
    const store::ConfigSignatureResult result = store::verify_config_signature();
    core::Json out = core::Json::object();
    out["available"] = result.available;
    out["valid"] = result.valid;
    out["reason"] = result.reason;
    out["secret_source"] = result.secret_source;
    std::cout << core::dump_json(out) << "\n";
    return result.valid ? 0 : 1;
}

const cli::CommandRegistration g_config_get{{"config",
                                             "get",
                                             "config get KEY",
                                             "Print a setting (secret settings only as set or not set).",
                                             &run_config_get}};
const cli::CommandRegistration g_config_set{
    {"config",
     "set",
     "config set KEY [VALUE]",
     "Store a setting; without VALUE it is read from standard input (required for secret settings).",
     &run_config_set}};
const cli::CommandRegistration g_config_verify{
    {"config",
     "verify",
     "config verify",
     "Check the signature of the critical settings; exit status 1 when it does not match.",
     &run_config_verify}};

} // namespace
