#include "core/environment.h"
#include "store/secure_db.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {
namespace fs = std::filesystem;
using tests::ScopedEnv;

// Adds nothing to DataDirTest; it only gives these tests their own suite name.
class StoreTest : public tests::DataDirTest
{
};

TEST_F(StoreTest, ExplicitDatabasePathExpandsHomeAndNamesTheDataFolder)
{
    // The value is padded with spaces and starts with "~". The resulting path must be trimmed and
    // have the tilde expanded to the test's home folder.
    ScopedEnv db("SECURE_DB_PATH", "  ~/x/store.db  ");
    EXPECT_EQ(store::get_db_path(), home_dir() / "x" / "store.db");
    // The app folder is the database file's parent. Asking for the path creates that folder.
    EXPECT_EQ(store::get_app_dir(), home_dir() / "x");
    EXPECT_TRUE(fs::is_directory(home_dir() / "x"));
}

TEST_F(StoreTest, DefaultDataFolderFollowsTheEnvironment)
{
    struct Case
    {
        // An empty optional means the variable is unset for that case.
        std::optional<std::string> local, roaming;
        fs::path expected;
    };
    const fs::path home = home_dir();
    // LOCALAPPDATA wins when set. A blank value counts as unset and falls through to APPDATA. With
    // neither usable, a dot-folder in the home directory is used.
    const std::vector<Case> cases = {
        {"/srv/local", "/srv/roaming", "/srv/local/Tarnwick"},
        {std::nullopt, "/srv/roaming", "/srv/roaming/Tarnwick"},
        {"   ", "/srv/roaming", "/srv/roaming/Tarnwick"},
        {std::nullopt, std::nullopt, home / ".tarnwick"},
        {"", " \t", home / ".tarnwick"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.string());
        // Both variables are restored at the end of each iteration, so one case cannot leak into
        // the next.
        ScopedEnv local("LOCALAPPDATA", c.local);
        ScopedEnv roaming("APPDATA", c.roaming);
        EXPECT_EQ(store::detail::compute_default_app_dir(), c.expected);
    }
}

TEST_F(StoreTest, LegacyFolderIsCopiedOnceWithFileTimes)
{
    const fs::path resources = root() / "resources";
    const fs::path legacy = resources / ".secure_terminal_data";
    tests::write_file(legacy / "logs" / "old.jsonl", "old log\n");
    // A time two days in the past would differ from the time of any fresh copy, so the check below
    // proves the time was kept.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(legacy / "logs" / "old.jsonl", old_time);
    // Points the resource folder at the test's own tree. It is reset at the end so later tests do
    // not see the legacy folder.
    core::set_resource_dir_for_testing(resources);

    const fs::path target = root() / "default";
    store::detail::prepare_default_app_dir(target);
    EXPECT_EQ(tests::read_file(target / "logs" / "old.jsonl"), "old log\n");
    EXPECT_EQ(fs::last_write_time(target / "logs" / "old.jsonl"), old_time);

    // Once the default folder exists it is never refreshed from the legacy one.
    tests::write_file(legacy / "late.txt", "late");
    // The target already exists, so this call must not copy anything, including the file added
    // after the first call.
    store::detail::prepare_default_app_dir(target);
    EXPECT_FALSE(fs::exists(target / "late.txt"));
    core::set_resource_dir_for_testing({});
}

TEST_F(StoreTest, FolderInPlaceOfDatabaseIsSetAside)
{
    // A folder sits where the database file should be, beside stale write-ahead log and
    // shared-memory files.
    fs::create_directories(db_path());
    tests::write_file(db_path() / "inside.txt", "kept");
    tests::write_file(db_path().string() + "-wal", "old write-ahead log");
    tests::write_file(db_path().string() + "-shm", "old index");

    // Any store call opens the database. Here that must move the folder aside, under a name ending
    // in a 14-digit suffix and ".db", and then create a real database.
    store::log_audit("owner", "probe", "/tmp/a", "success");

    EXPECT_TRUE(fs::is_regular_file(db_path()));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
        if (std::regex_match(entry.path().filename().string(),
                             std::regex(R"(secure_terminal\.corrupt-\d{14}\.db)"))) {
            aside.push_back(entry.path());
        }
    }
    // Exactly one folder must be set aside, with its contents intact. The fresh database must
    // accept the audit entry written above.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(tests::read_file(aside[0] / "inside.txt"), "kept");
    EXPECT_EQ(store::list_audit_logs().size(), 1u);
    // The old log and index went with the file they belong to.
    EXPECT_EQ(tests::read_file(aside[0].string() + "-wal"), "old write-ahead log");
    EXPECT_EQ(tests::read_file(aside[0].string() + "-shm"), "old index");
    EXPECT_NE(tests::read_file(db_path().string() + "-wal"), "old write-ahead log");
}

