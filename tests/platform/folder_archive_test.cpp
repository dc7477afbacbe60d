/*
 * Tests writing a folder into a zip archive and extracting an archive only after checking every
 * entry. make_archive builds test archives with libzip, optionally with Unix mode bits. It then
 * rewrites names in the raw bytes to get names libzip will not write. entry_method_names lists
 * each entry with its compression. The cases cover skipped working folders and suffixes, the
 * output archive inside the folder, empty folders, an unreadable folder, hostile archives that
 * must be refused whole, folder entries, and top-level files that are skipped or replaced.
 */
#include "core/errors.h"
#include "platform/folder_archive.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

// One entry to write: its name, its content and optional Unix mode bits; a symlink entry's content
// is its target.
struct Entry
{
    std::string name;
    std::string content;
    zip_uint32_t unix_mode = 0; // 0: no Unix attributes set
    /// A name of the same length written over `name` in the finished file, for
    /// names libzip itself will not write (NUL bytes, duplicates).
    std::string patched = {};
};

/// Writes entries exactly as named, then applies each entry's patched name.
void make_archive(const fs::path& path, const std::vector<Entry>& entries)
{
    int code = 0;
    // ZIP_TRUNCATE discards whatever the file held before.
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(zip, nullptr);
    for (const auto& entry : entries) {
        // With freep 0, libzip reads the caller's buffer until zip_close, which works because
        // `entries` outlives the close.
        zip_source_t* source = zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
        // ZIP_FL_ENC_RAW stores the name bytes as given, so backslashes, drive letters and "../"
        // reach the archive unchanged.
        const zip_int64_t index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
        ASSERT_GE(index, 0) << zip_strerror(zip);
        if (entry.unix_mode != 0) {
            zip_file_set_external_attributes(
                zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, entry.unix_mode << 16);
        }
    }
    ASSERT_EQ(zip_close(zip), 0);
    // Every occurrence of the name is replaced, in the local header and in the central directory,
    // and keeping the same length leaves all offsets valid.
    std::string bytes = tests::read_file(path);
    for (const auto& entry : entries) {
        ASSERT_TRUE(entry.patched.empty() || entry.patched.size() == entry.name.size());
        for (auto at = bytes.find(entry.name); !entry.patched.empty() && at != std::string::npos;
             at = bytes.find(entry.name, at + 1)) {
            bytes.replace(at, entry.name.size(), entry.patched);
        }
    }
    tests::write_file(path, bytes);
}

// Returns "name:deflate " or "name:stored " for each entry, or an empty string if the archive
// cannot be opened; zip_discard closes without writing.
std::string entry_method_names(const fs::path& archive)
{
    int code = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    std::string out;
    for (zip_int64_t i = 0; zip != nullptr && i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        out += std::string(st.name) + (st.comp_method == ZIP_CM_DEFLATE ? ":deflate " : ":stored ");
    }
    if (zip != nullptr) {
        zip_discard(zip);
    }
    return out;
}

TEST(FolderArchiveTest, RoundTripSkipsWorkingFilesAndTheArchiveItself)
{
    tests::TempDir dir("archive");
    const fs::path data = dir / "data";
    tests::write_file(data / "secure_terminal.db", "database");
    tests::write_file(data / "containers/default.securecontainer/payload/a b.txt.scv", "sealed");
    tests::write_file(data / "containers/default.securecontainer/payload/big.scv.partial", "half");
    tests::write_file(data / "docs/temp/kept.txt", "a nested temp folder is not a working folder");
    tests::write_file(data / "temp/scratch.txt", "skip");
    tests::write_file(data / "open_sessions/1/plain.txt", "skip");
    tests::write_file(data / "reports/x.plain.tmp", "skip");
    tests::write_file(data / "empty.txt", "");
    fs::create_directories(data / "empty_folder");
    // The link points outside the folder and must not be archived or followed.
    fs::create_symlink("/etc", data / "link_out");
    // The output path lies inside the folder being archived; the old file is replaced and never
    // packed into itself.
    tests::write_file(data / "tarnwick-backup.zip", "an older backup is replaced");

    const fs::path archive = data / "tarnwick-backup.zip";
    // The first list names folders skipped only at the top, so docs/temp is kept; the second lists
    // file suffixes to skip.
    const platform::FolderArchiveOptions options{
        {"temp", "open_sessions"}, {".partial", ".plain.tmp"}, {}, {}};
    const auto names = platform::write_folder_archive(data, archive, options);
    // Names come back sorted, the empty file is included, and the empty folder gets no entry.
    const std::vector<std::string> expected = {
        "containers/default.securecontainer/payload/a b.txt.scv",
        "docs/temp/kept.txt",
        "empty.txt",
        "secure_terminal.db",
    };
    EXPECT_EQ(names, expected);
    // No ".part" file may remain beside the archive after success.
    EXPECT_FALSE(fs::exists(archive.string() + ".part"));
    EXPECT_EQ(entry_method_names(archive),
              "containers/default.securecontainer/payload/a b.txt.scv:deflate docs/temp/kept.txt:deflate "
              "empty.txt:deflate secure_terminal.db:deflate ");

    const fs::path staging = dir / "staging";
    EXPECT_EQ(platform::extract_validated_archive(archive, staging), expected);
    EXPECT_EQ(tests::read_file(staging / "containers/default.securecontainer/payload/a b.txt.scv"), "sealed");
    EXPECT_EQ(tests::read_file(staging / "secure_terminal.db"), "database");
    EXPECT_EQ(tests::read_file(staging / "empty.txt"), "");
}

