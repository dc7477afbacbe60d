/*
 * Tests exporting the audit log as a signed JSON report and as a printable HTML compliance report.
 * Rows are written straight into the audit_logs table through store::run_write. The exporters then
 * write into the fixture data dir's reports folder, and their files are read back. The JSON must
 * match byte for byte, and its signature file must equal openssl_hmac_hex of the report under the
 * stored signing key. The HTML data rows are picked out by their line prefix.
 */
#include "platform/audit_report.h"
#include "store/db.h"
#include "store/settings.h"
#include "tests/platform/openssl_hmac.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

namespace {
namespace fs = std::filesystem;
using tests::openssl_hmac_hex;

// One audit_logs row. std::nullopt fields come back as null in the JSON report and as empty cells
// in the HTML.
struct AuditEntry
{
    std::string username;
    std::string action;
    std::optional<std::string> target_path;
    std::string status;
    std::optional<std::string> details;
    // Timestamps are given as text so each test controls the exact value that appears in the
    // reports.
    std::string created_at;
};

void insert_audit_entries(const std::vector<AuditEntry>& entries)
{
    // All entries go in through one run_write call. The tests rely on a fresh data dir handing out
    // ids 1, 2, 3 and so on in insertion order.
    store::run_write([&](store::Connection& conn) {
        for (const auto& e : entries) {
            conn.execute(
                "INSERT INTO audit_logs (username, action, target_path, status, details, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                {e.username, e.action, e.target_path, e.status, e.details, e.created_at});
        }
    });
}

// Keeps only the lines that begin with "<tr><td>", which are the data rows; the header row begins
// with "<tr><th>" and is skipped.
std::vector<std::string> html_rows(const std::string& html)
{
    std::vector<std::string> rows;
    std::istringstream in(html);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("<tr><td>")) {
            rows.push_back(line);
        }
    }
    return rows;
}

class AuditReportTest : public tests::DataDirTest
{
protected:
    fs::path reports() const { return data_dir() / "reports"; }
};

TEST_F(AuditReportTest, SignedReportHasTheExactBytesAndAVerifiableSignature)
{
    // The second entry holds multi-byte UTF-8 in the path, and a quote, backslash, angle brackets
    // and a tab in details, to exercise JSON escaping.
    insert_audit_entries({
        {"owner", "login", std::nullopt, "success", std::nullopt, "2025-03-01T09:15:02.000001+00:00"},
        {"owner",
         "encrypt_file",
         "/vault/caf\xc3\xa9 \xf0\x9f\x94\x92.txt",
         "failed",
         "quote \" back\\slash <b>tab\t",
         "2025-03-01T09:16:00.123456+00:00"},
    });

    const auto out = platform::export_signed_audit_report(reports());
    EXPECT_EQ(out.report_path, reports() / "audit_report.json");
    EXPECT_EQ(out.signature_path, reports() / "audit_report.sig");

    const std::string expected = "{\n"
                                 "  \"items\": [\n"
                                 "    {\n"
                                 "      \"id\": 2,\n"
                                 "      \"username\": \"owner\",\n"
                                 "      \"action\": \"encrypt_file\",\n"
                                 "      \"target_path\": \"/vault/caf\\u00e9 \\ud83d\\udd12.txt\",\n"
                                 "      \"status\": \"failed\",\n"
                                 "      \"details\": \"quote \\\" back\\\\slash <b>tab\\t\",\n"
                                 "      \"created_at\": \"2025-03-01T09:16:00.123456+00:00\"\n"
                                 "    },\n"
                                 "    {\n"
                                 "      \"id\": 1,\n"
                                 "      \"username\": \"owner\",\n"
                                 "      \"action\": \"login\",\n"
                                 "      \"target_path\": null,\n"
                                 "      \"status\": \"success\",\n"
                                 "      \"details\": null,\n"
                                 "      \"created_at\": \"2025-03-01T09:15:02.000001+00:00\"\n"
                                 "    }\n"
                                 "  ]\n"
                                 "}";
    EXPECT_EQ(tests::read_file(out.report_path), expected);

    // The signature file holds only the 64-character hex string with no trailing newline, because
    // its whole content must equal openssl_hmac_hex.
    const std::string key = store::get_or_create_audit_signing_key();
    ASSERT_EQ(key.size(), 64U);
    const std::string signature = tests::read_file(out.signature_path);
    EXPECT_EQ(signature.size(), 64U);
    EXPECT_EQ(signature, openssl_hmac_hex(key, out.report_path));

    // One changed byte of the report no longer matches the stored signature.
    std::string tampered = expected;
    // Changes only the 'f' of "failed" to 'F'.
    tampered[tampered.find("failed")] = 'F';
    tests::write_file(out.report_path, tampered);
    EXPECT_NE(openssl_hmac_hex(key, out.report_path), signature);
}

