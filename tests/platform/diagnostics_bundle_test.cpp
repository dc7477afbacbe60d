/*
 * Tests the diagnostics bundle export. Each test starts from a fresh data directory that holds one
 * logged event, calls the export functions, and then reads the zip back with libzip to check
 * entries, compression and signatures. read_bundle returns every entry in archive order.
 * BundleEntry's defaulted equality and PrintTo let whole vectors be compared and printed readably.
 * The cases cover extras that are skipped, order and base names when names repeat, an HMAC
 * signature beside the bundle, an empty archive, outputs that clash with inputs, and cleanup after
 * signing fails.
 */
#include "platform/app_runtime.h"
#include "platform/diagnostics_bundle.h"
#include "store/settings.h"
#include "tests/platform/openssl_hmac.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <ostream>

namespace {
namespace fs = std::filesystem;
using tests::openssl_hmac_hex;

// One entry as read back from the archive: its stored name, its uncompressed bytes and its libzip
// compression method, which stays -1 until it is read.
struct BundleEntry
{
    std::string name;
    std::string content;
    int compression = -1;
    bool operator==(const BundleEntry&) const = default;
};

// gtest calls this when a comparison fails; it prints the content size instead of the bytes, so
// the 200000-byte entry does not flood the output.
void PrintTo(const BundleEntry& entry, std::ostream* out)
{
    *out << "{" << entry.name << ", " << entry.content.size() << " bytes, method " << entry.compression
         << "}";
}

// Everything the archive holds, in archive order, read back with the archive
// library's reader (which tolerates repeated names).
std::vector<BundleEntry> read_bundle(const fs::path& path)
{
    int error = 0;
    // On failure libzip puts its error code in `error`; the empty vector then makes the caller's
    // size or equality check fail as well.
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
        ADD_FAILURE() << "cannot open " << path << " (libzip error " << error << ")";
        return {};
    }
    std::vector<BundleEntry> entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        EXPECT_EQ(zip_stat_index(archive, index, 0, &st), 0);
        // The buffer is sized from the stat's uncompressed size, so zip_fread must fill it exactly
        // for the entry to match.
        std::string content(st.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, index, 0);
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            EXPECT_EQ(zip_fread(file, content.data(), content.size()),
                      static_cast<zip_int64_t>(content.size()));
            zip_fclose(file);
        }
        // ZIP_FL_ENC_RAW returns the name bytes unconverted, so non-ASCII UTF-8 names compare byte
        // for byte with path.filename().string().
        entries.push_back({zip_get_name(archive, index, ZIP_FL_ENC_RAW), content, st.comp_method});
    }
    zip_close(archive);
    return entries;
}

// SetUp logs one event so the log file exists and is non-empty, and keeps its text so tests can
// expect the log entry's exact content.
class DiagnosticsBundleTest : public tests::DataDirTest
{
protected:
    void SetUp() override
    {
        tests::DataDirTest::SetUp();
        platform::log_event("status", {{"message", "bundle test"}});
        m_log = tests::read_file(platform::get_log_path());
        // Without this, a test could compare against an empty log and pass for the wrong reason.
        ASSERT_FALSE(m_log.empty());
    }
    const std::string& log_text() const { return m_log; }

private:
    std::string m_log;
};

TEST_F(DiagnosticsBundleTest, MissingAndNonRegularExtrasAreSkipped)
{
    // A folder and a path that does not exist are both given as extras; the "exports/nested"
    // parents do not exist yet, so the export has to create them.
    fs::create_directories(root() / "a-folder");
    const fs::path out = root() / "exports" / "nested" / "diag.zip";
    EXPECT_EQ(platform::export_diagnostics_bundle(out, {root() / "missing.db", root() / "a-folder"}), out);

    const auto entries = read_bundle(out);
    // Only the log is left, stored with deflate.
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0], (BundleEntry{"tarnwick.jsonl", log_text(), ZIP_CM_DEFLATE}));
}

