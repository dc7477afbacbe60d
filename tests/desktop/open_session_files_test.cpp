/*
 * Tests the helpers behind plain copies handed out from the vault: creating and removing session
 * folders, clearing the temporary root while keeping only edited copies, moving files within and
 * across file systems, replacing a file with a copy, path containment, and content digests. Each
 * test works in its own tests::TempDir directory and checks the files left on disk after each
 * call. The copy records written through write_open_copy_record feed
 * clear_temp_root_keeping_edits, which compares each copy's current digest with the one recorded
 * when it was handed out.
 */
#include "desktop/open/open_copy_files.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts every entry at any depth below folder, files and directories alike. The folder itself is
// not counted. The count is used to show that nothing was left beside the files a test expects.
std::size_t entries_in(const fs::path& folder)
{
    std::size_t count = 0;
    // No error_code overload is used, so a missing folder makes the iterator constructor throw and
    // fails the test.
    for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder)) {
        ++count;
    }
    return count;
}

TEST(OpenSessionFiles, SessionFoldersArePrivateAndRemovedWithTheirCopy)
{
    tests::TempDir dir("sessions");
    const fs::path root = dir / "open_sessions";
    // Two calls under the same root must give distinct folders. The root need not exist
    // beforehand.
    const fs::path first = desktop::create_session_folder(root);
    const fs::path second = desktop::create_session_folder(root);
    EXPECT_NE(first, second);
    for (const fs::path& folder : {first, second}) {
        const std::string name = folder.filename().string();
        EXPECT_EQ(folder.parent_path(), root);
        // A name is "session-" followed by exactly 12 characters, 20 in all. The next check starts
        // at index 8, the length of the prefix, and requires every one of those 12 characters to
        // be a lowercase hex digit.
        ASSERT_EQ(name.size(), std::string("session-").size() + 12) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 8), std::string::npos) << name;
        // Masking with perms::all drops the setuid, setgid and sticky bits, so the folder must be
        // exactly 0700: owner only.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    }

    // A read-only copy and whatever else the folder holds go; the other session stays.
    const fs::path copy = first / "report.txt";
    tests::write_file(copy, "secret");
    // The copy is made owner-read only, as a handed-out copy is, so removal must succeed without
    // write permission on the file.
    fs::permissions(copy, fs::perms::owner_read);
    tests::write_file(first / "leftover.plain.tmp", "secret too");
    // Only the copy's path is passed, yet its whole session folder goes, including the unrelated
    // leftover file.
    desktop::remove_temp_path(copy);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));

    // Outside a session folder only the file itself goes.
    const fs::path loose = dir / "loose.txt";
    tests::write_file(loose, "x");
    tests::write_file(dir / "neighbour.txt", "y");
    // dir is not a session folder, so only loose.txt is deleted and its neighbour stays.
    desktop::remove_temp_path(loose);
    EXPECT_FALSE(fs::exists(loose));
    EXPECT_TRUE(fs::exists(dir / "neighbour.txt"));
}

TEST(OpenSessionFiles, TheTemporaryRootIsClearedOfAllButCopiesWithEdits)
{
    tests::TempDir dir("leftovers");
    const fs::path root = dir / "open_sessions";
    // A copy as handed out, the same copy edited, a folder without a record, a record naming a
    // copy outside its folder, a scratch folder and a loose file.
    const auto handed_out = [&root](const std::string& folder_name, const std::string& copy_name) {
        const fs::path folder = root / folder_name;
        tests::write_file(folder / copy_name, "as handed out");
        desktop::write_open_copy_record(
            folder, {"/vault/" + copy_name, copy_name, desktop::file_sha256(folder / copy_name)});
        fs::permissions(folder / copy_name, fs::perms::owner_read);
        return folder;
    };
    const fs::path unchanged = handed_out("session-000000000001", "same.txt");
    const fs::path edited = handed_out("session-000000000002", "edited.txt");
    // Made writable again only so that write_file can change it; the new content no longer matches
    // the recorded digest.
    fs::permissions(edited / "edited.txt", fs::perms::owner_read | fs::perms::owner_write);
    tests::write_file(edited / "edited.txt", "as handed out, and changed");
    // A session folder with a file but no record.
    tests::write_file(root / "session-000000000003" / "half-open.preview", "no record");
    const fs::path escaping = root / "session-000000000004";
    tests::write_file(escaping / "x.txt", "x");
    // The record's copy name points outside its folder, and the digest "0" matches no content.
    desktop::write_open_copy_record(escaping, {"/vault/x.txt", "../x.txt", "0"});
    // Neither a session folder nor a record: removed like everything else without edits.
    tests::write_file(root / "temp_search" / "found.txt", "found");
    tests::write_file(root / "loose.txt", "loose");
    const fs::path outside = dir / "outside";
    tests::write_file(outside / "keep.txt", "keep");
    // A symlink named like a session folder and pointing outside the root; removing it must not
    // touch outside/keep.txt.
    fs::create_directory_symlink(outside, root / "session-link");

    // Only the edited copy is returned and kept; the unchanged copy, the folder without a record,
    // the escaping record, the scratch folder, the loose file and the link all go.
    const auto kept = desktop::clear_temp_root_keeping_edits(root);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].session_folder, edited);
    EXPECT_EQ(kept[0].copy, edited / "edited.txt");
    EXPECT_EQ(kept[0].target, fs::path("/vault/edited.txt"));
    EXPECT_TRUE(fs::exists(edited / "edited.txt"));
    // Three entries: the edited session folder, its copy and its record file.
    EXPECT_EQ(entries_in(root), 3u) << "only the edited copy and its record remain";
    // A link is removed, never followed.
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    const auto record = desktop::read_open_copy_record(edited);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->copy_name, "edited.txt");
    // The record stays owner read and write only after the clearing pass.
    EXPECT_EQ(fs::status(edited / desktop::OPEN_COPY_RECORD_NAME).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A root that does not exist yields an empty list rather than an error.
    EXPECT_TRUE(desktop::clear_temp_root_keeping_edits(dir / "missing").empty());
}

