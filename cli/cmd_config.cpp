/*
 * Registers "config get", "config set" and "config verify". Get checks the key name and prints the
 * stored value or the key's default, showing a secret key only as set or not set. Set accepts a
 * VALUE argument only for non-secret keys and otherwise reads standard input: a hidden prompt on a
 * terminal, else the whole stream. Either way the value is checked before it is stored. Verify
 * prints the signature check as JSON and returns 1 when it does not match.
 */
#include "cli/command.h"
#include "cli/config_values.h"
#include "cli/password_input.h"
#include "cli/secret_input.h"
#include "core/json_text.h"
#include "store/secure_db.h"

#include <iostream>
#include <memory>
#include <unistd.h>

namespace {

int run_config_get(const std::string& key)
{
    cli::check_config_key(key);
    const auto info = store::find_config_key(key);
    // Falls back to the registered default when the key is known, and to an empty view otherwise.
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

cli::Runner setup_config_get(CLI::App& command)
{
    auto key = std::make_shared<std::string>();
    command.add_option("KEY", *key, "The setting")->required();
    return [key] { return run_config_get(*key); };
}

struct SetArgs
{
    std::string key;
    std::optional<std::string> value;
};

core::SecureBytes value_from_stdin(const std::string& key)
{
    // On a terminal, one hidden line is read; from a pipe or file, the whole stream.
    if (::isatty(STDIN_FILENO) != 0) {
        return cli::read_hidden_line("Value for " + key + ": ");
    }
    core::SecureBytes value = cli::read_secret_stream(STDIN_FILENO);
    // Strips one trailing LF and then one CR before it: "abc\r\n" becomes "abc", while "abc\n\n"
    // keeps one newline and becomes "abc\n".
    if (!value.empty() && value.back() == '\n') {
        value.pop_back();
        if (!value.empty() && value.back() == '\r') {
            value.pop_back();
        }
    }
    return value;
}

int run_config_set(const SetArgs& args)
{
    cli::check_config_key(args.key);
    if (args.value) {
        if (store::is_secret_config_key(args.key)) {
            throw cli::UsageError(args.key +
                                  " holds a secret: give its value on standard input, never as an argument");
        }
        // Argument values are checked and stored as given, with no trimming.
        cli::check_config_value(args.key, *args.value);
        store::set_config(args.key, *args.value);
        return 0;
    }
    // With VALUE left out, any key, secret or not, is read from standard input.
    const core::SecureBytes value = value_from_stdin(args.key);
    cli::check_config_value(args.key, core::as_text(value));
    store::set_config(args.key, core::as_text(value));
    return 0;
}

cli::Runner setup_config_set(CLI::App& command)
{
    auto args = std::make_shared<SetArgs>();
    command.add_option("KEY", args->key, "The setting")->required();
    command.add_option("VALUE", args->value, "Its value; read from stdin when left out");
    return [args] { return run_config_set(*args); };
}

int run_config_verify()
{
    const store::ConfigSignatureResult result = store::verify_config_signature();
    core::Json out = core::Json::object();
    out["available"] = result.available;
    out["valid"] = result.valid;
    out["reason"] = result.reason;
    out["secret_source"] = result.secret_source;
    std::cout << core::dump_json(out) << "\n";
    // Exit status 1 when the signature is not valid, including when no signature is available to
    // check.
    return result.valid ? 0 : 1;
}

cli::Runner setup_config_verify(CLI::App& /*command*/)
{
    return [] { return run_config_verify(); };
}

const cli::CommandRegistration g_config_get{{"config",
                                             "get",
                                             "Print a setting (a secret only as set or not set)",
                                             "  tarnwick-cli config get policy_versions_to_keep",
                                             &setup_config_get}};
const cli::CommandRegistration g_config_set{
    {"config",
     "set",
     "Store a setting; secrets only from stdin",
     "  tarnwick-cli config set session_timeout_minutes 30\n"
     "  printf '%s\\n' \"$KEY\" | tarnwick-cli config set resend_api_key",
     &setup_config_set}};
const cli::CommandRegistration g_config_verify{
    {"config",
     "verify",
     "Check the signature of the critical settings",
     "  tarnwick-cli config verify      (exit status 1 when it does not match)",
     &setup_config_verify}};

} // namespace
