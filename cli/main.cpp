#include "cli/command.h"
#include "engine/cipher_policy.h"
#include "platform/app_runtime.h"

#include <cstdio>
#include <exception>
#include <iostream>

namespace {

void print_usage(std::ostream& out)
{
    out << "usage: tarnwick-cli COMMAND [ARGS...]\n\ncommands:\n";
    for (const auto& command : cli::registered_commands()) {
        out << "  " << command.usage << "\n      " << command.summary << "\n";
    }
}

const cli::Command* find_command(const std::vector<std::string>& words, std::size_t& consumed)
{
    for (const auto& command : cli::registered_commands()) {
        if (!command.name.empty() && words.size() >= 2 && words[0] == command.group &&
            words[1] == command.name) {
            consumed = 2;
            return &command;
        }
    }
    for (const auto& command : cli::registered_commands()) {
        if (command.name.empty() && !words.empty() && words[0] == command.group) {
            consumed = 1;
            return &command;
        }
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    platform::install_crash_reporting();
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
        print_usage(words.empty() ? std::cerr : std::cout);
        return words.empty() ? 2 : 0;
    }
    try {
        // Key-derivation settings are read once, here: a bad one stops every command.
        engine::initialize_engine();
    } catch (const std::exception& e) {
        std::cerr << "tarnwick-cli: " << e.what() << "\n";
        return 2;
    }
    std::size_t consumed = 0;
    const cli::Command* command = find_command(words, consumed);
    if (command == nullptr) {
        std::cerr << "tarnwick-cli: unknown command '" << words[0] << "'\n";
        print_usage(std::cerr);
        return 2;
    }
    cli::ArgList args(
        std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(consumed), words.end()));
    try {
        return command->run(args);
    } catch (const cli::UsageError& e) {
        std::cerr << "tarnwick-cli: " << e.what() << "\nusage: tarnwick-cli " << command->usage << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "tarnwick-cli: " << e.what() << "\n";
        return 1;
    }
}
