#pragma once

#include "cli/exit_status.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <string_view>
#include <vector>

namespace cli {

/// What a command does once its arguments are parsed; returns the exit status.
using Runner = std::function<int()>;

/// One subcommand: `tarnwick-cli GROUP [NAME] ...`. Files under cli/ define their
/// commands with a static CommandRegistration, so adding one touches no shared list.
struct Command
{
    std::string_view group;
    std::string_view name; // empty for a one-word command
    /// One line of the command list; short enough for 80 columns.
    std::string_view summary;
    /// Shown under the command's help: one or more "  tarnwick-cli ..." lines.
    std::string_view example;
    /// Declares the options on `command` and returns what runs them. Nothing
    /// here may prompt or touch the store: help is printed after it.
    Runner (*setup)(CLI::App& command);
};

struct CommandRegistration
{
    explicit CommandRegistration(const Command& command);
};

} // namespace cli