TEST_F(StoreTest, FileThatIsNotADatabaseStaysAndFails)
{
    // Four kilobytes of 'x' are not a valid SQLite file. Unlike a folder, such a file is left
    // where it is, and every call fails with `store::Error`.
    const std::string garbage(4096, 'x');
    tests::write_file(db_path(), garbage);
    EXPECT_THROW(store::get_config("owner_email"), store::Error);
    EXPECT_EQ(tests::read_file(db_path()), garbage);
}

TEST_F(StoreTest, SchemaIsIdempotentAndKeepsRows)
{
    // Running `init_database` again must neither fail nor drop rows already stored.
    store::init_database();
    store::set_config("app_language", "tr");
    store::init_database();
    store::init_database();
    EXPECT_EQ(store::get_config("app_language"), "tr");
}

TEST_F(StoreTest, SchemaHasExactlyTheDocumentedColumns)
{
    // name:type:notnull:default:pk for every column, in table order.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"users",
         "id:INTEGER:0::1 username:TEXT:1::0 password_salt:BLOB:1::0 password_hash:BLOB:1::0 "
         "recovery_salt:BLOB:1::0 recovery_hash:BLOB:1::0 password_wrap_nonce:BLOB:1::0 "
         "recovery_wrap_nonce:BLOB:1::0 wrapped_account_key_password:BLOB:1::0 "
         "wrapped_account_key_recovery:BLOB:1::0 created_at:TEXT:1::0 updated_at:TEXT:1::0"},
        {"audit_logs",
         "id:INTEGER:0::1 username:TEXT:1::0 action:TEXT:1::0 target_path:TEXT:0::0 status:TEXT:1::0 "
         "details:TEXT:0::0 created_at:TEXT:1::0"},
        {"watermarks",
         "id:INTEGER:0::1 target_path:TEXT:1::0 watermark_text:TEXT:1::0 updated_by:TEXT:1::0 "
         "created_at:TEXT:1::0 updated_at:TEXT:1::0"},
        {"vaults",
         "id:INTEGER:0::1 username:TEXT:1::0 vault_path:TEXT:1::0 file_password_hint:TEXT:1:'':0 "
         "watermark_text:TEXT:1:'':0 algorithm:TEXT:1:'AESGCM':0 auto_encrypt:INTEGER:1:1:0 "
         "created_at:TEXT:1::0 updated_at:TEXT:1::0"},
        {"jobs",
         "id:INTEGER:0::1 username:TEXT:1::0 job_type:TEXT:1::0 source_path:TEXT:1::0 temp_path:TEXT:1::0 "
         "final_path:TEXT:1::0 status:TEXT:1::0 metadata_json:TEXT:1::0 processed_bytes:INTEGER:1:0:0 "
         "total_bytes:INTEGER:1:0:0 created_at:TEXT:1::0 updated_at:TEXT:1::0"},
        {"app_config", "config_key:TEXT:0::1 config_value:TEXT:1::0 updated_at:TEXT:1::0"},
        {"file_versions",
         "id:INTEGER:0::1 username:TEXT:1::0 target_path:TEXT:1::0 version_path:TEXT:1::0 "
         "size_bytes:INTEGER:1:0:0 created_at:TEXT:1::0"},
        {"file_tags", "id:INTEGER:0::1 target_path:TEXT:1::0 tag_name:TEXT:1::0 created_at:TEXT:1::0"},
        {"collections", "id:INTEGER:0::1 collection_name:TEXT:1::0 created_at:TEXT:1::0"},
        {"collection_items",
         "id:INTEGER:0::1 collection_id:INTEGER:1::0 target_path:TEXT:1::0 created_at:TEXT:1::0"},
        {"trusted_devices",
         "id:INTEGER:0::1 username:TEXT:1::0 device_fingerprint:TEXT:1::0 device_label:TEXT:1::0 "
         "trusted:INTEGER:1:1:0 created_at:TEXT:1::0 updated_at:TEXT:1::0"},
        {"secure_notes",
         "id:INTEGER:0::1 username:TEXT:1::0 title:TEXT:1::0 encrypted_value:TEXT:1::0 created_at:TEXT:1::0 "
         "updated_at:TEXT:1::0"},
        {"secure_items",
         "id:INTEGER:0::1 username:TEXT:1::0 item_type:TEXT:1::0 item_label:TEXT:1::0 "
         "encrypted_value:TEXT:1::0 created_at:TEXT:1::0 updated_at:TEXT:1::0"},
        {"extension_policies",
         "id:INTEGER:0::1 extension_name:TEXT:1::0 forced_algorithm:TEXT:1::0 created_at:TEXT:1::0 "
         "updated_at:TEXT:1::0"},
        {"trusted_recipients",
         "id:INTEGER:0::1 username:TEXT:1::0 recipient_name:TEXT:1::0 recipient_email:TEXT:1::0 "
         "created_at:TEXT:1::0 updated_at:TEXT:1::0"},
        {"file_access_attempts",
         "target_path:TEXT:0::1 failed_attempts:INTEGER:1:0:0 lock_until:TEXT:1:'':0 updated_at:TEXT:1::0"},
        {"device_file_access_attempts",
         "target_path:TEXT:1::1 device_fingerprint:TEXT:1::2 failed_attempts:INTEGER:1:0:0 "
         "lock_until:TEXT:1:'':0 updated_at:TEXT:1::0"},
        {"tracked_files",
         "target_path:TEXT:0::1 display_label:TEXT:1:'':0 created_at:TEXT:1::0 updated_at:TEXT:1::0"},
        {"managed_users",
         "id:INTEGER:0::1 username:TEXT:1::0 display_name:TEXT:1:'':0 email:TEXT:1:'':0 "
         "role_name:TEXT:1:'operator':0 status:TEXT:1:'active':0 created_at:TEXT:1::0 updated_at:TEXT:1::0"},
        {"policy_snapshots",
         "id:INTEGER:0::1 policy_name:TEXT:1::0 policy_json:TEXT:1::0 created_at:TEXT:1::0"},
        {"marketing_interest",
         "id:INTEGER:0::1 email:TEXT:1::0 interest_type:TEXT:1::0 source:TEXT:1:'landing_page':0 "
         "created_at:TEXT:1::0"},
    };

    store::init_database();
    store::Connection conn = store::get_connection();
    std::vector<std::string> tables;
    // Tables are read in rowid order, which is their creation order, so the expected list also
    // fixes the order of creation.
    for (const auto& row : conn.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                      "'sqlite_%' ORDER BY rowid")) {
        tables.push_back(row.text("name"));
    }
    ASSERT_EQ(tables.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(tables[i], expected[i].first);
        std::string described;
        // `notnull` is quoted because it is an SQLite keyword. `dflt_value` holds the default as
        // SQL text, for example `'AESGCM'` with its quotes, and is empty when there is none. `pk`
        // is the column's position in the primary key, so the composite key of
        // `device_file_access_attempts` shows 1 and 2.
        for (const auto& col :
             conn.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                        {expected[i].first})) {
            if (!described.empty()) {
                described.push_back(' ');
            }
            described += col.text("name") + ":" + col.text("type") + ":" + col.text("notnull") + ":" +
                         col.text("dflt_value") + ":" + col.text("pk");
        }
        EXPECT_EQ(described, expected[i].second);
    }
    // No indexes beyond those the keys and UNIQUE rules imply.
    EXPECT_TRUE(
        conn.query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name")
            .empty());
}

