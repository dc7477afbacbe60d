/*
 * Drives desktop::restore_staged_backup without a window, answering the password and replacement
 * prompts with lambdas and watching writes through RestoreTargets callbacks. SetUp resets the
 * language, the cached batch masters and the database so each test starts from a fresh store.
 * sealed_backup builds a real archive by snapshotting the database, adding one report file,
 * zipping the folder and sealing it with BACKUP_PASSWORD. The tests check that a refused password
 * leaves the data folder and its temp area untouched, and that a successful restore asks before
 * replacing an existing owner, places the report and pairs every begin_write with an end_write.
 */
#include "core/secure_memory.h"
#include "desktop/backup/staged_restore.h"
#include "desktop/text/catalogue.h"
#include "engine/batch_keys.h"
#include "engine/sealed_copy.h"
#include "platform/folder_archive.h"
#include "store/accounts.h"
#include "store/backup.h"
#include "store/catalogue.h"
#include "store/db.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* BACKUP_PASSWORD = "Backup-Password-1";

/// The restore without any window: the prompts are answered here, not shown.
class StagedRestoreTest : public tests::DataDirTest
{
protected:
    void SetUp() override
    {
        tests::DataDirTest::SetUp();
        use_small_kdf_policy();
        desktop::set_current_language("en");
        engine::forget_batch_masters();
        store::init_database();
    }

    /// A sealed backup holding the current database and "reports/restored.txt".
    fs::path sealed_backup()
    {
        const fs::path content = root() / "content";
        fs::create_directories(content);
        store::snapshot_database(content / "secure_terminal.db");
        tests::write_file(content / "reports" / "restored.txt", "from the backup");
        const fs::path plain = root() / "plain.zip";
        static_cast<void>(platform::write_folder_archive(content, plain));
        const fs::path sealed = root() / "sealed.zip";
        engine::seal_file_copy(plain, sealed, BACKUP_PASSWORD);
        return sealed;
    }

    /// Nothing of a restore's staging stays in the temporary area.
    void expect_no_staging_left()
    {
        std::error_code ec;
        // With the error_code overload, a missing temp folder yields an empty range instead of
        // throwing.
        for (const auto& entry : fs::recursive_directory_iterator(data_dir() / "temp", ec)) {
            ADD_FAILURE() << "left in the temporary area: " << entry.path();
        }
    }
};

TEST_F(StagedRestoreTest, ACancelledOrEmptyBackupPasswordChangesNothing)
{
    const fs::path archive = sealed_backup();
    // An owner exists, so a restore that got past the password would reach the replacement prompt;
    // that prompt staying unasked shows each case stopped at the password.
    store::create_user("owner", "Login-Password-1");
    // Three refusals: the prompt returns nothing, returns zero bytes, or is an empty function that
    // cannot be called at all.
    const struct
    {
        const char* name;
        std::function<std::optional<core::SecureBytes>()> password;
    } cases[] = {
        {"cancelled", [] { return std::nullopt; }},
        {"empty", [] { return core::SecureBytes{}; }},
        {"no prompt at all", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked_to_replace = false;
        desktop::RestorePrompts prompts;
        prompts.backup_password = c.password;
        prompts.confirm_replacement = [&asked_to_replace](const QString&) {
            asked_to_replace = true;
            return true;
        };
        // Empty RestoreTargets: no write callbacks are set for these cases.
        EXPECT_FALSE(desktop::restore_staged_backup(archive, prompts, {}));
        EXPECT_FALSE(asked_to_replace);
        EXPECT_FALSE(fs::exists(data_dir() / "reports" / "restored.txt"));
        expect_no_staging_left();
    }
}

TEST_F(StagedRestoreTest, ARestoreNeedsNoWindowAndAnnouncesEachOfItsWrites)
{
    const fs::path archive = sealed_backup();
    store::create_user("owner", "Login-Password-1");
    QString question;
    desktop::RestorePrompts prompts;
    prompts.backup_password = [] { return core::secure_from(BACKUP_PASSWORD); };
    prompts.confirm_replacement = [&question](const QString& text) {
        question = text;
        return true;
    };
    // Each path written is announced before and released after, in pairs.
    std::map<fs::path, int> open_writes;
    std::vector<fs::path> announced;
    desktop::RestoreTargets targets;
    targets.begin_write = [&](const fs::path& path) {
        // A per-path counter lets repeated writes to one path balance out; any count left above
        // zero is a begin_write without its end_write.
        ++open_writes[path];
        announced.push_back(path);
    };
    targets.end_write = [&](const fs::path& path) { --open_writes[path]; };

    ASSERT_TRUE(desktop::restore_staged_backup(archive, prompts, targets));
    EXPECT_FALSE(question.isEmpty()) << "an owner exists, so the replacement is asked first";
    EXPECT_EQ(tests::read_file(data_dir() / "reports" / "restored.txt"), "from the backup");
    const fs::path placed = data_dir() / "reports" / "restored.txt";
    // The placed report must be among the announced paths, not merely present on disk.
    EXPECT_NE(std::find(announced.begin(), announced.end(), placed), announced.end());
    for (const auto& [path, count] : open_writes) {
        EXPECT_EQ(count, 0) << path;
    }
    expect_no_staging_left();
}

} // namespace
