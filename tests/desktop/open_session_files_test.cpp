#include "desktop/open_session_files.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t entries_in(const fs::path& folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder)) {
        ++count;
    }
    return count;
}

TEST(OpenSessionFiles, SessionFoldersArePrivateAndRemovedWithTheirCopy)
{
    tests::TempDir dir("sessions");
    const fs::path root = dir / "open_sessions";
    const fs::path first = desktop::create_session_folder(root);
    const fs::path second = desktop::create_session_folder(root);
    EXPECT_NE(first, second);
    for (const fs::path& folder : {first, second}) {
        const std::string name = folder.filename().string();
        EXPECT_EQ(folder.parent_path(), root);
        ASSERT_EQ(name.size(), std::string("session-").size() + 12) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 8), std::string::npos) << name;
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    }

    // A read-only copy and whatever else the folder holds go; the other session stays.
    const fs::path copy = first / "report.txt";
    tests::write_file(copy, "secret");
    fs::permissions(copy, fs::perms::owner_read);
    tests::write_file(first / "leftover.plain.tmp", "secret too");
    desktop::remove_temp_path(copy);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));

    // Outside a session folder only the file itself goes.
    const fs::path loose = dir / "loose.txt";
    tests::write_file(loose, "x");
    tests::write_file(dir / "neighbour.txt", "y");
    desktop::remove_temp_path(loose);
    EXPECT_FALSE(fs::exists(loose));
    EXPECT_TRUE(fs::exists(dir / "neighbour.txt"));
}

TEST(OpenSessionFiles, StaleEntriesGoByAgeAndLinksAreNotFollowed)
{
    tests::TempDir dir("stale");
    const fs::path root = dir / "open_sessions";
    fs::create_directories(root / "session-old" / "inner");
    tests::write_file(root / "session-old" / "inner" / "copy.txt", "old");
    fs::create_directories(root / "session-young");
    tests::write_file(root / "old.txt", "old");
    tests::write_file(root / "young.txt", "young");
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    tests::write_file(outside / "keep.txt", "keep");
    fs::create_directory_symlink(outside, root / "link-old");

    const auto now = fs::file_time_type::clock::now();
    for (const char* name : {"session-old", "old.txt"}) {
        fs::last_write_time(root / name, now - 901s);
    }
    for (const char* name : {"session-young", "young.txt"}) {
        fs::last_write_time(root / name, now - 899s);
    }
    desktop::remove_stale_entries(root, 900s, now);
    EXPECT_FALSE(fs::exists(root / "session-old"));
    EXPECT_FALSE(fs::exists(root / "old.txt"));
    EXPECT_TRUE(fs::exists(root / "session-young"));
    EXPECT_TRUE(fs::exists(root / "young.txt"));
    // The link's target is as old as anything, but only the link itself may go.
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    desktop::remove_stale_entries(dir / "missing", 900s, now);
}

TEST(OpenSessionFiles, MoveBetweenFileSystemsCopiesSyncsAndRemovesTheSource)
{
    tests::TempDir dir("move");
    // Within one file system a rename.
    tests::write_file(dir / "a.txt", "alpha");
    desktop::move_file(dir / "a.txt", dir / "b.txt");
    EXPECT_EQ(tests::read_file(dir / "b.txt"), "alpha");
    EXPECT_FALSE(fs::exists(dir / "a.txt"));

    // /dev/shm is memory-backed; the build tree is on disk, so a rename between them fails
    // with EXDEV and the helper must take the copy path.
    struct stat shm
    {
    };
    struct stat build
    {
    };
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &build) != 0 ||
        shm.st_dev == build.st_dev) {
        GTEST_SKIP() << "no second file system to move between";
    }
    const fs::path source_dir = fs::path("/dev/shm") / ("tarnwick-move-" + dir.path().filename().string());
    fs::create_directories(source_dir);
    const fs::path source = source_dir / "plain.txt";
    tests::write_file(source, "plain content");
    tests::write_file(dir / "target.txt", "old content");
    desktop::move_file(source, dir / "target.txt");
    EXPECT_EQ(tests::read_file(dir / "target.txt"), "plain content");
    EXPECT_FALSE(fs::exists(source));
    // Nothing but the target is left beside it: the temporary name was renamed away.
    std::size_t siblings = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        siblings += entry.path().filename() == "b.txt" || entry.path().filename() == "target.txt" ? 0 : 1;
    }
    EXPECT_EQ(siblings, 0u);
    fs::remove_all(source_dir);
}

TEST(OpenSessionFiles, ReplaceWithCopyIsAllOrNothing)
{
    tests::TempDir dir("replace");
    tests::write_file(dir / "version", "restored");
    tests::write_file(dir / "target", "current");
    const auto stamp = fs::last_write_time(dir / "version") - 3600s;
    fs::last_write_time(dir / "version", stamp);
    desktop::replace_with_copy(dir / "version", dir / "target");
    EXPECT_EQ(tests::read_file(dir / "target"), "restored");
    EXPECT_EQ(fs::last_write_time(dir / "target"), stamp);
    EXPECT_EQ(tests::read_file(dir / "version"), "restored");
    EXPECT_EQ(entries_in(dir.path()), 2u);

    // A missing source leaves the target untouched and nothing behind.
    EXPECT_THROW(desktop::replace_with_copy(dir / "missing", dir / "target"), std::exception);
    EXPECT_EQ(tests::read_file(dir / "target"), "restored");
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(OpenSessionFiles, InsideFolderResolvesDotsAndLinks)
{
    tests::TempDir dir("inside");
    fs::create_directories(dir / "versions");
    tests::write_file(dir / "versions" / "a.version", "v");
    tests::write_file(dir / "elsewhere", "e");
    fs::create_symlink(dir / "elsewhere", dir / "versions" / "link.version");
    EXPECT_TRUE(desktop::is_inside_folder(dir / "versions" / "a.version", dir / "versions"));
    EXPECT_FALSE(desktop::is_inside_folder(dir / "versions" / ".." / "elsewhere", dir / "versions"));
    EXPECT_FALSE(desktop::is_inside_folder(dir / "versions" / "link.version", dir / "versions"));
    EXPECT_FALSE(desktop::is_inside_folder(dir / "versions", dir / "versions"));
    EXPECT_FALSE(desktop::is_inside_folder(dir / "versions-2" / "a", dir / "versions"));
}

TEST(OpenSessionFiles, Sha256OfContent)
{
    tests::TempDir dir("sha");
    tests::write_file(dir / "abc", "abc");
    // FIPS 180-2, appendix B.1.
    EXPECT_EQ(desktop::file_sha256(dir / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(desktop::file_sha256(dir / "missing"), "");
}

} // namespace
