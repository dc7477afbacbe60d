#include "core/kdf.h"
#include "engine/file_protection.h"
#include "store/catalogue.h"
#include "store/config.h"
#include "store/db.h"
#include "store/security_records.h"
#include "tests/desktop/vault_test_support.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using desktop::MessageBox;

class VaultFilesTest : public tests::VaultWindowTest
{
protected:
    bool tracked(const fs::path& path)
    {
        for (const auto& row : store::list_tracked_files()) {
            if (fs::path(row.target_path) == fs::weakly_canonical(path)) {
                return true;
            }
        }
        return false;
    }

    // Drops `paths` on the window and waits for the import to end.
    void drop(desktop::VarudoDedezUzazod& w, const QStringList& paths)
    {
        w.handle_dropped_files(paths);
        ASSERT_TRUE(wait_idle(w));
        ASSERT_TRUE(tests::refresh_everything(w));
    }

    static QString q(const fs::path& path) { return QString::fromStdString(path.string()); }
};

TEST_F(VaultFilesTest, EachImportedFileCostsOneKeyDerivation)
{
    auto& w = signed_in_window();
    const fs::path folder = docs() / "Letters";
    for (int i = 0; i < 20; ++i) {
        write_file(folder / ("letter-" + std::to_string(i) + ".txt"), "letter " + std::to_string(i));
    }
    const std::uint64_t before = core::file_key_derivations();
    drop(w, {q(folder)});
    EXPECT_EQ(read_file(folder / "letter-19.txt").substr(0, 4), "SCV1");
    EXPECT_EQ(core::file_key_derivations() - before, 20u);
}

TEST_F(VaultFilesTest, AMixedDropImportsFilesBeforeFoldersAndListsThem)
{
    auto& w = signed_in_window();
    const fs::path loose = docs() / "loose.txt";
    const fs::path folder = docs() / "Taxes";
    write_file(loose, "loose text");
    write_file(folder / "a.txt", "first");
    write_file(folder / "sub" / "b.txt", "second");
    // A link inside the folder must not pull in a file from elsewhere.
    const fs::path outside = docs() / "elsewhere.txt";
    write_file(outside, "not part of the folder");
    fs::create_symlink(outside, folder / "link.txt");

    drop(w, {q(folder), q(loose), q(docs() / "vanished.txt")});

    EXPECT_EQ(read_file(loose).substr(0, 4), "SCV1");
    EXPECT_EQ(read_file(outside), "not part of the folder") << "the link was not followed";
    EXPECT_TRUE(tracked(loose));
    // Files come first whatever the drop order, then the folder's files in path order.
    const QString info = w.findChild<QLabel*>("preview_info_label")->text();
    const QStringList lines = info.split('\n');
    ASSERT_GE(lines.size(), 4) << info.toStdString();
    EXPECT_EQ(lines[1], "loose.txt");
    EXPECT_TRUE(lines[2].endsWith("Taxes/a.txt")) << lines[2].toStdString();
    EXPECT_TRUE(lines[3].endsWith("Taxes/sub/b.txt")) << lines[3].toStdString();
    EXPECT_EQ(status_text(w), "3 item(s) were encrypted in the background.");
    EXPECT_TRUE(list_rows(w).contains("loose.txt  [docs]")) << list_rows(w).join(", ").toStdString();
    {
        // The imported folder is locked afterwards; its files still show in the list.
        const desktop::UnlockScope scope({folder});
        EXPECT_EQ(read_file(folder / "a.txt").substr(0, 4), "SCV1");
        EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));
    }
    const QStringList rows = list_rows(w);
    EXPECT_TRUE(std::any_of(
        rows.begin(), rows.end(), [](const QString& row) { return row.startsWith("a.txt  [Taxes]"); }));
}

TEST_F(VaultFilesTest, RefusedAndSkippedImportsSayWhyAndKeepWhatCameBefore)
{
    auto& w = signed_in_window();
    const fs::path first = docs() / "first.txt";
    const fs::path blocked = docs() / "tool.exe";
    const fs::path last = docs() / "last.txt";
    write_file(first, "one");
    write_file(blocked, "two");
    write_file(last, "three");
    store::set_config("policy_allowed_extensions", ".txt");

    drop(w, {q(first), q(blocked), q(last)});
    EXPECT_EQ(read_file(first).substr(0, 4), "SCV1") << "files before the refusal stay imported";
    EXPECT_EQ(read_file(blocked), "two");
    EXPECT_EQ(read_file(last), "three") << "the batch ends at the refusal";
    EXPECT_TRUE(notice_text(w).contains("not allowed by admin policy")) << notice_text(w).toStdString();
    EXPECT_TRUE(list_rows(w).contains("first.txt  [docs]"));

    struct Case
    {
        const char* label;
        fs::path path;
        const char* message;
    };
    const fs::path inside_data = data_dir() / "notes.txt";
    write_file(inside_data, "would be lost");
    for (const Case& c : {Case{"already encrypted", first, "Encryption was skipped for first.txt"},
                          Case{"inside the data folder", inside_data, "program's own data"},
                          Case{"the data folder itself", data_dir(), "program's own data"},
                          Case{"the home folder", home_dir(), "cannot be imported"}}) {
        SCOPED_TRACE(c.label);
        drop(w, {q(c.path)});
        EXPECT_TRUE(notice_text(w).contains(c.message)) << notice_text(w).toStdString();
    }
    EXPECT_EQ(read_file(inside_data), "would be lost");
    EXPECT_EQ(read_file(store::get_db_path()).substr(0, 6), "SQLite");
}