TEST(FolderArchiveTest, EmptyFolderGivesAnEmptyArchiveThatExtracts)
{
    tests::TempDir dir("archive-empty");
    fs::create_directories(dir / "data/temp");
    tests::write_file(dir / "data/temp/x", "skipped");
    const fs::path archive = dir / "out.zip";
    // Everything lies under the skipped "temp", so the archive is empty; extraction still creates
    // the staging folder.
    EXPECT_TRUE(platform::write_folder_archive(dir / "data", archive, {{"temp"}, {}, {}, {}}).empty());
    EXPECT_TRUE(platform::extract_validated_archive(archive, dir / "staging").empty());
    EXPECT_TRUE(fs::is_directory(dir / "staging"));
}

TEST(FolderArchiveTest, UnreadableFolderFailsAndKeepsTheEarlierArchive)
{
    // Root ignores permission bits, so the locked folder would still be readable.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permission bits do not bind root";
    }
    tests::TempDir dir("archive-unreadable");
    tests::write_file(dir / "data/ok.txt", "ok");
    tests::write_file(dir / "data/locked/secret.txt", "x");
    tests::write_file(dir / "out.zip", "earlier backup");
    fs::permissions(dir / "data/locked", fs::perms::none);

    EXPECT_THROW(platform::write_folder_archive(dir / "data", dir / "out.zip"), core::Error);
    // Permissions are restored so the temporary directory can be removed.
    fs::permissions(dir / "data/locked", fs::perms::owner_all);
    // The earlier file is kept byte for byte, and no partial file is left.
    EXPECT_EQ(tests::read_file(dir / "out.zip"), "earlier backup");
    EXPECT_FALSE(fs::exists(dir / "out.zip.part"));
}

TEST(FolderArchiveTest, HostileArchivesAreRefusedWholeWithNothingWritten)
{
    // Mode bits for symlink and FIFO entries, placed in the external attributes by make_archive.
    constexpr zip_uint32_t LINK = S_IFLNK | 0777;
    constexpr zip_uint32_t FIFO = S_IFIFO | 0644;
    const std::vector<std::pair<std::string, std::vector<Entry>>> cases = {
        {"parent step", {{"ok.txt", "ok"}, {"../x", "evil"}}},
        {"parent step inside", {{"ok.txt", "ok"}, {"a/../../x", "evil"}}},
        {"sibling prefix", {{"ok.txt", "ok"}, {"../data-evil/x", "evil"}}},
        {"absolute", {{"ok.txt", "ok"}, {"/etc/x", "evil"}}},
        {"backslashes", {{"ok.txt", "ok"}, {"a\\..\\x", "evil"}}},
        {"drive letter", {{"ok.txt", "ok"}, {"C:/x", "evil"}}},
        {"drive-relative", {{"ok.txt", "ok"}, {"c:x", "evil"}}},
        {"empty component", {{"ok.txt", "ok"}, {"a//x", "evil"}}},
        {"dot component", {{"ok.txt", "ok"}, {"./ok.txt", "evil"}}},
        {"NUL in name", {{"ok.txt", "ok"}, {"x.txt#y", "evil", 0, std::string("x.txt\0y", 7)}}},
        {"symlink then a file through it", {{"ok.txt", "ok"}, {"link", "/tmp", LINK}, {"link/x", "evil"}}},
        {"lone symlink", {{"ok.txt", "ok"}, {"link", "/etc/passwd", LINK}}},
        {"fifo", {{"ok.txt", "ok"}, {"pipe", "", FIFO}}},
        {"duplicate", {{"ok.txt", "ok"}, {"ok.tx#", "evil", 0, "ok.txt"}}},
        {"file used as a folder", {{"ok.txt", "ok"}, {"ok.txt/x", "evil"}}},
        {"folder entry and file of one name", {{"a/", ""}, {"a", "evil"}}},
    };
    // Each case gets its own directory; extraction must throw with the "Archive refused: " prefix
    // and create nothing, not even the staging parent, and nothing may escape to x or data-evil.
    for (const auto& [label, entries] : cases) {
        SCOPED_TRACE(label);
        tests::TempDir dir("hostile");
        const fs::path archive = dir / "in.zip";
        make_archive(archive, entries);
        const fs::path staging = dir / "restore/data";
        try {
            platform::extract_validated_archive(archive, staging);
            ADD_FAILURE() << "accepted";
        } catch (const core::Error& e) {
            EXPECT_TRUE(std::string_view(e.what()).starts_with("Archive refused: ")) << e.what();
        }
        EXPECT_FALSE(fs::exists(dir / "restore"));
        EXPECT_FALSE(fs::exists(dir / "x"));
        EXPECT_FALSE(fs::exists(dir / "data-evil"));
    }
}

