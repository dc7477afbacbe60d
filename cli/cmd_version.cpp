/*
 * Registers the version command, which prints the program name with TARNWICK_VERSION and exits 0.
 */
#include "cli/command.h"

#include <iostream>

namespace {

cli::Runner setup_version(CLI::App& /*command*/)
{
    return [] {
        std::cout << "tarnwick-cli " << TARNWICK_VERSION << "\n";
        return 0;
    };
}

const cli::CommandRegistration g_version{
    {"version", "", "Print the program version", "  tarnwick-cli version", &setup_version}};

} // namespace
