/*
 * Exercises the store's security records: failure counters per file and per device that lock at
 * every fifth failure, trusted devices, secure notes and items, extension policies, trusted
 * recipients, managed users, policy snapshots, the metadata export and the management summary.
 * Every test uses the SecurityRecordsTest fixture, which freezes the store's wall clock and moves
 * it only through advance(). That makes timestamps such as lock_until and updated_at comparable
 * exactly with format_utc(clock_now()). Most tests check how inputs are normalised into one key,
 * how lists are ordered, and that secret values never reach exported JSON.
 */
#include "core/clock.h"
#include "core/errors.h"
#include "store/db.h"
#include "store/security_records.h"
#include "store/settings.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed wall clock that tests move by hand, so lock ends and "most recently
// updated" orders are exact.
class SecurityRecordsTest : public tests::DataDirTest
{
protected:
    // Runs the base setup first, then starts the frozen clock at a fixed UTC instant and installs
    // it as the store's time source.
    void SetUp() override
    {
        tests::DataDirTest::SetUp();
        m_now = *core::parse_utc("2025-03-01T09:15:02.000000+00:00");
        // The lambda captures this, so the hook must be replaced in TearDown before the fixture is
        // destroyed.
        core::set_clock_for_testing([this] {
            // The store may read the clock from several threads at once, as in
            // ConcurrentFailuresAllCount, so reads share m_mutex with advance().
            std::lock_guard lock(m_mutex);
            return m_now;
        });
    }
    void TearDown() override
    {
        // Replaces the lambda from SetUp with an empty function before the base teardown, so no
        // later code calls into a destroyed fixture.
        core::set_clock_for_testing({});
        tests::DataDirTest::TearDown();
    }
    // The only way time passes in these tests: two store writes with no advance() between them
    // carry the same timestamp.
    void advance(core::Clock::duration step)
    {
        std::lock_guard lock(m_mutex);
        m_now += step;
    }
    // Reads under the same lock, so expectations use exactly the instant the store saw.
    core::Clock::time_point clock_now()
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

private:
    std::mutex m_mutex;
    // The frozen current time, guarded by m_mutex.
    core::Clock::time_point m_now;
};

// Runs the body with the working folder set to `dir`, restoring it afterwards.
class ScopedWorkingDir
{
public:
    // Saves the process-wide working folder before switching it, so relative paths given to the
    // store resolve against dir until the object leaves scope.
    explicit ScopedWorkingDir(const fs::path& dir)
        : m_previous(fs::current_path())
    {
        fs::current_path(dir);
    }
    ~ScopedWorkingDir() { fs::current_path(m_previous); }

private:
    fs::path m_previous;
};

// Each round advances one minute before recording, so every lock end is computed from a distinct
// now. For example, the tenth failure at start+10min expects a lock_until of
// format_utc(start+20min). Between locks, lock_until reads as an empty string.
TEST_F(SecurityRecordsTest, WrongPasswordsLockAtEveryFifthFailure)
{
    struct Expected
    {
        int count;
        int lock_minutes;
    };
    // Failures 1..15: a lock of 5 minutes per step at 5, 10, 15; the failure
    // after a lock clears it again.
    const std::vector<Expected> table = {{1, 0},
                                         {2, 0},
                                         {3, 0},
                                         {4, 0},
                                         {5, 5},
                                         {6, 0},
                                         {7, 0},
                                         {8, 0},
                                         {9, 0},
                                         {10, 10},
                                         {11, 0},
                                         {12, 0},
                                         {13, 0},
                                         {14, 0},
                                         {15, 15}};
    // The file is never created; the file-level counter is keyed on the path alone.
    const fs::path file = root() / "vault" / "report.pdf.scv";
    for (const auto& expected : table) {
        SCOPED_TRACE("failure " + std::to_string(expected.count));
        advance(1min);
        const auto now = clock_now();
        const store::AccessFailure failure = store::record_file_access_failure(file);
        EXPECT_EQ(failure.failed_attempts, expected.count);
        EXPECT_EQ(failure.lock_minutes, expected.lock_minutes);
        const std::string expected_until =
            expected.lock_minutes == 0 ? ""
                                       : core::format_utc(now + std::chrono::minutes(expected.lock_minutes));
        EXPECT_EQ(failure.lock_until, expected_until);
        // File-level failures carry no device fingerprint and echo the path they were keyed on.
        EXPECT_EQ(failure.target_path, file.string());
        EXPECT_TRUE(failure.device_fingerprint.empty());

        // The stored row must agree with the returned struct, and its updated_at follows the clock
        // on every failure.
        const auto row = store::get_file_access_attempt(file);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->integer("failed_attempts"), expected.count);
        EXPECT_EQ(row->text("lock_until"), expected_until);
        EXPECT_EQ(row->text("updated_at"), core::format_utc(now));
    }

    // Clearing deletes the row entirely, so the next failure restarts at 1 rather than continuing
    // at 16.
    store::clear_file_access_attempts(file);
    EXPECT_FALSE(store::get_file_access_attempt(file).has_value());
    EXPECT_EQ(store::record_file_access_failure(file).failed_attempts, 1);
}