TEST_F(VaultFilesTest, ContainerOnlyImportsCountNamesUpAndRemoveTheSource)
{
    auto& w = signed_in_window();
    store::set_config("container_only_mode", "1");
    const fs::path workspace = w.vault_root() / "workspace";
    {
        const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
        write_file(workspace / "report.txt", "older");
        write_file(workspace / "report-2.txt", "older too");
    }
    const fs::path source = docs() / "report.txt";
    write_file(source, "new report");
    drop(w, {q(source)});
    EXPECT_FALSE(fs::exists(source)) << "the source goes once its copy is encrypted";
    EXPECT_EQ(head(w, workspace / "report-3.txt"), "SCV1");
    EXPECT_TRUE(list_rows(w).contains("workspace/report-3.txt"));

    // A skipped copy is removed and the source stays as it was.
    const fs::path encrypted = docs() / "done.txt";
    write_file(encrypted, "x");
    store::set_config("container_only_mode", "0");
    drop(w, {q(encrypted)});
    ASSERT_EQ(read_file(encrypted).substr(0, 4), "SCV1");
    const std::string before = read_file(encrypted);
    store::set_config("container_only_mode", "1");
    drop(w, {q(encrypted)});
    EXPECT_EQ(read_file(encrypted), before);
    const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
    EXPECT_FALSE(fs::exists(workspace / "done.txt")) << "the skipped copy is gone";
}

TEST_F(VaultFilesTest, DeleteRemovesTheFileAndItsVersionsOnlyForTheOwner)
{
    auto& w = signed_in_window();
    const fs::path file = docs() / "secret.txt";
    write_file(file, "delete me");
    drop(w, {q(file)});
    const fs::path version = data_dir() / "versions" / "secret.txt.1.version";
    write_file(version, "older container");
    store::add_file_version(OWNER, fs::weakly_canonical(file).string(), version.string(), 15);

    // A wrong address is audited and deletes nothing.
    select_row(w, "secret.txt  [docs]");
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    MessageBox::set_next_text(QString("intruder@example.com"));
    w.delete_selected_file();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(version));
    EXPECT_TRUE(notice_text(w).contains("Owner email is invalid")) << notice_text(w).toStdString();
    EXPECT_EQ(store::list_audit_logs(1).front().text("action"), "delete_auth");
    EXPECT_EQ(store::list_audit_logs(1).front().text("status"), "failed");

    select_row(w, "secret.txt  [docs]");
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    MessageBox::set_next_text(QString(OWNER_EMAIL));
    MessageBox::set_next_text(QString(LOGIN_PASSWORD));
    w.delete_selected_file();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(version)) << "version copies go with the file";
    EXPECT_TRUE(store::list_file_versions(fs::weakly_canonical(docs()).string() + "/secret.txt").empty());
    EXPECT_EQ(status_text(w), "Deleted secret.txt after owner verification");
    const auto last = store::list_audit_logs(1).front();
    EXPECT_EQ(last.text("action"), "delete_file");
    ASSERT_TRUE(tests::refresh_everything(w));
    EXPECT_FALSE(list_rows(w).contains("secret.txt  [docs]"));
}

TEST_F(VaultFilesTest, DeletingAFileThatIsGoneSaysSoAndNoRowMeansNoDeletion)
{
    auto& w = signed_in_window();
    const fs::path file = docs() / "gone.txt";
    write_file(file, "soon gone");
    drop(w, {q(file)});
    select_row(w, "gone.txt  [docs]");
    fs::remove(file);
    w.delete_selected_file();
    EXPECT_TRUE(notice_text(w).contains("no longer exists")) << notice_text(w).toStdString();
    EXPECT_FALSE(tracked(file));

    // A current row that is not selected does not count.
    auto* list = w.findChild<QListWidget*>("vault_file_list");
    ASSERT_TRUE(tests::refresh_everything(w));
    list->setCurrentRow(0);
    list->clearSelection();
    w.delete_selected_file();
    EXPECT_TRUE(notice_text(w).contains("Select a vault file first")) << notice_text(w).toStdString();
}