TEST(FolderArchiveTest, PlainEntriesWithFolderEntriesExtract)
{
    tests::TempDir dir("plain");
    const fs::path archive = dir / "in.zip";
    make_archive(
        archive,
        {{"logs/", "", S_IFDIR | 0755}, {"logs/tarnwick.jsonl", "{}\n", S_IFREG | 0644}, {"a.b..c", "dots"}});
    // Folder entries are not listed among the returned names.
    EXPECT_EQ(platform::extract_validated_archive(archive, dir / "staging"),
              (std::vector<std::string>{"logs/tarnwick.jsonl", "a.b..c"}));
    EXPECT_EQ(tests::read_file(dir / "staging/a.b..c"), "dots");
    // Extraction into a staging folder that already exists is refused.
    EXPECT_THROW(platform::extract_validated_archive(archive, dir / "staging"), core::Error); // must be fresh
}

} // namespace

namespace {

TEST(FolderArchiveTest, TopLevelFilesCanBeLeftOutAndReplacedByExtraFiles)
{
    tests::TempDir dir("archive-extra");
    const fs::path data = dir / "data";
    tests::write_file(data / "secure_terminal.db", "live file");
    tests::write_file(data / "secure_terminal.db-wal", "live log");
    tests::write_file(data / "logs/secure_terminal.db-wal", "a deeper file of that name stays");
    tests::write_file(dir / "snapshot.db", "snapshot");

    platform::FolderArchiveOptions options;
    // Only the top-level write-ahead file is skipped; the one under logs/ stays.
    options.skip_top_level = {"secure_terminal.db-wal"};
    // The archive entry "secure_terminal.db" takes its bytes from snapshot.db instead of the live
    // file.
    options.extra_files = {{"secure_terminal.db", dir / "snapshot.db"}};
    const auto names = platform::write_folder_archive(data, dir / "out.zip", options);
    EXPECT_EQ(names, (std::vector<std::string>{"logs/secure_terminal.db-wal", "secure_terminal.db"}));
    const fs::path staging = dir / "staging";
    static_cast<void>(platform::extract_validated_archive(dir / "out.zip", staging));
    EXPECT_EQ(tests::read_file(staging / "secure_terminal.db"), "snapshot");

    // An extra-file name that steps out of the root is refused before bad.zip is created.
    options.extra_files = {{"../outside", dir / "snapshot.db"}};
    EXPECT_THROW(platform::write_folder_archive(data, dir / "bad.zip", options), core::Error);
    EXPECT_FALSE(fs::exists(dir / "bad.zip"));

    // A named file is left out wherever it lies, not only at the top.
    options.extra_files.clear();
    // skip_files matches by full path and leaves out the nested file; skip_top_level is still set,
    // and with extra_files cleared the live database is packed.
    options.skip_files = {data / "logs" / "secure_terminal.db-wal"};
    EXPECT_EQ(platform::write_folder_archive(data, dir / "skipped.zip", options),
              (std::vector<std::string>{"secure_terminal.db"}));
}

} // namespace