// Five spellings of one file reach the same counter: relative to the working folder, relative
// through sub/.., canonical absolute, through a symlinked folder, and absolute through sub/... The
// fifth therefore triggers the 5-minute lock, and the stored key is the canonical path.
TEST_F(SecurityRecordsTest, EverySpellingOfOnePathSharesOneCounter)
{
    const fs::path dir = root() / "vault";
    // sub must exist so that a path through sub/.. can be resolved.
    fs::create_directories(dir / "sub");
    tests::write_file(dir / "notes.txt", "x");
    // A symlink to the vault folder; the counter key must resolve through it to the real folder.
    fs::create_symlink(dir, root() / "link-to-vault");
    // canonical() also resolves any links inside root() itself, so the expected key matches what
    // the store computes.
    const fs::path absolute = fs::canonical(dir) / "notes.txt";

    {
        ScopedWorkingDir cwd(dir);
        EXPECT_EQ(store::record_file_access_failure("notes.txt").failed_attempts, 1);
        EXPECT_EQ(store::record_file_access_failure("./sub/../notes.txt").failed_attempts, 2);
    }
    EXPECT_EQ(store::record_file_access_failure(absolute).failed_attempts, 3);
    EXPECT_EQ(store::record_file_access_failure(root() / "link-to-vault" / "notes.txt").failed_attempts, 4);
    const auto fifth = store::record_file_access_failure(dir / "sub" / ".." / "notes.txt");
    EXPECT_EQ(fifth.failed_attempts, 5);
    EXPECT_EQ(fifth.lock_minutes, 5);
    EXPECT_EQ(fifth.target_path, absolute.string());

    // A file that does not exist (any more) still resolves to a stable key.
    const fs::path gone = dir / "sub" / ".." / "gone.txt";
    // Even without the file, sub/.. is collapsed and the folder is made canonical, giving the same
    // key an existing file would get.
    EXPECT_EQ(store::resolve_target_path(gone), (fs::canonical(dir) / "gone.txt").string());
}

// Device counters are keyed by path plus trimmed fingerprint: "  device-a \t" continues device-a's
// count at 2, while device-b starts its own at 1. Device failures create no file-level row, and
// the file-level counter starts at 1 on its own.
TEST_F(SecurityRecordsTest, DeviceCountersAreIndependentOfTheFileAndOfEachOther)
{
    const fs::path file = root() / "a.docx.scv";
    EXPECT_EQ(store::record_device_file_access_failure(file, "device-a").failed_attempts, 1);
    EXPECT_EQ(store::record_device_file_access_failure(file, "  device-a \t").failed_attempts, 2);
    const auto other = store::record_device_file_access_failure(file, "device-b");
    EXPECT_EQ(other.failed_attempts, 1);
    EXPECT_EQ(other.device_fingerprint, "device-b");
    EXPECT_FALSE(store::get_file_access_attempt(file).has_value());
    EXPECT_EQ(store::record_file_access_failure(file).failed_attempts, 1);

    // device-a goes on from 3 to 5 and locks for 5 minutes at its fifth failure, as the file-level
    // counter would.
    for (int i = 3; i <= 5; ++i) {
        const auto failure = store::record_device_file_access_failure(file, "device-a");
        EXPECT_EQ(failure.failed_attempts, i);
        EXPECT_EQ(failure.lock_minutes, i == 5 ? 5 : 0);
    }
    // Lookups trim the fingerprint the same way writes do.
    const auto row = store::get_device_file_access_attempt(file, " device-a ");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->text("device_fingerprint"), "device-a");
    EXPECT_EQ(row->integer("failed_attempts"), 5);
    EXPECT_FALSE(row->text("lock_until").empty());

    // Clearing with a padded fingerprint removes only device-a; device-b's row and the file-level
    // row keep their counts.
    store::clear_device_file_access_attempts(file, "device-a ");
    EXPECT_FALSE(store::get_device_file_access_attempt(file, "device-a").has_value());
    EXPECT_EQ(store::get_device_file_access_attempt(file, "device-b")->integer("failed_attempts"), 1);
    EXPECT_EQ(store::get_file_access_attempt(file)->integer("failed_attempts"), 1);
}