TEST(OpenSessionFiles, MoveBetweenFileSystemsCopiesSyncsAndRemovesTheSource)
{
    tests::TempDir dir("move");
    // Within one file system a rename.
    tests::write_file(dir / "a.txt", "alpha");
    // Source and target share a directory, so the move is a plain rename.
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
    // The move is only across file systems when /dev/shm and the test directory report different
    // st_dev; otherwise the rest cannot show the copy path.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &build) != 0 ||
        shm.st_dev == build.st_dev) {
        GTEST_SKIP() << "no second file system to move between";
    }
    // The source folder name carries the test directory's name, so parallel runs do not write into
    // the same /dev/shm folder.
    const fs::path source_dir = fs::path("/dev/shm") / ("tarnwick-move-" + dir.path().filename().string());
    fs::create_directories(source_dir);
    const fs::path source = source_dir / "plain.txt";
    tests::write_file(source, "plain content");
    // The target already exists and must be overwritten by the moved content.
    tests::write_file(dir / "target.txt", "old content");
    desktop::move_file(source, dir / "target.txt");
    EXPECT_EQ(tests::read_file(dir / "target.txt"), "plain content");
    EXPECT_FALSE(fs::exists(source));
    // Nothing but the target is left beside it: the temporary name was renamed away.
    std::size_t siblings = 0;
    // Counts any entry other than the two expected files; a temporary name left by the copy path
    // would make the count nonzero.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        siblings += entry.path().filename() == "b.txt" || entry.path().filename() == "target.txt" ? 0 : 1;
    }
    EXPECT_EQ(siblings, 0u);
    // /dev/shm lies outside the TempDir, so the test removes its folder itself.
    fs::remove_all(source_dir);
}

TEST(OpenSessionFiles, ReplaceWithCopyIsAllOrNothing)
{
    tests::TempDir dir("replace");
    tests::write_file(dir / "version", "restored");
    tests::write_file(dir / "target", "current");
    // The source is back-dated by an hour so that the check on the target shows the timestamp was
    // carried over and not set to the time of the copy.
    const auto stamp = fs::last_write_time(dir / "version") - 3600s;
    fs::last_write_time(dir / "version", stamp);
    desktop::replace_with_copy(dir / "version", dir / "target");
    EXPECT_EQ(tests::read_file(dir / "target"), "restored");
    EXPECT_EQ(fs::last_write_time(dir / "target"), stamp);
    // The source is left in place: this is a copy, not a move.
    EXPECT_EQ(tests::read_file(dir / "version"), "restored");
    // Two entries: the version and the target, with no temporary file beside them.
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
    // A link inside versions whose target lies outside it.
    fs::create_symlink(dir / "elsewhere", dir / "versions" / "link.version");
    EXPECT_TRUE(desktop::is_inside_folder(dir / "versions" / "a.version", dir / "versions"));
    // The lexical ".." is resolved, so this names dir/elsewhere.
    EXPECT_FALSE(desktop::is_inside_folder(dir / "versions" / ".." / "elsewhere", dir / "versions"));
    // The link is followed to its target, which is outside the folder.
    EXPECT_FALSE(desktop::is_inside_folder(dir / "versions" / "link.version", dir / "versions"));
    // The folder is not inside itself.
    EXPECT_FALSE(desktop::is_inside_folder(dir / "versions", dir / "versions"));
    // "versions-2" shares the folder's name as a string prefix, yet it is a sibling and must not
    // count as inside.
    EXPECT_FALSE(desktop::is_inside_folder(dir / "versions-2" / "a", dir / "versions"));
}

TEST(OpenSessionFiles, Sha256OfContent)
{
    tests::TempDir dir("sha");
    tests::write_file(dir / "abc", "abc");
    // FIPS 180-2, appendix B.1.
    EXPECT_EQ(desktop::file_sha256(dir / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A file that cannot be read gives an empty string instead of throwing.
    EXPECT_EQ(desktop::file_sha256(dir / "missing"), "");
}

} // namespace
