/*
 * Registers "diagnostics export". It opens the owner's session, asking for the login when it is
 * needed. It then writes the signed bundle to PATH, with its signature beside it, and prints both
 * paths.
 */
#include "cli/command.h"
#include "cli/engine_session.h"
#include "platform/diagnostics_export.h"

#include <filesystem>
#include <iostream>
#include <memory>

namespace {
namespace fs = std::filesystem;

struct DiagnosticsOptions
{
    std::string path;
    std::string login_file;
};

int run_diagnostics_export(const DiagnosticsOptions& options)
{
    // The bundle describes the whole store, so only the owner may take it out, even though the
    // copy inside holds no password material.
    cli::EngineSession owner;
    // The ask flag lets the session prompt for the login password when no login file is given.
    cli::open_engine_session(owner, options.login_file, /*ask=*/true);
    // Runs only after the session call returned, with the path taken as given on the command line.
    const auto out = platform::export_diagnostics_with_snapshot(fs::path(options.path));
    std::cout << "Bundle: " << out.bundle_path.string() << "\n"
              << "Signature: " << out.signature_path.string() << "\n";
    return 0;
}

cli::Runner setup_diagnostics_export(CLI::App& command)
{
    auto options = std::make_shared<DiagnosticsOptions>();
    // PATH names the bundle; the signature file is written as PATH.sig.
    command.add_option("PATH", options->path, "The bundle to write (and PATH.sig)")->required();
    cli::add_login_option(command, options->login_file);
    return [options] { return run_diagnostics_export(*options); };
}

const cli::CommandRegistration g_diagnostics_export{
    {"diagnostics",
     "export",
     "Write a signed bundle of the log and a scrubbed copy of the database",
     "  tarnwick-cli diagnostics export ~/tarnwick-diagnostics.zip",
     &setup_diagnostics_export}};

} // namespace
