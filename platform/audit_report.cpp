/*
 * Turns audit rows from store::list_audit_logs into files on disk: either a JSON document in one
 * fixed style or an HTML table whose cells are all escaped. Every file goes through
 * detail::write_file_replacing, which writes the content to a uniquely named temporary file in the
 * same folder and then renames it over the target. The signed export computes an HMAC-SHA256 over
 * the exact JSON bytes in memory, using a key taken from the store's audit signing key, and only
 * then writes the report and, after it, the signature. The metadata snapshot uses the same JSON
 * style as the signed report.
 */
#include "platform/audit_report.h"

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "store/db.h"
#include "store/security_records.h"
#include "store/settings.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace fs = std::filesystem;

namespace {

// Two blanks per level, "," ending every line but the last of a level, ": "
// after names, ASCII only; the signature covers exactly these bytes.
constexpr core::JsonStyle REPORT_STYLE{",", ": ", false, 2, true};

// The table header has seven columns in the same order as the cells built for each row in
// build_compliance_report_html, so a change to one must be matched in the other; HTML_TAIL closes
// the table, body and document this opens.
constexpr std::string_view HTML_HEAD =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tarnwick Compliance Report</title>\n"
    "<style>"
    "body { font-family: 'Segoe UI', sans-serif; background: #faf7f0; color: #221; } "
    "table { width: 100%; border-collapse: collapse; } "
    "th, td { border: 1px solid #d8cfbe; padding: 8px; text-align: left; } "
    "th { background: #eadfcd; }"
    "</style>\n"
    "</head><body>\n"
    "<h1>Tarnwick Compliance Report</h1>\n"
    "<table><thead><tr><th>ID</th><th>User</th><th>Action</th><th>Status</th><th>Target</th><th>Details</th>"
    "<th>Timestamp</th></tr></thead><tbody>";
constexpr std::string_view HTML_TAIL = "</tbody></table></body></html>";

// A NULL column becomes JSON null rather than an empty string, so the report can tell an absent
// target or detail apart from an empty one.
core::Json optional_text(const store::Row& row, std::string_view column)
{
    if (row.is_null(column)) {
        return nullptr;
    }
    return row.text(column);
}

} // namespace

// Builds a new string one byte at a time; the reserve is only a lower bound, since each escaped
// character grows to four to six bytes. Example: a<b becomes a&lt;b. Both quote characters are
// escaped so the text cannot end an attribute value of either quote style. Bytes above 0x7F pass
// through unchanged.
std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#x27;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace detail {

// mkstemp replaces the six X's in place and creates the file exclusively, so two callers never get
// the same name; for "r/audit_report.json" the result is "r/audit_report.json.tmp-" plus six
// characters. The descriptor is closed at once because the caller reopens the file by path, and
// the file stays on disk. Staying in the target's folder keeps the later rename on one file
// system.
fs::path make_unique_temporary_beside(const fs::path& path)
{
    std::string pattern = (path.parent_path() / (path.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw core::Error("Cannot write " + path.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
    return pattern;
}

void write_file_replacing(const fs::path& path, std::string_view content)
{
    // Written beside the target and renamed over it, so a reader never sees
    // half a report and a failed write leaves the previous file intact. Each
    // writer has a temporary name of its own: two exports at one moment must
    // not write into one file.
    const fs::path temporary = make_unique_temporary_beside(path);
    {
        // Binary mode writes the bytes unchanged, with no line-end translation; the signature
        // depends on that.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw core::Error("Cannot write " + path.string() + ": " + std::strerror(errno));
        }
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Write errors such as a full disk may only show up when the buffer is flushed, so the
        // stream state is checked after close; that one check covers both the write and the flush.
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw core::Error("Cannot write " + path.string());
        }
    }
    std::error_code ec;
    // On POSIX, rename replaces an existing target in one step; if it fails, the temporary file is
    // removed and the previous file stays as it was.
    fs::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw core::Error("Cannot write " + path.string() + ": " + ec.message());
    }
}

} // namespace detail

std::string hmac_hex(core::ByteView key, std::string_view data)
{
    // A 32-byte MAC encoded in hex is 64 characters.
    return core::to_hex(core::hmac_sha256(key, core::as_bytes(data)));
}

core::SecureBytes audit_hmac_key()
{
    std::string text = store::get_or_create_audit_signing_key();
    core::SecureBytes key = core::secure_from(text);
    // Wipes the plain std::string copy so the key text does not linger in ordinary heap memory
    // once it has been moved into secure storage.
    core::wipe(text);
    return key;
}

std::string build_audit_report_json(const store::Rows& entries)
{
    // Items keep the order of `entries`, so the newest-first order from list_audit_logs carries
    // into the report. The id is a JSON integer here but text in the HTML report. Any change to
    // the fields or to REPORT_STYLE changes the bytes, and with them every signature.
    core::Json items = core::Json::array();
    for (const auto& row : entries) {
        core::Json item = core::Json::object();
        item["id"] = row.integer("id");
        item["username"] = row.text("username");
        item["action"] = row.text("action");
        item["target_path"] = optional_text(row, "target_path");
        item["status"] = row.text("status");
        item["details"] = optional_text(row, "details");
        item["created_at"] = row.text("created_at");
        items.push_back(std::move(item));
    }
    core::Json report = core::Json::object();
    report["items"] = std::move(items);
    return core::dump_json(report, REPORT_STYLE);
}

std::string build_compliance_report_html(const store::Rows& entries)
{
    std::string html(HTML_HEAD);
    for (const auto& row : entries) {
        // Audit texts carry file names and details the owner does not control
        // (names of dropped files, mail errors), so no cell is ever markup.
        const std::array<std::string, 7> cells = {row.text("id"),
                                                  row.text("username"),
                                                  row.text("action"),
                                                  row.text("status"),
                                                  row.text("target_path"),
                                                  row.text("details"),
                                                  row.text("created_at")};
        // Each row starts on its own line; the extra newline before HTML_TAIL ends the last row's
        // line.
        html += "\n<tr>";
        for (const auto& cell : cells) {
            html += "<td>";
            html += html_escape(cell);
            html += "</td>";
        }
        html += "</tr>";
    }
    html += '\n';
    html += HTML_TAIL;
    return html;
}

SignedAuditReport export_signed_audit_report(const fs::path& output_dir)
{
    fs::create_directories(output_dir);
    // The report and its signature are both finished in memory before either file is written, so
    // the signature always matches the written bytes; the key is fetched, and created on first
    // use, before any file is touched.
    const std::string report = build_audit_report_json(store::list_audit_logs(AUDIT_REPORT_LIMIT));
    const std::string signature = hmac_hex(core::view(audit_hmac_key()), report);

    SignedAuditReport out{output_dir / AUDIT_REPORT_FILE, output_dir / AUDIT_SIGNATURE_FILE};
    detail::write_file_replacing(out.report_path, report);
    detail::write_file_replacing(out.signature_path, signature);
    return out;
}

fs::path export_printable_compliance_report(const fs::path& output_dir)
{
    fs::create_directories(output_dir);
    const fs::path path = output_dir / COMPLIANCE_REPORT_FILE;
    detail::write_file_replacing(
        path, build_compliance_report_html(store::list_audit_logs(COMPLIANCE_REPORT_LIMIT)));
    return path;
}

fs::path write_metadata_snapshot(const fs::path& output_dir)
{
    fs::create_directories(output_dir);
    const fs::path path = output_dir / METADATA_SNAPSHOT_FILE;
    detail::write_file_replacing(path, core::dump_json(store::export_metadata_snapshot(), REPORT_STYLE));
    return path;
}

} // namespace platform
