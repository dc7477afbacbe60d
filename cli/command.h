#pragma once

#include "core/errors.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

/// Bad command-line use; reported with the command's usage and exit status 2.
class UsageError : public core::Error
{
public:
    using core::Error::Error;
};

/// The arguments after the command words. Options are taken out by name; what
/// remains must be positional, so an unknown option is an error, never a path.
class ArgList
{
public:
    explicit ArgList(std::vector<std::string> args)
        : m_args(std::move(args))
    {}

    /// Takes "--name" out; true when it was there.
    bool flag(std::string_view name);
    /// Takes "--name VALUE" or "--name=VALUE" out; throws UsageError when VALUE is missing.
    std::optional<std::string> option(std::string_view name);
    /// Every remaining argument; throws UsageError for a leftover "--option".
    /// A lone "--" ends option parsing.
    std::vector<std::string> positional();

private:
    std::vector<std::string> m_args;
};

/// One subcommand: `tarnwick-cli GROUP [NAME] ...`. Files under cli/ define their
/// commands with a static CommandRegistration, so adding one touches no shared list.
struct Command
{
    std::string_view group;
    std::string_view name; // empty for a one-word command
    std::string_view usage;
    std::string_view summary;
    int (*run)(ArgList& args);
};

struct CommandRegistration
{
    explicit CommandRegistration(const Command& command);
};

const std::vector<Command>& registered_commands();

} // namespace cli
