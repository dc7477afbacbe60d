/*
 * Tests database snapshot, restore and stored-path rewriting, plus carrying the sealing and
 * signing secrets to another keyring. BackupTest initialises the database in SetUp;
 * log_holding_writer opens a connection with automatic checkpoints off, so its commits stay in the
 * -wal file, which the snapshot and restore tests depend on. make_staged builds a separate
 * database from SCHEMA_SQL for restore_database to take in. tracked_paths reads tracked_files from
 * any file in sorted order, so expectations do not depend on insertion order.
 */
#include "store/backup.h"
#include "store/schema.h"
#include "store/secure_db.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;

constexpr std::string_view INSERT_TRACKED =
    "INSERT INTO tracked_files (target_path, display_label, created_at, updated_at) VALUES (?, ?, ?, ?)";
constexpr std::string_view SELECT_TRACKED = "SELECT target_path FROM tracked_files ORDER BY target_path";

// Opens its own connection to db, so it sees the file as a new reader would.
std::vector<std::string> tracked_paths(const fs::path& db)
{
    store::Connection conn = store::Connection::open(db);
    std::vector<std::string> out;
    for (const auto& row : conn.query(SELECT_TRACKED)) {
        out.push_back(row.text("target_path"));
    }
    return out;
}

void track(store::Connection& conn, const std::string& path)
{
    // Inserts one tracked path with a fixed label and both timestamps from utc_now.
    conn.execute(INSERT_TRACKED, {path, "label", store::utc_now(), store::utc_now()});
}

class BackupTest : public tests::DataDirTest
{
protected:
    void SetUp() override
    {
        tests::DataDirTest::SetUp();
        store::init_database();
    }

    /// A connection that leaves its commits in the write-ahead log.
    store::Connection log_holding_writer()
    {
        store::Connection conn = store::Connection::open(db_path());
        // With autocheckpointing off, this connection's commits stay in the log instead of being
        // copied into the main file.
        conn.exec_script("PRAGMA wal_autocheckpoint=0;");
        return conn;
    }

    fs::path make_staged(const std::vector<std::string>& paths)
    {
        // Always the same file under root(), so a second call writes into the database the first
        // one made.
        const fs::path staged = root() / "staged.db";
        store::Connection conn = store::Connection::open(staged);
        conn.exec_script(store::SCHEMA_SQL);
        for (const auto& p : paths) {
            track(conn, p);
        }
        return staged;
    }
};

TEST_F(BackupTest, SnapshotIncludesRowsStillInAnotherConnectionsLog)
{
    store::Connection writer = log_holding_writer();
    track(writer, "/vault/a.scv");
    track(writer, "/vault/b.scv");
    // A non-empty log shows both rows are still only in the -wal file.
    ASSERT_GT(fs::file_size(db_path().string() + "-wal"), 0u);
    // A plain copy of the file would miss both rows.
    fs::copy_file(db_path(), root() / "plain-copy.db");
    EXPECT_TRUE(tracked_paths(root() / "plain-copy.db").empty());

    const fs::path snapshot = root() / "out" / "snapshot.db";
    fs::create_directories(snapshot.parent_path());
    // The snapshot must hold both rows and leave neither a -wal nor a .part file beside it.
    store::snapshot_database(snapshot);
    EXPECT_FALSE(fs::exists(snapshot.string() + "-wal"));
    EXPECT_FALSE(fs::exists(snapshot.string() + ".part"));
    fs::copy_file(snapshot, root() / "moved.db"); // self-contained: no log file needed
    EXPECT_EQ(tracked_paths(root() / "moved.db"), (std::vector<std::string>{"/vault/a.scv", "/vault/b.scv"}));
}