TEST_F(AuditReportTest, EmptyAuditLogGivesEmptyItemsAndNoRows)
{
    const auto out = platform::export_signed_audit_report(reports());
    // An empty log still produces the items key with an empty array, and the HTML keeps an empty
    // tbody.
    EXPECT_EQ(tests::read_file(out.report_path), "{\n  \"items\": []\n}");
    const fs::path html = platform::export_printable_compliance_report(reports());
    const std::string text = tests::read_file(html);
    EXPECT_TRUE(html_rows(text).empty());
    EXPECT_NE(text.find("<tbody>\n</tbody>"), std::string::npos);
}

TEST_F(AuditReportTest, ReportsHoldTheNewestEntriesNewestFirst)
{
    std::vector<AuditEntry> entries;
    // 1200 rows, more than either report keeps.
    for (int i = 1; i <= 1200; ++i) {
        entries.push_back({"owner", "action" + std::to_string(i), "/f", "success", "", store::utc_now()});
    }
    insert_audit_entries(entries);

    const auto out = platform::export_signed_audit_report(reports());
    const auto report = core::parse_json(tests::read_file(out.report_path));
    const auto& items = report.at("items");
    // The JSON keeps the newest 1000 entries: ids 1200 down to 201.
    ASSERT_EQ(items.size(), 1000U);
    EXPECT_EQ(items.front().at("id"), 1200);
    EXPECT_EQ(items.back().at("id"), 201);
    EXPECT_EQ(items.back().at("action"), "action201");

    const auto rows = html_rows(tests::read_file(platform::export_printable_compliance_report(reports())));
    // The HTML keeps only the newest 250 entries: ids 1200 down to 951.
    ASSERT_EQ(rows.size(), 250U);
    EXPECT_TRUE(rows.front().starts_with("<tr><td>1200</td>"));
    EXPECT_TRUE(rows.back().starts_with("<tr><td>951</td>"));
}