TEST_F(DiagnosticsBundleTest, EntriesKeepOrderAndBaseNamesEvenWhenNamesRepeat)
{
    // Names that repeat: plain ASCII, non-ASCII UTF-8, a single character, and
    // the log's own name.
    const std::vector<std::pair<fs::path, std::string>> files = {
        {root() / "one" / "notes.txt", "first notes"},
        {root() / "two" / "notes.txt", "second notes"},
        {root() / "one" / "r\xc3\xa9sum\xc3\xa9.txt", "first r\xc3\xa9sum\xc3\xa9"},
        {root() / "two" / "r\xc3\xa9sum\xc3\xa9.txt", "second r\xc3\xa9sum\xc3\xa9"},
        {root() / "one" / "a", "x"},
        {root() / "two" / "a", std::string(200000, 'y')},
        {root() / "three" / "a", ""},
        {root() / "one" / "tarnwick.jsonl", "not the real log"},
    };
    std::vector<fs::path> extras;
    // The log comes first, and the extras follow in the order they were passed.
    std::vector<BundleEntry> expected = {{"tarnwick.jsonl", log_text(), ZIP_CM_DEFLATE}};
    for (const auto& [path, content] : files) {
        tests::write_file(path, content);
        extras.push_back(path);
        // Only the base name is expected, so the "one", "two" and "three" parents are dropped and
        // names repeat, including a second entry with the log's name.
        expected.push_back({path.filename().string(), content, ZIP_CM_DEFLATE});
    }
    const fs::path out = root() / "diag.zip";
    // A file that is not an archive already sits at the output path, and the export must replace
    // it.
    tests::write_file(out, "an older file that is not an archive");

    platform::export_diagnostics_bundle(out, extras);
    EXPECT_EQ(read_bundle(out), expected);
}

TEST_F(DiagnosticsBundleTest, SignatureIsTheHmacOfTheBundleUnderTheAuditKeyText)
{
    tests::write_file(root() / "secure_terminal.db", "database bytes");
    const fs::path out = root() / "support" / "diag.zip";
    const auto signed_bundle =
        platform::export_signed_diagnostics_bundle(out, {root() / "secure_terminal.db"});

    EXPECT_EQ(signed_bundle.bundle_path, out);
    // The signature path is the bundle path with ".sig" appended.
    EXPECT_EQ(signed_bundle.signature_path, root() / "support" / "diag.zip.sig");
    // Two entries: the log and the database file.
    EXPECT_EQ(read_bundle(out).size(), 2U);

    const std::string key = store::get_or_create_audit_signing_key();
    const std::string signature = tests::read_file(signed_bundle.signature_path);
    EXPECT_EQ(signature.size(), 64U);
    // The expected value is computed separately, over the bundle on disk, with the audit signing
    // key.
    EXPECT_EQ(signature, openssl_hmac_hex(key, out));

    // A second export replaces the signature with the one of the new bundle.
    platform::log_event("status", {{"message", "more"}});
    // The new log event changes the log's bytes, so the bundle differs and so must its signature.
    const auto again = platform::export_signed_diagnostics_bundle(out, {});
    EXPECT_NE(tests::read_file(again.signature_path), signature);
    EXPECT_EQ(tests::read_file(again.signature_path), openssl_hmac_hex(key, out));
}

TEST_F(DiagnosticsBundleTest, BundleWithNothingToPackIsAnEmptyArchive)
{
    // With the log gone there is nothing to pack, yet a valid zip file with zero entries must
    // still be written.
    fs::remove(platform::get_log_path());
    const fs::path out = root() / "empty.zip";
    platform::export_diagnostics_bundle(out, {root() / "missing"});
    ASSERT_TRUE(fs::is_regular_file(out));
    EXPECT_TRUE(read_bundle(out).empty());
}

TEST_F(DiagnosticsBundleTest, UnwritableOutputFails)
{
    tests::write_file(root() / "blocker", "x");
    // "blocker" is a regular file, so the output's parent folder cannot be created; any
    // std::exception is accepted.
    EXPECT_THROW(platform::export_diagnostics_bundle(root() / "blocker" / "diag.zip", {}), std::exception);
}

