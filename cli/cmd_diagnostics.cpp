#include "cli/command.h"
#include "platform/diagnostics_bundle.h"
#include "store/db.h"

#include <filesystem>
#include <iostream>

namespace {
namespace fs = std::filesystem;

int run_diagnostics_export(cli::ArgList& args)
{
    const auto positional = args.positional();
    if (positional.size() != 1) {
        throw cli::UsageError("expected the output path");
    }
    // The same contents as the desktop's bundle: the log and the database.
    const auto out =
        platform::export_signed_diagnostics_bundle(fs::path(positional[0]), {store::get_db_path()});
    std::cout << "Bundle: " << out.bundle_path.string() << "\n"
              << "Signature: " << out.signature_path.string() << "\n";
    return 0;
}

const cli::CommandRegistration g_diagnostics_export{
    {"diagnostics",
     "export",
     "diagnostics export PATH",
     "Write a signed diagnostics bundle (the log and the database) and PATH.sig.",
     &run_diagnostics_export}};

} // namespace