// Four threads record five failures each on one file. The total must be 20, so no
// read-modify-write of the counter may be lost between threads.
TEST_F(SecurityRecordsTest, ConcurrentFailuresAllCount)
{
    const fs::path file = root() / "busy.scv";
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 5; ++j) {
                store::record_file_access_failure(file);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(store::get_file_access_attempt(file)->integer("failed_attempts"), 20);
}

// save_trusted_device upserts by fingerprint. It replaces the label, the trusted flag and
// updated_at but keeps created_at. Lists are ordered by newest update: fp-1 (start+3s), fp-3
// (start+2s), fp-2 (start+1s).
TEST_F(SecurityRecordsTest, TrustedDeviceUpdateKeepsCreationAndMovesToFront)
{
    store::save_trusted_device("owner", "fp-1", "laptop");
    advance(1s);
    // The trusted flag is stored as an integer, 0 for false.
    store::save_trusted_device("owner", "fp-2", "desktop", /*trusted=*/false);
    advance(1s);
    store::save_trusted_device("other", "fp-3", "phone");
    // Captured before the rename, so the test can show the upsert left creation time untouched.
    const std::string first_created = store::get_trusted_device("fp-1")->text("created_at");

    advance(1s);
    store::save_trusted_device("owner", "fp-1", "laptop (renamed)", /*trusted=*/false);
    const auto updated = store::get_trusted_device("fp-1");
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(updated->text("device_label"), "laptop (renamed)");
    EXPECT_EQ(updated->integer("trusted"), 0);
    EXPECT_EQ(updated->text("created_at"), first_created);
    EXPECT_EQ(updated->text("updated_at"), core::format_utc(clock_now()));

    const auto fingerprints = [](const store::Rows& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) {
            out.push_back(row.text("device_fingerprint"));
        }
        return out;
    };
    EXPECT_EQ(fingerprints(store::list_trusted_devices()),
              (std::vector<std::string>{"fp-1", "fp-3", "fp-2"}));
    // Passing a username keeps only that user's devices, in the same newest-first order.
    EXPECT_EQ(fingerprints(store::list_trusted_devices("owner")), (std::vector<std::string>{"fp-1", "fp-2"}));

    // Removing one fingerprint deletes its row and leaves the other two.
    store::remove_trusted_device("fp-1");
    EXPECT_FALSE(store::get_trusted_device("fp-1").has_value());
    EXPECT_EQ(store::list_trusted_devices().size(), 2U);
}