// Pointed at the live database (or anything else the bundle reads or the
// program keeps open), the export must refuse before it writes a byte.
TEST_F(DiagnosticsBundleTest, OutputThatIsOrHoldsAnInputIsRefused)
{
    // Writing a setting opens the database, so the write-ahead and shared-memory files sit beside
    // it.
    store::set_config("app_language", "de"); // a live database with its -wal beside it
    const fs::path db = db_path();
    const fs::path extras = root() / "extras";
    tests::write_file(extras / "notes.txt", "notes");
    // The symlink and the hard link reach inputs under other names, so a refusal cannot rest on
    // comparing path text alone.
    fs::create_symlink(db, root() / "db-link");
    fs::create_hard_link(extras / "notes.txt", root() / "notes-hard-link");
    // taken.zip.sig is passed as an input, so the output taken.zip must be refused because its
    // signature would land on that file.
    tests::write_file(root() / "taken.zip.sig", "a file the signature would replace");

    struct Case
    {
        std::string name;
        fs::path output;
    };
    const std::vector<Case> cases = {
        {"the database", db},
        {"the database spelled another way", data_dir() / ".." / "data" / "./secure_terminal.db"},
        {"a link to the database", root() / "db-link"},
        {"the write-ahead log", fs::path(db.string() + "-wal")},
        {"the shared-memory file", fs::path(db.string() + "-shm")},
        {"the structured log", platform::get_log_path()},
        {"an extra input", extras / "notes.txt"},
        {"a hard link to an extra input", root() / "notes-hard-link"},
        {"inside an input folder", extras / "diag.zip"},
        {"signature over an input", root() / "taken.zip"},
    };
    const std::string db_before = tests::read_file(db);
    const std::string log_before = tests::read_file(platform::get_log_path());
    // Each case must throw a core::Error carrying the message; returning normally counts as a
    // failure, and SCOPED_TRACE names the case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)platform::export_signed_diagnostics_bundle(
                c.output, {db, extras, extras / "notes.txt", root() / "taken.zip.sig"});
            ADD_FAILURE() << "the bundle was written over " << c.output;
        } catch (const core::Error& e) {
            EXPECT_NE(std::string(e.what()).find("Cannot write diagnostics bundle"), std::string::npos)
                << e.what();
        }
    }
    // After all the refusals every input is unchanged byte for byte, and the database still
    // answers queries.
    EXPECT_EQ(tests::read_file(db), db_before);
    EXPECT_EQ(tests::read_file(platform::get_log_path()), log_before);
    EXPECT_EQ(tests::read_file(extras / "notes.txt"), "notes");
    EXPECT_EQ(tests::read_file(root() / "taken.zip.sig"), "a file the signature would replace");
    EXPECT_EQ(store::get_config("app_language"), "de") << "the database still opens";

    // Beside them, under a name of its own, the bundle is written as before,
    // and no temporary file is left behind.
    const fs::path out = data_dir() / "diag.zip";
    (void)platform::export_signed_diagnostics_bundle(out, {db});
    // Two entries: the log and the database.
    EXPECT_EQ(read_bundle(out).size(), 2U);
    // No file whose name contains ".tmp-" may remain in the data folder.
    for (const auto& entry : fs::directory_iterator(data_dir())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

TEST_F(DiagnosticsBundleTest, FailedSigningRemovesTheUnsignedBundle)
{
    const fs::path out = root() / "diag.zip";
    // Dropping the cached secrets makes signing look up the key again, and the variable, set only
    // for this scope, makes that lookup fail.
    store::detail::forget_cached_secrets();
    tests::ScopedEnv failing("TARNWICK_FAKE_SECRET_TOOL_FAIL", "1");
    EXPECT_THROW((void)platform::export_signed_diagnostics_bundle(out, {}), core::Error);
    // Neither the unsigned bundle nor a signature may be left behind.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(root() / "diag.zip.sig"));
}

} // namespace