TEST_F(BackupTest, RestoreOverStaleLogOpensCleanWithTheRestoredRows)
{
    const fs::path crashed = root() / "crashed";
    fs::create_directories(crashed);
    {
        store::Connection writer = log_holding_writer();
        track(writer, "/vault/stale.scv");
        // Copies the main file, -wal and -shm while the writer still holds its commit in the log.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::copy_file(db_path().string() + suffix, crashed / (std::string("db") + suffix));
        }
    }
    // Put back the files a crash would have left: the log holds a committed row.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::copy_file(crashed / (std::string("db") + suffix),
                      db_path().string() + suffix,
                      fs::copy_options::overwrite_existing);
    }
    const fs::path staged = make_staged({"/vault/restored-1.scv", "/vault/restored-2.scv"});

    // Afterwards only the staged rows exist, the integrity check passes, and the stale row does
    // not come back from the log on reopen.
    store::restore_database(staged);

    const std::vector<std::string> expected = {"/vault/restored-1.scv", "/vault/restored-2.scv"};
    EXPECT_EQ(tracked_paths(db_path()), expected);
    store::Connection conn = store::Connection::open(db_path());
    EXPECT_EQ(conn.query_one("PRAGMA integrity_check")->text("integrity_check"), "ok");
    EXPECT_EQ(tracked_paths(db_path()), expected); // and again after a reopen
}

TEST_F(BackupTest, DamagedStagedFileIsRefusedWithNothingChanged)
{
    {
        store::Connection conn = store::Connection::open(db_path());
        track(conn, "/vault/live.scv");
    }
    const fs::path good = make_staged({});
    {
        store::Connection conn = store::Connection::open(good);
        // 400 rows with 100-character padding make the file larger than 5 × 4096 bytes, as the
        // damage cases below need.
        for (int i = 0; i < 400; ++i) {
            track(conn, "/vault/staged-" + std::to_string(i) + std::string(100, 'x'));
        }
    }
    const std::string bytes = tests::read_file(good);
    ASSERT_GT(bytes.size(), 5u * 4096);

    std::string torn_page = bytes;
    // Overwrites every 7th byte of the second-to-last 4096-byte block, leaving the start of the
    // file intact.
    for (std::size_t i = bytes.size() - 2 * 4096; i < bytes.size() - 4096; i += 7) {
        torn_page[i] = '\x5a';
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not a database", "settings and notes, but no database header at all"},
        {"truncated", bytes.substr(0, 2 * 4096)},
        {"torn page", torn_page},
        {"empty", ""},
    };
    for (const auto& [label, content] : cases) {
        SCOPED_TRACE(label);
        // Named by size so each case writes its own file; every damaged file must make restore
        // throw store::Error with the live row still in place.
        const fs::path staged = root() / ("bad-" + std::to_string(content.size()) + ".db");
        tests::write_file(staged, content);
        EXPECT_THROW(store::restore_database(staged), store::Error);
        EXPECT_EQ(tracked_paths(db_path()), std::vector<std::string>{"/vault/live.scv"});
    }
}

TEST_F(BackupTest, StoredPathsMoveWithTheDataFolderOnly)
{
    const std::string now = store::utc_now();
    {
        store::Connection conn = store::Connection::open(db_path());
        track(conn, "/old/data/containers/a.scv");
        track(conn, "/old/data-evil/b.scv");
        track(conn, "/old/data");
        track(conn, "/elsewhere/old/data/c.scv");
        conn.execute("INSERT INTO file_tags (target_path, tag_name, created_at) VALUES (?, ?, ?)",
                     {"/old/data/containers/a.scv", "tax", now});
        conn.execute("INSERT INTO vaults (username, vault_path, created_at, updated_at) VALUES (?, ?, ?, ?)",
                     {"owner", "/old/data/containers/a.scv", now, now});
        conn.execute(
            "INSERT INTO file_versions (username, target_path, version_path, created_at) VALUES (?, ?, ?, ?)",
            {"owner", "/home/owner/a.txt", "/old/data/versions/1.scv", now});
    }
    store::log_audit("owner", "encrypt", "/old/data/containers/a.scv", "success");

    // Only paths equal to the prefix or under it move, so /old/data-evil and a path merely
    // containing /old/data stay; five values change: two tracked paths, the tag, the vault and
    // version_path, while audit rows keep the old path.
    EXPECT_EQ(store::rewrite_stored_paths("/old/data/", "/new/place"), 5);

    EXPECT_EQ(tracked_paths(db_path()),
              (std::vector<std::string>{"/elsewhere/old/data/c.scv",
                                        "/new/place",
                                        "/new/place/containers/a.scv",
                                        "/old/data-evil/b.scv"}));
    store::Connection conn = store::Connection::open(db_path());
    EXPECT_EQ(conn.query_one("SELECT target_path FROM file_tags")->text("target_path"),
              "/new/place/containers/a.scv");
    EXPECT_EQ(conn.query_one("SELECT vault_path FROM vaults")->text("vault_path"),
              "/new/place/containers/a.scv");
    const auto version = conn.query_one("SELECT target_path, version_path FROM file_versions");
    EXPECT_EQ(version->text("target_path"), "/home/owner/a.txt");
    EXPECT_EQ(version->text("version_path"), "/new/place/versions/1.scv");
    EXPECT_EQ(store::list_audit_logs(1).at(0).text("target_path"), "/old/data/containers/a.scv");
}

} // namespace