TEST_F(AuditReportTest, ComplianceReportEscapesEveryCell)
{
    insert_audit_entries({
        {"<i>ann</i>",
         "share&send",
         "/v/it's \"q\".txt",
         "failed",
         "<script>alert(1)</script>",
         "2025-03-01"},
        {"owner", "login", std::nullopt, "success", std::nullopt, "2025-03-02"},
    });
    const fs::path html = platform::export_printable_compliance_report(reports());
    EXPECT_EQ(html, reports() / "compliance_report.html");
    const std::string text = tests::read_file(html);

    const auto rows = html_rows(text);
    ASSERT_EQ(rows.size(), 2U);
    // The columns run id, user, action, status, target, details, timestamp, so status comes before
    // target, unlike in the table. Null fields become empty cells.
    EXPECT_EQ(rows[0],
              "<tr><td>2</td><td>owner</td><td>login</td><td>success</td><td></td><td></td>"
              "<td>2025-03-02</td></tr>");
    // &, <, >, double quote and apostrophe are all escaped, the apostrophe as &#x27;.
    EXPECT_EQ(rows[1],
              "<tr><td>1</td><td>&lt;i&gt;ann&lt;/i&gt;</td><td>share&amp;send</td><td>failed</td>"
              "<td>/v/it&#x27;s &quot;q&quot;.txt</td><td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"
              "<td>2025-03-01</td></tr>");
    // No raw script tag survives anywhere in the page.
    EXPECT_EQ(text.find("<script>"), std::string::npos);

    EXPECT_TRUE(text.starts_with("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tarnwick "
                                 "Compliance Report</title>\n<style>"));
    EXPECT_NE(text.find("<h1>Tarnwick Compliance Report</h1>"), std::string::npos);
    EXPECT_NE(text.find("<tr><th>ID</th><th>User</th><th>Action</th><th>Status</th><th>Target</th>"
                        "<th>Details</th><th>Timestamp</th></tr>"),
              std::string::npos);
    // Each style rule is searched for as a substring, so the formatting around it may change
    // without breaking the test.
    for (const char* rule : {"font-family: 'Segoe UI', sans-serif",
                             "background: #faf7f0",
                             "color: #221",
                             "width: 100%",
                             "border-collapse: collapse",
                             "border: 1px solid #d8cfbe",
                             "padding: 8px",
                             "text-align: left",
                             "th { background: #eadfcd; }"}) {
        SCOPED_TRACE(rule);
        EXPECT_NE(text.find(rule), std::string::npos);
    }
    EXPECT_TRUE(text.ends_with("</tbody></table></body></html>"));
}

TEST_F(AuditReportTest, ExportingAgainReplacesBothFiles)
{
    insert_audit_entries({{"owner", "first", "/a", "success", "", "2025-03-01"}});
    const auto first = platform::export_signed_audit_report(reports());
    const std::string first_signature = tests::read_file(first.signature_path);

    insert_audit_entries({{"owner", "second", "/b", "success", "", "2025-03-02"}});
    const auto second = platform::export_signed_audit_report(reports());
    const std::string report = tests::read_file(second.report_path);
    EXPECT_NE(report.find("\"second\""), std::string::npos);
    // The second export rewrites the signature over the new content instead of keeping the first
    // one.
    EXPECT_NE(tests::read_file(second.signature_path), first_signature);
    EXPECT_EQ(tests::read_file(second.signature_path),
              openssl_hmac_hex(store::get_or_create_audit_signing_key(), second.report_path));
    // Exactly the report and its signature remain, with no second copies or leftover temporary
    // files.
    EXPECT_EQ(std::distance(fs::directory_iterator(reports()), fs::directory_iterator()), 2);
}

// Two exports at one moment (the window and the command line, say) each write
// under a temporary name of their own; neither fails and the files stay whole.
TEST_F(AuditReportTest, SimultaneousExportsDoNotCollide)
{
    // A single row, so every export writes the same bytes; 4 threads of 25 rounds make 100 exports
    // of each kind.
    insert_audit_entries(
        {{"owner", "login", std::nullopt, "success", "x", "2025-01-01T00:00:00.000000+00:00"}});
    const std::string key = store::get_or_create_audit_signing_key();
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                try {
                    (void)platform::export_signed_audit_report(reports());
                    (void)platform::export_printable_compliance_report(reports());
                } catch (const std::exception&) {
                    // failures is atomic because all four threads increment it.
                    ++failures;
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // After all writers finish, the signature on disk still verifies against the report on disk.
    EXPECT_EQ(tests::read_file(reports() / "audit_report.sig"),
              openssl_hmac_hex(key, reports() / "audit_report.json"));
    for (const auto& entry : fs::directory_iterator(reports())) {
        // No name containing .tmp is left behind once every thread has joined.
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

TEST_F(AuditReportTest, UnwritableFolderFails)
{
    // A regular file where a folder must be created makes the directory creation fail, and both
    // exporters must throw rather than return.
    tests::write_file(root() / "blocker", "a file where the folder should be");
    EXPECT_THROW(platform::export_signed_audit_report(root() / "blocker" / "reports"), std::exception);
    EXPECT_THROW(platform::export_printable_compliance_report(root() / "blocker"), std::exception);
}

} // namespace
