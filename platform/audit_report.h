#pragma once

// Exports of the audit log: a signed machine-readable report and a printable
// compliance report, both written into a folder the caller chooses (the
// desktop uses "reports" in the data folder).

#include "core/crypto.h"
#include "core/secure_memory.h"
#include "store/sqlite.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

/// File names inside the output folder.
inline constexpr std::string_view AUDIT_REPORT_FILE = "audit_report.json";
inline constexpr std::string_view AUDIT_SIGNATURE_FILE = "audit_report.sig";
inline constexpr std::string_view COMPLIANCE_REPORT_FILE = "compliance_report.html";
inline constexpr std::string_view METADATA_SNAPSHOT_FILE = "metadata_snapshot.json";

/// How many of the newest audit entries each report holds.
inline constexpr int AUDIT_REPORT_LIMIT = 1000;
inline constexpr int COMPLIANCE_REPORT_LIMIT = 250;

struct SignedAuditReport
{
    std::filesystem::path report_path;
    std::filesystem::path signature_path;
};

/// Writes "audit_report.json" (the newest 1000 entries, newest first, as
/// {"items": [...]}, indented by two blanks, ASCII only, no final line end)
/// and "audit_report.sig" (lower-case hex HMAC-SHA256 of the report's bytes,
/// keyed by the UTF-8 text of the audit signing key, no line end), replacing
/// both. Creates the folder. Throws on database and file-system errors; a
/// failure between the two writes leaves a report without a matching signature.
SignedAuditReport export_signed_audit_report(const std::filesystem::path& output_dir);

/// Writes "compliance_report.html" with the newest 250 entries, newest first,
/// every cell HTML-escaped; replaces an existing file. Creates the folder.
/// Returns the file's path. Throws on database and file-system errors.
std::filesystem::path export_printable_compliance_report(const std::filesystem::path& output_dir);

/// Writes the store's metadata snapshot as "metadata_snapshot.json" (indented
/// by two blanks, ASCII only), the record that accompanies a compliance report;
/// replaces an existing file and returns its path. Throws on failure.
std::filesystem::path write_metadata_snapshot(const std::filesystem::path& output_dir);

/// The report text for audit rows as store::list_audit_logs returns them.
std::string build_audit_report_json(const store::Rows& entries);
/// The HTML document for audit rows as store::list_audit_logs returns them.
std::string build_compliance_report_html(const store::Rows& entries);
/// &, <, >, " and ' as entities; everything else unchanged.
std::string html_escape(std::string_view text);

/// Lower-case hex HMAC-SHA256 of `data` under `key`.
std::string hmac_hex(core::ByteView key, std::string_view data);

/// The HMAC key of reports and bundles: the UTF-8 bytes of the audit signing
/// key's hex text (not the 32 bytes it spells), created on first use.
core::SecureBytes audit_hmac_key();

namespace detail {

/// Writes the whole file under a temporary name of its own and renames it over
/// `path`. Throws core::Error when the folder is not writable.
void write_file_replacing(const std::filesystem::path& path, std::string_view content);

/// Creates an empty file beside `path` under a name no other writer uses
/// ("<name>.tmp-XXXXXX", mode 600) and returns its path. Throws core::Error.
std::filesystem::path make_unique_temporary_beside(const std::filesystem::path& path);

} // namespace detail

} // namespace platform
