/*
 * Tests the export that packs a scrubbed snapshot of the database with the log and signs the
 * bundle. The test stores a user, a secure note and a trusted recipient, exports, and checks the
 * signature against a separately computed HMAC. It then reads the archive into a name-to-content
 * map and searches the snapshot for the live secret bytes. Finally it opens the snapshot as a
 * database and confirms the live row did not change.
 */
#include "platform/diagnostics_export.h"
#include "platform/structured_log.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/security_records.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "tests/platform/openssl_hmac.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

namespace {
namespace fs = std::filesystem;

// Entry name to content, read with the archive library.
std::map<std::string, std::string> read_entries(const fs::path& path)
{
    // The map is keyed by name, so for a repeated name only the last entry's content remains.
    std::map<std::string, std::string> entries;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
        ADD_FAILURE() << "libzip cannot open " << path << " (error " << error << ")";
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        EXPECT_EQ(zip_stat_index(archive, index, 0, &st), 0);
        std::string content(st.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, index, 0);
        if (file != nullptr) {
            EXPECT_EQ(zip_fread(file, content.data(), content.size()), static_cast<zip_int64_t>(st.size));
            zip_fclose(file);
        }
        entries[zip_get_name(archive, index, 0)] = content;
    }
    zip_close(archive);
    return entries;
}

// True only when the blob's bytes occur in haystack; an empty blob counts as absent, because find
// would otherwise match at position 0.
bool holds(const std::string& haystack, const store::Blob& needle)
{
    const std::string bytes(needle.begin(), needle.end());
    return !bytes.empty() && haystack.find(bytes) != std::string::npos;
}

class DiagnosticsExportTest : public tests::DataDirTest
{
};

TEST_F(DiagnosticsExportTest, BundleCarriesAScrubbedDatabaseAndVerifies)
{
    (void)store::create_user("admin", "Str0ng!Pass");
    store::set_owner_email("owner@example.com");
    (void)store::upsert_secure_note("admin", "bank", "SEALED-NOTE-VALUE-123");
    store::upsert_trusted_recipient("admin", "Bob", "bob@example.com");
    platform::log_event("status", {{"message", "export test"}});

    // The whole admin row is read before exporting, so the live bytes of each secret column can be
    // searched for in the snapshot; the row is assumed to exist.
    const store::Row user = store::run_read([](store::Connection& conn) {
        return *conn.query_one("SELECT * FROM users WHERE username = 'admin'");
    });
    const std::vector<std::string> secret_columns = {"password_salt",
                                                     "password_hash",
                                                     "recovery_salt",
                                                     "recovery_hash",
                                                     "wrapped_account_key_password",
                                                     "wrapped_account_key_recovery"};

    const fs::path out = root() / "exports" / "diag.zip";
    const platform::SignedBundle bundle = platform::export_diagnostics_with_snapshot(out);
    EXPECT_EQ(bundle.bundle_path, out);
    EXPECT_EQ(tests::read_file(bundle.signature_path),
              tests::openssl_hmac_hex(store::get_or_create_audit_signing_key(), out));

    const auto entries = read_entries(out);
    ASSERT_TRUE(entries.contains("tarnwick.jsonl"));
    // The snapshot entry carries the live database's file name.
    const std::string db_name = store::get_db_path().filename().string();
    ASSERT_TRUE(entries.contains(db_name));
    const std::string& snapshot = entries.at(db_name);
    for (const std::string& column : secret_columns) {
        SCOPED_TRACE(column);
        EXPECT_FALSE(holds(snapshot, user.blob(column)));
    }
    // The note's plaintext and the recipient's address must not appear anywhere in the snapshot
    // bytes.
    EXPECT_EQ(snapshot.find("SEALED-NOTE-VALUE-123"), std::string::npos);
    EXPECT_EQ(snapshot.find("bob@example.com"), std::string::npos);

    // The copy is still a database that support can read, and the live store is untouched.
    const fs::path extracted = root() / "extracted.db";
    // The snapshot is written to a file so it can be opened as a database.
    std::ofstream(extracted, std::ios::binary) << snapshot;
    store::Connection copy = store::Connection::open(extracted);
    const auto copied_user = copy.query_one("SELECT username, password_hash FROM users");
    ASSERT_TRUE(copied_user);
    EXPECT_EQ(copied_user->text("username"), "admin");
    // The user row survives in the copy with an empty password_hash, so scrubbing blanks the
    // values and keeps the rows.
    EXPECT_TRUE(copied_user->blob("password_hash").empty());
    const store::Row live = store::run_read([](store::Connection& conn) {
        return *conn.query_one("SELECT password_hash FROM users WHERE username = 'admin'");
    });
    // The live hash equals the one read before exporting, so only the copy was scrubbed.
    EXPECT_EQ(live.blob("password_hash"), user.blob("password_hash"));

    // No scratch copy stays behind in the data folder.
    for (const auto& entry : fs::directory_iterator(store::get_db_path().parent_path())) {
        // No file whose name starts with ".diagnostics-" may remain beside the database.
        EXPECT_FALSE(entry.path().filename().string().starts_with(".diagnostics-")) << entry.path();
    }
}

} // namespace