namespace {

TEST_F(BackupTest, SeveralMovesApplyTogetherOrNotAtAll)
{
    const std::string now = store::utc_now();
    {
        store::Connection conn = store::Connection::open(db_path());
        track(conn, "/p/a.scv");
        track(conn, "/p/dir/b.scv");
        track(conn, "/p/kept.scv");
        track(conn, "/disk/p/taken.scv");
        conn.execute("INSERT INTO file_tags (target_path, tag_name, created_at) VALUES (?, ?, ?)",
                     {"/p/a.scv", "tax", now});
    }
    // Each pair moves an exact path or the paths under it: two tracked paths and one tag change,
    // three in all, while /p/kept.scv stays.
    EXPECT_EQ(store::rewrite_stored_paths({{"/p/a.scv", "/disk/p/a.scv"}, {"/p/dir", "/disk/p/dir"}}), 3);
    EXPECT_EQ(
        tracked_paths(db_path()),
        (std::vector<std::string>{"/disk/p/a.scv", "/disk/p/dir/b.scv", "/disk/p/taken.scv", "/p/kept.scv"}));

    // The second pair collides with a tracked path that must stay unique: the first is undone.
    EXPECT_THROW(store::rewrite_stored_paths(
                     {{"/p/kept.scv", "/disk/p/kept.scv"}, {"/disk/p/a.scv", "/disk/p/taken.scv"}}),
                 store::Error);
    // After the throw, the first pair's move of /p/kept.scv is undone as well.
    EXPECT_EQ(
        tracked_paths(db_path()),
        (std::vector<std::string>{"/disk/p/a.scv", "/disk/p/dir/b.scv", "/disk/p/taken.scv", "/p/kept.scv"}));
    // An empty list changes nothing and returns 0.
    EXPECT_EQ(store::rewrite_stored_paths({}), 0);
}

} // namespace

namespace {

TEST_F(BackupTest, CarriedSecretsOpenSealedAndSignedSettingsOnAFreshKeyring)
{
    store::set_config("offline_totp_secret", "JBFHX9CSUMMI2IFV");
    store::set_config("policy_max_file_size_mb", "5");
    // Both carried secrets must be present; the sealing key is 32 bytes.
    const store::BackupSecrets carried = store::read_backup_secrets();
    ASSERT_TRUE(carried.sealing_key && carried.signing_secret);
    EXPECT_EQ(carried.sealing_key->size(), 32u);

    // Another machine: the same database, a keyring that never saw these keys.
    const tests::ScopedEnv keyring("TARNWICK_FAKE_SECRET_DIR", (root() / "other-keyring").string());
    // With another secret directory and the cached copies dropped, the sealed setting reads as
    // empty and the signature no longer verifies.
    store::detail::forget_cached_secrets();
    EXPECT_EQ(store::get_config("offline_totp_secret"), "");
    EXPECT_FALSE(store::verify_config_signature().valid);

    // Writes the carried secrets into the slots and returns what those slots held before.
    const store::BackupSecrets previous = store::install_backup_secrets(carried);
    EXPECT_EQ(store::get_config("offline_totp_secret"), "JBFHX9CSUMMI2IFV");
    EXPECT_TRUE(store::verify_config_signature().valid);

    // Putting back what the slots held undoes the install: the sealing slot was empty.
    ASSERT_TRUE(previous.sealing_key.has_value());
    EXPECT_TRUE(previous.sealing_key->empty());
    // Reinstalling previous, whose sealing key is present but empty, puts the sealing slot back to
    // empty.
    static_cast<void>(store::install_backup_secrets(previous));
    EXPECT_EQ(store::get_config("offline_totp_secret"), "");
    EXPECT_FALSE(store::verify_config_signature().valid);
}

} // namespace
