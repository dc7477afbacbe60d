/*
 * Tests move_vault_entries, which moves vault entries from one payload folder to another and
 * rewrites the tracked_files rows in the database to match. The fixture builds a source and a
 * target payload with plain files, a nested folder and a name present on both sides. It also adds
 * working files with temporary suffixes and tracks three source paths. The tests check what is
 * moved and what is kept. They also check that a database conflict leaves both the files and the
 * rows untouched. An interrupted copy must be replaced, and a missing source folder must be a
 * quiet no-op.
 */
#include "desktop/vault/container_migration.h"
#include "store/secure_db.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;

std::vector<std::string> tracked_paths()
{
    // Opens a new connection for each call and sorts the result, so comparisons do not depend on
    // insertion order.
    store::Connection conn = store::Connection::open(store::get_db_path());
    std::vector<std::string> out;
    for (const auto& row : conn.query("SELECT target_path FROM tracked_files ORDER BY target_path")) {
        out.push_back(row.text("target_path"));
    }
    return out;
}

void track(const fs::path& path)
{
    store::Connection conn = store::Connection::open(store::get_db_path());
    // Both timestamps are set to the current UTC time; the label is a fixed dummy.
    conn.execute(
        "INSERT INTO tracked_files (target_path, display_label, created_at, updated_at) VALUES (?, ?, ?, ?)",
        {path.string(), "label", store::utc_now(), store::utc_now()});
}

// Reduces paths to their file names and sorts them, so the result order of move_vault_entries does
// not matter.
std::vector<std::string> names(const std::vector<fs::path>& paths)
{
    std::vector<std::string> out;
    for (const auto& path : paths) {
        out.push_back(path.filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class VaultMoveTest : public tests::DataDirTest
{
protected:
    void SetUp() override
    {
        tests::DataDirTest::SetUp();
        // Runs after the base SetUp, then the schema is created before any row is tracked.
        store::init_database();
        m_from = root() / "default/payload";
        m_to = root() / "disk/payload";
        fs::create_directories(m_from);
        fs::create_directories(m_to);
        tests::write_file(m_from / "a.scv", std::string(70000, 'a'));
        tests::write_file(m_from / "dir/b.scv", "bee");
        tests::write_file(m_from / "dir/sub/c.scv", "sea");
        // same.scv exists on both sides; the target copy must survive untouched.
        tests::write_file(m_from / "same.scv", "default copy");
        tests::write_file(m_to / "same.scv", "disk copy");
        // Working files with these suffixes, and the marker file, must stay in the source.
        for (const char* name :
             {"x.scv.partial", "y.relock.tmp", "z.repack.plain", "w.plain.tmp", ".secure_locked"}) {
            tests::write_file(m_from / name, "working");
        }
        // dir/sub/c.scv is left untracked; only three rows exist.
        track(m_from / "a.scv");
        track(m_from / "dir/b.scv");
        track(m_from / "same.scv");
    }

    fs::path m_from;
    fs::path m_to;
};

TEST_F(VaultMoveTest, MovesEntriesAndTheCatalogueLeavingWorkingFilesAndTakenNames)
{
    const desktop::VaultMoveResult result = desktop::move_vault_entries(m_from, m_to);

    EXPECT_TRUE(result.failures.empty());
    // Only top-level names are reported: "dir" moves as a whole, with its nested files.
    EXPECT_EQ(names(result.moved), (std::vector<std::string>{"a.scv", "dir"}));
    EXPECT_EQ(
        names(result.kept),
        (std::vector<std::string>{
            ".secure_locked", "same.scv", "w.plain.tmp", "x.scv.partial", "y.relock.tmp", "z.repack.plain"}));
    EXPECT_EQ(tests::read_file(m_to / "a.scv"), std::string(70000, 'a'));
    EXPECT_EQ(tests::read_file(m_to / "dir/sub/c.scv"), "sea");
    EXPECT_FALSE(fs::exists(m_from / "a.scv"));
    EXPECT_FALSE(fs::exists(m_from / "dir"));
    EXPECT_EQ(tests::read_file(m_from / "same.scv"), "default copy");
    EXPECT_EQ(tests::read_file(m_to / "same.scv"), "disk copy");
    EXPECT_TRUE(fs::exists(m_from / "x.scv.partial"));
    // The marker is neither moved nor copied.
    EXPECT_FALSE(fs::exists(m_to / ".secure_locked"));
    // No temporary .partial copy may remain in the target after a successful move.
    for (const auto& entry : fs::directory_iterator(m_to)) {
        EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
    }
    // Rows are sorted: same.scv keeps its source path, while a.scv and dir/b.scv now point into
    // the target.
    EXPECT_EQ(tracked_paths(),
              (std::vector<std::string>{
                  (m_from / "same.scv").string(), (m_to / "a.scv").string(), (m_to / "dir/b.scv").string()}));
}

TEST_F(VaultMoveTest, NothingMovesWhenTheCatalogueCannotFollow)
{
    // A stale row already names the target of a.scv: the unique path cannot be rewritten.
    track(m_to / "a.scv");
    // The stale row makes the database rewrite fail, so the whole move must be undone.
    const auto before = tracked_paths();

    const desktop::VaultMoveResult result = desktop::move_vault_entries(m_from, m_to);

    // All or nothing: no entry is reported moved, files stay in the source, and the rows match the
    // state before the call.
    EXPECT_TRUE(result.moved.empty());
    EXPECT_FALSE(result.failures.empty());
    EXPECT_EQ(tests::read_file(m_from / "a.scv"), std::string(70000, 'a'));
    EXPECT_EQ(tests::read_file(m_from / "dir/b.scv"), "bee");
    EXPECT_FALSE(fs::exists(m_to / "a.scv"));
    EXPECT_FALSE(fs::exists(m_to / "dir"));
    EXPECT_EQ(tracked_paths(), before);
}

TEST_F(VaultMoveTest, AnInterruptedCopyIsReplacedAndAMissingSourceFolderMovesNothing)
{
    // A leftover from an interrupted copy of a.scv must be overwritten and cleaned up, not block
    // the move.
    tests::write_file(m_to / ("a.scv" + std::string(".moving.partial")), "half");
    const desktop::VaultMoveResult result = desktop::move_vault_entries(m_from, m_to);
    EXPECT_EQ(tests::read_file(m_to / "a.scv"), std::string(70000, 'a'));
    EXPECT_FALSE(fs::exists(m_to / "a.scv.moving.partial"));

    // A missing source folder yields an empty result with no failures.
    const desktop::VaultMoveResult none = desktop::move_vault_entries(root() / "absent", m_to);
    EXPECT_TRUE(none.moved.empty());
    EXPECT_TRUE(none.failures.empty());
}

} // namespace