// Notes are keyed by owner plus trimmed title. "Bank " returns Bank's id and overwrites its value,
// while the same title under another owner gets a new id. Bank, updated last at start+2s, lists
// before Travel.
TEST_F(SecurityRecordsTest, NotesAreKeyedByOwnerAndTrimmedTitle)
{
    const auto bank = store::upsert_secure_note("owner", "Bank", "cipher-1");
    advance(1s);
    const auto other = store::upsert_secure_note("owner", "Travel", "cipher-2");
    advance(1s);
    EXPECT_EQ(store::upsert_secure_note("owner", "Bank ", "cipher-3"), bank);
    EXPECT_NE(store::upsert_secure_note("someone", "Bank", "cipher-4"), bank);

    const auto notes = store::list_secure_notes("owner");
    ASSERT_EQ(notes.size(), 2U);
    EXPECT_EQ(notes[0].integer("id"), bank);
    EXPECT_EQ(notes[0].text("title"), "Bank");
    EXPECT_EQ(notes[0].text("encrypted_value"), "cipher-3");
    // created_at stays at the first save while updated_at moved two seconds, so the two differ.
    EXPECT_NE(notes[0].text("created_at"), notes[0].text("updated_at"));
    EXPECT_EQ(notes[1].integer("id"), other);

    // Deleting requires the matching owner; a wrong owner changes nothing and raises nothing.
    store::delete_secure_note(bank, "someone");
    EXPECT_EQ(store::list_secure_notes("owner").size(), 2U);
    store::delete_secure_note(bank, "owner");
    EXPECT_EQ(store::list_secure_notes("owner").size(), 1U);
}

// Items are keyed by owner, trimmed type and trimmed label, so the same label under another type
// is a separate row. The padded call updates mail, which then lists first as the latest update.
TEST_F(SecurityRecordsTest, ItemsAreKeyedByTypeAndLabelAndFilterByType)
{
    const auto mail = store::upsert_secure_item("owner", "password", "Mail", "v1");
    advance(1s);
    const auto card = store::upsert_secure_item("owner", "card", "Mail", "v2");
    advance(1s);
    EXPECT_EQ(store::upsert_secure_item("owner", " password ", " Mail ", "v3"), mail);
    EXPECT_NE(card, mail);

    const auto all = store::list_secure_items("owner");
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].integer("id"), mail);
    EXPECT_EQ(all[0].text("encrypted_value"), "v3");

    // The type filter is trimmed too.
    const auto cards = store::list_secure_items("owner", "  card ");
    ASSERT_EQ(cards.size(), 1U);
    EXPECT_EQ(cards[0].integer("id"), card);
    // Listing is scoped to the owner.
    EXPECT_TRUE(store::list_secure_items("someone").empty());

    // As with notes, a delete under the wrong owner is ignored.
    store::delete_secure_item(card, "someone");
    EXPECT_EQ(store::list_secure_items("owner").size(), 2U);
    store::delete_secure_item(card, "owner");
    EXPECT_EQ(store::list_secure_items("owner", "card").size(), 0U);
}

// Extension names are trimmed, lower-cased and given a leading dot, for example "  .Docx " becomes
// ".docx" and "PDF" becomes ".pdf". Algorithms are trimmed and upper-cased. Names that are empty
// or blank after trimming store nothing, so only two rules exist, listed by name.
TEST_F(SecurityRecordsTest, ExtensionPoliciesNormaliseNameAndAlgorithm)
{
    store::set_extension_policy("PDF", "chacha20");
    store::set_extension_policy("  .Docx ", " aes-256-gcm ");
    store::set_extension_policy("   ", "AES");
    store::set_extension_policy("", "AES");

    const auto rules = store::list_extension_policies();
    ASSERT_EQ(rules.size(), 2U);
    EXPECT_EQ(rules[0].text("extension_name"), ".docx");
    EXPECT_EQ(rules[0].text("forced_algorithm"), "AES-256-GCM");
    EXPECT_EQ(rules[1].text("extension_name"), ".pdf");
    EXPECT_EQ(rules[1].text("forced_algorithm"), "CHACHA20");

    for (const char* spelling : {".PDF", "pdf", " Pdf "}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(store::get_extension_policy(spelling), "CHACHA20");
    }
    // An extension without a rule yields an empty string rather than an error.
    EXPECT_EQ(store::get_extension_policy(".txt"), "");
    // A blank lookup asks for the rule of files without extension.
    EXPECT_EQ(store::get_extension_policy(" "), "");

    // Setting an existing extension replaces its algorithm. Deleting accepts any spelling that
    // normalises to the same name.
    store::set_extension_policy("pdf", "aes");
    EXPECT_EQ(store::get_extension_policy("pdf"), "AES");
    store::delete_extension_policy("PDF");
    EXPECT_EQ(store::get_extension_policy("pdf"), "");
    EXPECT_EQ(store::list_extension_policies().size(), 1U);
}

