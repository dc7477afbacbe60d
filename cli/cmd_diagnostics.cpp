#include "cli/command.h"
#include "platform/diagnostics_bundle.h"
#include "store/db.h"

#include <filesystem>
#include <iostream>
#include <memory>

namespace {
namespace fs = std::filesystem;

int run_diagnostics_export(const std::string& path)
{
    // The same contents as the desktop's bundle: the log and the database.
    const auto out = platform::export_signed_diagnostics_bundle(fs::path(path), {store::get_db_path()});
    std::cout << "Bundle: " << out.bundle_path.string() << "\n"
              << "Signature: " << out.signature_path.string() << "\n";
    return 0;
}

cli::Runner setup_diagnostics_export(CLI::App& command)
{
    auto path = std::make_shared<std::string>();
    command.add_option("PATH", *path, "The bundle to write (and PATH.sig)")->required();
    return [path] { return run_diagnostics_export(*path); };
}

const cli::CommandRegistration g_diagnostics_export{
    {"diagnostics",
     "export",
     "Write a signed bundle of the log and the database",
     "  tarnwick-cli diagnostics export ~/tarnwick-diagnostics.zip",
     &setup_diagnostics_export}};

} // namespace