TEST_F(StoreTest, ConnectionSettings)
{
    store::Connection conn = store::get_connection();
    // Foreign keys must be on for the cascade tests. WAL journalling and a 5000 ms busy timeout
    // let concurrent writers wait rather than fail. Synchronous level 1 is SQLite's NORMAL.
    EXPECT_EQ(conn.query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
    EXPECT_EQ(conn.query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
    EXPECT_EQ(conn.query_one("PRAGMA synchronous")->integer("synchronous"), 1);
    EXPECT_EQ(conn.query_one("PRAGMA busy_timeout")->integer("timeout"), 5000);
}

TEST_F(StoreTest, ConfigReturnsStoredEmptyTextRatherThanDefault)
{
    EXPECT_EQ(store::get_config("mail_port", "587"), "587");
    store::set_config("mail_port", "");
    // A stored empty string is a real value and is returned in place of the default.
    EXPECT_EQ(store::get_config("mail_port", "587"), "");
    store::set_config("mail_port", "2525");
    EXPECT_EQ(store::get_config("mail_port", "587"), "2525");
}

TEST_F(StoreTest, AuditLogIsNewestFirstAndBoundedByLimit)
{
    for (int i = 0; i < 30; ++i) {
        // Statuses alternate between "failed" and "success", giving 30 rows before the one with
        // details.
        store::log_audit("owner", "action-" + std::to_string(i), "/vault/f", i % 2 ? "failed" : "success");
    }
    store::log_audit("owner", "with-details", "", "success", "why it happened");

    const store::Rows latest = store::list_audit_logs();
    // With no argument the listing returns at most 25 rows, newest first.
    ASSERT_EQ(latest.size(), 25u);
    EXPECT_EQ(latest[0].text("action"), "with-details");
    EXPECT_EQ(latest[0].text("details"), "why it happened");
    EXPECT_EQ(latest[1].text("action"), "action-29");
    EXPECT_EQ(latest[0].columns(),
              (std::vector<std::string>{
                  "id", "username", "action", "target_path", "status", "details", "created_at"}));
    // Timestamps are UTC with microseconds and an explicit +00:00 offset.
    EXPECT_TRUE(std::regex_match(latest[0].text("created_at"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")));

    // -1 lifts the limit and returns all 31 rows; 0 returns none.
    EXPECT_EQ(store::list_audit_logs(-1).size(), 31u);
    EXPECT_EQ(store::list_audit_logs(3).size(), 3u);
    EXPECT_TRUE(store::list_audit_logs(0).empty());
}

TEST_F(StoreTest, DeletingACollectionCascadesToItsItems)
{
    store::run_write([](store::Connection& conn) {
        conn.execute("INSERT INTO collections (collection_name, created_at) VALUES (?, ?)",
                     {"travel", store::utc_now()});
        const auto id = conn.last_insert_id();
        for (const char* path : {"/v/a", "/v/b"}) {
            conn.execute(
                "INSERT INTO collection_items (collection_id, target_path, created_at) VALUES (?, ?, ?)",
                {id, path, store::utc_now()});
        }
        conn.execute("DELETE FROM collections WHERE id = ?", {id});
    });
    const auto count = store::run_read([](store::Connection& conn) {
        return conn.query_one("SELECT COUNT(*) AS n FROM collection_items")->integer("n");
    });
    EXPECT_EQ(count, 0);
}

TEST_F(StoreTest, FailedOperationRollsBackEveryWrite)
{
    EXPECT_THROW(
        store::run_write([](store::Connection& conn) {
            conn.execute("INSERT INTO tracked_files (target_path, created_at, updated_at) VALUES (?, ?, ?)",
                         {"/v/a", "t", "t"});
            // The repeated primary key makes this insert throw. The whole write must roll back,
            // including the first insert, so the table ends empty.
            conn.execute("INSERT INTO tracked_files (target_path, created_at, updated_at) VALUES (?, ?, ?)",
                         {"/v/a", "t", "t"});
        }),
        store::Error);
    const auto count = store::run_read([](store::Connection& conn) {
        return conn.query_one("SELECT COUNT(*) AS n FROM tracked_files")->integer("n");
    });
    EXPECT_EQ(count, 0);
}

TEST_F(StoreTest, ConcurrentWritersBothSucceed)
{
    store::init_database();
    constexpr int PER_THREAD = 60;
    // Each thread writes 60 audit rows and 60 config updates. Both threads must finish without
    // busy errors, giving 120 audit rows in total.
    auto writer = [](const std::string& who) {
        for (int i = 0; i < PER_THREAD; ++i) {
            store::log_audit(who, "write", "/v/" + std::to_string(i), "success");
            store::set_config("last_writer", who);
        }
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();
    EXPECT_EQ(store::list_audit_logs(-1).size(), static_cast<std::size_t>(2 * PER_THREAD));
}

TEST_F(StoreTest, ReplacedDatabaseFileReceivesTheSchemaAgain)
{
    store::set_config("app_language", "fr");
    // The database file and its two companion files are removed while the process has already used
    // them. The next calls must find an empty file, return the default, and create the schema
    // again so that the audit write succeeds.
    fs::remove(db_path());
    fs::remove(fs::path(db_path().string() + "-wal"));
    fs::remove(fs::path(db_path().string() + "-shm"));
    EXPECT_EQ(store::get_config("app_language", "en"), "en");
    store::log_audit("owner", "after-replace", "", "success");
    EXPECT_EQ(store::list_audit_logs().size(), 1u);
}

} // namespace