// Recipients are keyed by owner plus trimmed, lower-cased address. The second call updates the
// first row's name (trimmed) and updated_at, while the third, under another owner, makes its own
// row.
TEST_F(SecurityRecordsTest, TrustedRecipientsAreKeyedByLowerCaseAddress)
{
    store::upsert_trusted_recipient("owner", "Ann", "  Ann.Smith@Example.COM ");
    advance(1s);
    store::upsert_trusted_recipient("owner", " Ann Smith ", "ann.smith@example.com");
    store::upsert_trusted_recipient("other", "Ann", "ann.smith@example.com");

    const auto rows = store::list_trusted_recipients("owner");
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].text("recipient_email"), "ann.smith@example.com");
    EXPECT_EQ(rows[0].text("recipient_name"), "Ann Smith");
    EXPECT_NE(rows[0].text("created_at"), rows[0].text("updated_at"));

    // Removal normalises the address the same way and touches only the given owner's row.
    store::remove_trusted_recipient(" ANN.SMITH@example.com", "owner");
    EXPECT_TRUE(store::list_trusted_recipients("owner").empty());
    EXPECT_EQ(store::list_trusted_recipients("other").size(), 1U);
}

// Usernames are trimmed and lower-cased into the key, so "ZED" replaces the row made by "  Zed ".
// Display names are trimmed, emails trimmed and lower-cased, and roles and statuses trimmed and
// lower-cased. Users list in username order.
TEST_F(SecurityRecordsTest, ManagedUsersAreNormalisedAndReplaced)
{
    store::upsert_managed_user("  Zed ", "  Zed Z. ", " ZED@Example.com ", "", "  ");
    store::upsert_managed_user("admin", "Owner", "owner@example.com", " OWNER ", " Active ");
    store::upsert_managed_user("ZED", "Zed", "zed@example.com", "Auditor", "Suspended");

    const auto users = store::list_managed_users();
    ASSERT_EQ(users.size(), 2U);
    EXPECT_EQ(users[0].text("username"), "admin");
    EXPECT_EQ(users[0].text("role_name"), "owner");
    EXPECT_EQ(users[0].text("status"), "active");
    EXPECT_EQ(users[1].text("username"), "zed");
    EXPECT_EQ(users[1].text("display_name"), "Zed");
    EXPECT_EQ(users[1].text("role_name"), "auditor");
    EXPECT_EQ(users[1].text("status"), "suspended");

    // With the role blank and the status omitted, the stored values fall back to "operator" and
    // "active".
    store::upsert_managed_user("new", " New ", "NEW@x.org", "  ");
    // Index 1 because the usernames sort as admin, new, zed.
    const auto fresh = store::list_managed_users()[1];
    EXPECT_EQ(fresh.text("display_name"), "New");
    EXPECT_EQ(fresh.text("email"), "new@x.org");
    EXPECT_EQ(fresh.text("role_name"), "operator");
    EXPECT_EQ(fresh.text("status"), "active");

    // A username blank after trimming throws core::Error with this exact message, and no row is
    // added, so the count stays 3.
    for (const char* blank : {"", "   ", "\t"}) {
        try {
            store::upsert_managed_user(blank, "x", "x@y.z", "operator");
            ADD_FAILURE() << "a blank username was accepted";
        } catch (const core::Error& e) {
            EXPECT_STREQ(e.what(), "Username is required");
        }
    }
    EXPECT_EQ(store::list_managed_users().size(), 3U);
}

