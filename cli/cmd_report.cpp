#include "cli/command.h"
#include "platform/audit_report.h"
#include "store/db.h"

#include <filesystem>
#include <iostream>

namespace {
namespace fs = std::filesystem;

// Reports go where the desktop puts them unless the caller names a folder.
fs::path output_folder(cli::ArgList& args)
{
    const auto output = args.option("--output");
    if (!args.positional().empty()) {
        throw cli::UsageError("unexpected argument");
    }
    return output ? fs::path(*output) : store::get_app_dir() / "reports";
}

int run_report_audit(cli::ArgList& args)
{
    const auto out = platform::export_signed_audit_report(output_folder(args));
    std::cout << "Report: " << out.report_path.string() << "\n"
              << "Signature: " << out.signature_path.string() << "\n";
    return 0;
}

int run_report_compliance(cli::ArgList& args)
{
    const fs::path folder = output_folder(args);
    const fs::path report = platform::export_printable_compliance_report(folder);
    const fs::path snapshot = platform::write_metadata_snapshot(folder);
    std::cout << "Report: " << report.string() << "\n"
              << "Metadata snapshot: " << snapshot.string() << "\n";
    return 0;
}

const cli::CommandRegistration g_report_audit{
    {"report",
     "audit",
     "report audit [--output DIR]",
     "Write the signed audit report (audit_report.json and audit_report.sig).",
     &run_report_audit}};
const cli::CommandRegistration g_report_compliance{
    {"report",
     "compliance",
     "report compliance [--output DIR]",
     "Write the printable compliance report and the metadata snapshot.",
     &run_report_compliance}};

} // namespace
