/*
 * Registers the audit and compliance report subcommands through one shared setup that binds
 * -o/--output and hands the folder to the chosen run function. Audit writes a signed report and
 * prints the report and signature paths. Compliance writes a printable report and a metadata
 * snapshot into the same folder and prints both paths.
 */
#include "cli/command.h"
#include "platform/audit_report.h"
#include "store/db.h"

#include <filesystem>
#include <iostream>
#include <memory>

namespace {
namespace fs = std::filesystem;

// Reports go where the desktop puts them unless the caller names a folder.
fs::path output_folder(const std::string& output)
{
    // An empty option selects the reports folder under the app directory. Any other value is used
    // exactly as given, and fs::path does no tilde expansion.
    return output.empty() ? store::get_app_dir() / "reports" : fs::path(output);
}

int run_report_audit(const std::string& output)
{
    const auto out = platform::export_signed_audit_report(output_folder(output));
    std::cout << "Report: " << out.report_path.string() << "\n"
              << "Signature: " << out.signature_path.string() << "\n";
    return 0;
}

int run_report_compliance(const std::string& output)
{
    const fs::path folder = output_folder(output);
    const fs::path report = platform::export_printable_compliance_report(folder);
    // The snapshot is written after the report, so a throwing report export leaves no snapshot.
    const fs::path snapshot = platform::write_metadata_snapshot(folder);
    std::cout << "Report: " << report.string() << "\n"
              << "Metadata snapshot: " << snapshot.string() << "\n";
    return 0;
}

// The function pointer lets one option setup serve both report commands.
cli::Runner setup_report(CLI::App& command, int (*run)(const std::string&))
{
    auto output = std::make_shared<std::string>();
    command.add_option("-o,--output", *output, "Folder to write to (default: the data folder's reports)")
        ->type_name("DIR");
    return [output, run] { return run(*output); };
}

const cli::CommandRegistration g_report_audit{
    {"report",
     "audit",
     "Write the signed audit report",
     "  tarnwick-cli report audit -o ~/reports",
     [](CLI::App& command) { return setup_report(command, &run_report_audit); }}};
const cli::CommandRegistration g_report_compliance{
    {"report",
     "compliance",
     "Write the compliance report and metadata snapshot",
     "  tarnwick-cli report compliance -o ~/reports",
     [](CLI::App& command) { return setup_report(command, &run_report_compliance); }}};

} // namespace