TEST_F(SecurityRecordsTest, PolicySnapshotsStoreSortedAsciiJson)
{
    core::Json policy = core::Json::object();
    policy["policy_max_file_size_mb"] = 0;
    policy["app_mode"] = "production";
    policy["nested"] = core::Json{{"z", true}, {"a", nullptr}};
    policy["label"] = "caf\xc3\xa9 \xf0\x9f\x94\x92";
    policy["list"] = core::Json::array({3, "b"});
    const auto id = store::create_policy_snapshot("  ", policy);

    const auto rows = store::list_policy_snapshots();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].integer("id"), id);
    EXPECT_EQ(rows[0].text("policy_name"), "default");
    EXPECT_EQ(rows[0].text("policy_json"),
              R"({"app_mode": "production", "label": "caf\u00e9 \ud83d\udd12", "list": [3, "b"], )"
              R"("nested": {"a": null, "z": true}, "policy_max_file_size_mb": 0})");

    EXPECT_EQ(store::list_policy_snapshots()[0].text("policy_name"), "default");
    // Snapshots list newest first, the name is trimmed, and an empty object is stored as "{}".
    store::create_policy_snapshot(" production-mode ", core::Json::object());
    EXPECT_EQ(store::list_policy_snapshots()[0].text("policy_name"), "production-mode");
    EXPECT_EQ(store::list_policy_snapshots()[0].text("policy_json"), "{}");
}

TEST_F(SecurityRecordsTest, SnapshotListLimitIsBounded)
{
    // Inserts 105 rows directly, all with one created_at because the clock never moves.
    store::run_write([](store::Connection& conn) {
        for (int i = 0; i < 105; ++i) {
            conn.execute(
                "INSERT INTO policy_snapshots (policy_name, policy_json, created_at) VALUES (?, ?, ?)",
                {"p" + std::to_string(i), "{}", store::utc_now()});
        }
    });
    struct Case
    {
        int limit;
        std::size_t rows;
    };
    // The limit is clamped to between 1 and 100: 0 and -5 return 1 row, and 500 returns 100. The
    // newest insert, p104, always comes first even though every created_at is equal, so the order
    // cannot rest on created_at alone.
    for (const auto& c : std::vector<Case>{{0, 1}, {-5, 1}, {1, 1}, {7, 7}, {100, 100}, {500, 100}}) {
        SCOPED_TRACE(c.limit);
        const auto rows = store::list_policy_snapshots(c.limit);
        ASSERT_EQ(rows.size(), c.rows);
        EXPECT_EQ(rows.front().text("policy_name"), "p104");
    }
    // Without a limit, 20 rows are returned.
    EXPECT_EQ(store::list_policy_snapshots().size(), 20U);
}

// Before any audit key exists, the export reports it as absent. Afterwards only a boolean says it
// is present. The secret config keys are left out of settings.config altogether, and none of their
// values appear anywhere in the dumped text.
TEST_F(SecurityRecordsTest, MetadataSnapshotReportsTheAuditKeyOnlyAsPresentAndNoOtherSecret)
{
    store::set_config("app_language", "fr");
    EXPECT_FALSE(store::export_metadata_snapshot().at("audit_signing_key_present").get<bool>());

    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"resend_api_key", "re_secret_resend_value"},
        {"central_management_token", "cm-secret-token-value"},
        {"mail_pass", "smtp-secret-password"},
        {"offline_totp_secret", "JBSWY3DPEHPK3PXPSECRET"},
    };
    for (const auto& [key, value] : secrets) {
        store::set_config(key, value);
    }
    // Creates and stores the key, which flips audit_signing_key_present to true.
    const std::string audit_key = store::get_or_create_audit_signing_key();
    // Raw inserts with fixed dates, so created_at in the export is independent of the frozen
    // clock.
    store::run_write([](store::Connection& conn) {
        for (const char* name : {"Work", "Empty", "archive"}) {
            conn.execute("INSERT INTO collections (collection_name, created_at) VALUES (?, ?)",
                         {name, "2025-01-01"});
        }
        for (const char* path : {"/v/a", "/v/b"}) {
            conn.execute(
                "INSERT INTO collection_items (collection_id, target_path, created_at) VALUES (?, ?, ?)",
                {1, path, "2025-01-02"});
        }
    });

    const core::Json snapshot = store::export_metadata_snapshot();
    const std::string text = core::dump_json(snapshot);
    for (const auto& [key, value] : secrets) {
        SCOPED_TRACE(key);
        EXPECT_EQ(text.find(value), std::string::npos);
        EXPECT_FALSE(snapshot.at("settings").at("config").contains(key));
    }
    EXPECT_EQ(text.find(audit_key), std::string::npos);
    EXPECT_FALSE(snapshot.at("settings").at("config").contains("audit_signing_key"));
    EXPECT_EQ(snapshot.at("settings").at("config").at("app_language"), "fr");
    EXPECT_TRUE(snapshot.at("audit_signing_key_present").get<bool>());

    const auto& collections = snapshot.at("collections");
    ASSERT_EQ(collections.size(), 3U);
    // Collections sort by name byte by byte, which puts "Empty" and "Work" before "archive".
    // item_count counts collection_items rows per collection, so the first collection inserted,
    // Work, has the 2 items linked to id 1.
    const std::vector<std::pair<std::string, int>> expected = {{"Empty", 0}, {"Work", 2}, {"archive", 0}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(collections[i].at("collection_name"), expected[i].first);
        EXPECT_EQ(collections[i].at("item_count"), expected[i].second);
        EXPECT_EQ(collections[i].at("created_at"), "2025-01-01");
        EXPECT_TRUE(collections[i].at("id").is_number_integer());
    }

    const std::string id = snapshot.at("snapshot_id");
    // snapshot_id is 32 lower-case hex digits shaped like a version-4 random UUID without dashes.
    // Each export draws a new one, and created_at is the current clock.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
    EXPECT_NE(store::export_metadata_snapshot().at("snapshot_id"), id);
    EXPECT_EQ(snapshot.at("created_at"), core::format_utc(clock_now()));
}