TEST_F(VaultFilesTest, TagsAndCollectionsAreStoredAuditedAndShownAtOnce)
{
    auto& w = signed_in_window();
    const fs::path file = docs() / "plan.md";
    write_file(file, "plan");
    drop(w, {q(file)});
    select_row(w, "plan.md  [docs]");
    w.refresh_file_info();
    MessageBox::set_next_text(QString(" Work, URGENT ,, work"));
    w.edit_selected_tags();
    const std::string path = fs::weakly_canonical(file).string();
    EXPECT_EQ(store::list_file_tags(path), (std::vector<std::string>{"urgent", "work"}));
    EXPECT_EQ(store::list_audit_logs(1).front().text("details"), "urgent,work");
    MessageBox::set_next_text(QString("Projects "));
    w.add_selected_to_collection();
    EXPECT_EQ(store::get_file_collections(path), (std::vector<std::string>{"Projects"}));
    const QString info = w.findChild<QPlainTextEdit*>("file_info_text_edit")->toPlainText();
    EXPECT_TRUE(info.contains("Tags: urgent, work")) << info.toStdString();
    EXPECT_TRUE(info.contains("Collections: Projects")) << info.toStdString();

    MessageBox::set_next_text(QString(""));
    w.edit_selected_tags();
    EXPECT_TRUE(store::list_file_tags(path).empty()) << "an empty answer removes every tag";
}

TEST_F(VaultFilesTest, SecureSearchFindsNamesTagsAndContentAndStopsAtAWrongPassword)
{
    auto& w = signed_in_window();
    write_file(docs() / "budget.txt", "quarterly numbers");
    write_file(docs() / "letter.txt", "the word zebra is inside");
    write_file(docs() / "photo.png", "zebra but not searchable");
    drop(w, {q(docs() / "budget.txt"), q(docs() / "letter.txt"), q(docs() / "photo.png")});
    store::set_file_tags(fs::weakly_canonical(docs() / "photo.png").string(), {"Holiday"});

    const auto search = [&](const QString& query) {
        MessageBox::set_next_text(query);
        w.run_secure_search();
        EXPECT_TRUE(wait_idle(w));
        return notice_text(w);
    };
    EXPECT_TRUE(search("BUDGET").contains("name:budget.txt  [docs]"));
    EXPECT_TRUE(search("holi").contains("tag:photo.png  [docs]"));
    const QString content = search("zebra");
    EXPECT_TRUE(content.contains("content:letter.txt  [docs]")) << content.toStdString();
    EXPECT_FALSE(content.contains("photo.png")) << "only text suffixes are decrypted";

    const fs::path temp = engine::get_secure_temp_root() / "open_sessions" / "temp_search";
    EXPECT_FALSE(fs::exists(temp)) << "no decrypted copy stays behind";

    store::set_config("strict_zero_knowledge_mode", "1");
    EXPECT_TRUE(search("zebra").contains("No matches")) << "strict mode searches names and tags only";
    store::set_config("strict_zero_knowledge_mode", "0");
    w.findChild<QLineEdit*>("vault_password_line_edit")->clear();
    EXPECT_TRUE(search("zebra").contains("No matches"));

    w.findChild<QLineEdit*>("vault_password_line_edit")->setText("Wrong-Password-9");
    search("zebra");
    std::int64_t failures = 0;
    for (const char* name : {"budget.txt", "letter.txt"}) {
        const auto row = store::get_file_access_attempt(fs::weakly_canonical(docs() / name));
        failures += row ? row->integer("failed_attempts") : 0;
    }
    EXPECT_EQ(failures, 1) << "one wrong password counts once";
    EXPECT_FALSE(fs::exists(temp));
}

// Root passes permission bits; the unprivileged leg of scripts/test runs this for real.
TEST_F(VaultFilesTest, TrackedFileUnderALockedFolderStaysListed)
{
    if (::geteuid() == 0) {
        ASSERT_EQ(std::getenv("TARNWICK_REQUIRE_UNPRIVILEGED"), nullptr) << "this leg must not run as root";
        GTEST_SKIP() << "root ignores permission bits; the unprivileged leg of scripts/test runs this";
    }
    auto& w = signed_in_window();
    const fs::path folder = docs() / "Locked";
    write_file(folder / "kept.txt", "kept");
    drop(w, {q(folder)});
    ASSERT_TRUE(engine::is_directory_locked(folder));
    ASSERT_TRUE(tests::refresh_everything(w));
    const QStringList rows = list_rows(w);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const QString& row) {
        return row.startsWith("kept.txt  [Locked]") && row.contains("unavailable");
    })) << rows.join(", ").toStdString();
    engine::unlock_directory_entry(folder);
    EXPECT_TRUE(tracked(folder / "kept.txt"));
}

} // namespace
