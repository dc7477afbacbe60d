#include "cli/command.h"

#include <iostream>

namespace {

int run_version(cli::ArgList& args)
{
    args.positional();
    std::cout << "tarnwick-cli " << TARNWICK_VERSION << "\n";
    return 0;
}

const cli::CommandRegistration g_version{
    {"version", "", "version", "Print the program version.", &run_version}};

} // namespace