// The summary reports enterprise controls and posture flags, and it gives the central management
// token only as a boolean. Managed users come in username order and trusted devices newest first,
// with fp-new one second newer.
TEST_F(SecurityRecordsTest, ManagementSummaryGathersControlsAndNewestRecords)
{
    store::upsert_managed_user("zed", "Zed", "zed@x.org", "operator");
    store::upsert_managed_user("admin", "Owner", "owner@x.org", "owner");
    store::save_trusted_device("admin", "fp-old", "old laptop");
    advance(1s);
    store::save_trusted_device("zed", "fp-new", "new phone");
    for (int i = 1; i <= 12; ++i) {
        store::create_policy_snapshot("p" + std::to_string(i), core::Json{{"n", i}});
    }
    store::set_config("central_management_token", "summary-secret-token");

    const core::Json summary = store::get_management_summary();
    EXPECT_EQ(summary.at("enterprise_controls").at("recipient_bound_shares"), true);
    EXPECT_EQ(summary.at("enterprise_controls").at("central_management_token"), true);
    EXPECT_EQ(core::dump_json(summary).find("summary-secret-token"), std::string::npos);
    EXPECT_EQ(summary.at("performance_controls").at("chunk_size_mb"), 8);
    EXPECT_EQ(summary.at("zero_knowledge_posture").at("server_side_plaintext"), false);
    EXPECT_EQ(summary.at("managed_users").at(0).at("username"), "admin");
    EXPECT_EQ(summary.at("managed_users").at(1).at("username"), "zed");
    EXPECT_EQ(summary.at("trusted_devices").at(0).at("device_fingerprint"), "fp-new");
    EXPECT_EQ(summary.at("trusted_devices").at(1).at("username"), "admin");

    // Only the 10 newest of 12 snapshots are included, p12 down to p3. Each carries its stored
    // JSON text in the same format as list_policy_snapshots.
    const auto& snapshots = summary.at("policy_snapshots");
    ASSERT_EQ(snapshots.size(), 10U);
    EXPECT_EQ(snapshots.front().at("policy_name"), "p12");
    EXPECT_EQ(snapshots.front().at("policy_json"), "{\"n\": 12}");
    EXPECT_EQ(snapshots.back().at("policy_name"), "p3");
    std::vector<std::string> columns;
    for (const auto& member : snapshots.front().items()) {
        columns.push_back(member.key());
    }
    // The member order is not alphabetical, so the summary's JSON keeps each snapshot's columns in
    // the order id, policy_name, policy_json, created_at.
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "policy_name", "policy_json", "created_at"}));
}

} // namespace
