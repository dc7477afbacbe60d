/*
 * Drives the real main window end to end against a temporary vault. Each test drops or picks
 * files, waits for the background worker to go idle, and then checks the bytes on disk, the
 * store's records and audit log, and the texts the window shows. The fixture adds helpers on top
 * of the shared window test base: a tracked-path check, drop-and-wait, a row lookup by file name,
 * and a decrypt-and-read of a container. Confirmations, typed texts, chosen paths, dialog handlers
 * and authenticator codes are queued on MessageBox before the action that asks for them, in the
 * order that action asks. A manual clock makes every code fall in a fresh time step. A container
 * is recognised by its first four bytes, "SCV1".
 */
#include "core/clock.h"
#include "core/container_format.h"
#include "core/kdf.h"
#include "desktop/backup/backup_controller.h"
#include "desktop/share/share_controller.h"
#include "desktop/vault/vault_search.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/file_protection.h"
#include "engine/jobs.h"
#include "engine/stream_file.h"
#include "mail/offline_totp.h"
#include "store/catalogue.h"
#include "store/config.h"
#include "store/db.h"
#include "store/security_records.h"
#include "tests/desktop/vault_test_support.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using desktop::MessageBox;

class VaultFilesTest : public tests::VaultWindowTest
{
protected:
    // Tracked rows hold canonical paths, so the given path is made canonical before comparing. A
    // path reached through a link or with "." parts still matches.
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
    void drop(desktop::MainWindow& w, const QStringList& paths)
    {
        // An ASSERT inside this void helper returns only from the helper. The failure is still
        // recorded, but the calling test goes on.
        w.handle_dropped_files(paths);
        ASSERT_TRUE(wait_idle(w));
        // Refreshing after the worker is idle makes the list and labels reflect the finished
        // import.
        ASSERT_TRUE(tests::refresh_everything(w));
    }

    static QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

    // RFC 6238's SHA-1 seed "12345678901234567890" in base32.
    static constexpr const char* SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

    /// Codes of guarded actions come from an authenticator app with a clock the test moves.
    void use_authenticator_codes()
    {
        // These two settings and the manual clock go together: codes asked for are computed from
        // SECRET against the test's clock.
        store::set_config("air_gapped_mode", "1");
        store::set_config("offline_totp_secret", SECRET);
        use_manual_clock();
    }

    /// Queues the next code, a new 30-second step each time (a code is accepted once).
    void answer_code()
    {
        // The code is computed only when an action asks for it. The clock first moves 31 s, one
        // more than a 30-second step, so each code belongs to a step no earlier code used.
        MessageBox::set_next_text_from([this] {
            advance_clock(std::chrono::seconds(31));
            const auto key = mail::detail::base32_decode(SECRET);
            // The clock is floored to whole seconds since the epoch, the counter the code is
            // derived from.
            const auto now = std::chrono::floor<std::chrono::seconds>(core::now().time_since_epoch());
            return QString::fromStdString(mail::detail::totp_code(core::view(key), now.count()));
        });
    }

    /// The row whose text ends with `name`; fails the test when there is none.
    static QString row_ending(desktop::MainWindow& w, const QString& name)
    {
        for (const QString& row : list_rows(w)) {
            // A row is either a vault-relative path, matched by its end, or "name  [Folder]",
            // possibly followed by "  (missing)", matched by its start.
            if (row.endsWith(name) || row.startsWith(name + "  [")) {
                return row;
            }
        }
        ADD_FAILURE() << "no row for " << name.toStdString() << " in "
                      << list_rows(w).join(", ").toStdString();
        return {};
    }

    std::string plain_text_of(const fs::path& container, const std::string& password = VAULT_PASSWORD)
    {
        const fs::path check = root() / "check.out";
        // The old output is removed first, so a decryption that fails cannot leave an earlier
        // file's text to be read. The returned result is discarded, but an exception still reaches
        // the caller.
        fs::remove(check);
        (void)engine::decrypt_stream_to_path(container, password, check);
        return read_file(check);
    }
};

// One import is one key-derivation batch: twenty files, one password derivation.
TEST_F(VaultFilesTest, AnImportedFolderCostsOneKeyDerivation)
{
    auto& w = signed_in_window();
    const fs::path folder = docs() / "Letters";
    for (int i = 0; i < 20; ++i) {
        write_file(folder / ("letter-" + std::to_string(i) + ".txt"), "letter " + std::to_string(i));
    }
    // The derivation counter is process-wide, so only the difference across this drop is measured.
    const std::uint64_t before = core::file_key_derivations();
    drop(w, {q(folder)});
    // The last file is checked to show the whole folder was encrypted under that single
    // derivation.
    EXPECT_EQ(read_file(folder / "letter-19.txt").substr(0, 4), "SCV1");
    EXPECT_EQ(core::file_key_derivations() - before, 1u);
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

    // vanished.txt does not exist. The drop still completes, and the count of three items below
    // shows it was passed over.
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
    // Three items: loose.txt and the folder's two real files. The link is not counted.
    EXPECT_EQ(status_text(w), "3 item(s) were encrypted in the background.");
    EXPECT_TRUE(list_rows(w).contains("loose.txt  [docs]")) << list_rows(w).join(", ").toStdString();
    {
        // The imported folder is locked afterwards; its files still show in the list.
        const desktop::UnlockScope scope({folder});
        EXPECT_EQ(read_file(folder / "a.txt").substr(0, 4), "SCV1");
        EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));
    }
    const QStringList rows = list_rows(w);
    // Files of the imported folder are listed with the folder's name in brackets.
    EXPECT_TRUE(std::any_of(
        rows.begin(), rows.end(), [](const QString& row) { return row.startsWith("a.txt  [Taxes]"); }));
}

TEST_F(VaultFilesTest, AFolderImportTakesTheOwnersFilesNamedLikeWorkingFiles)
{
    // Only a working file the program recorded as its own is passed by; the owner's files with
    // such endings are as much the owner's as any other.
    auto& w = signed_in_window();
    const fs::path folder = docs() / "Drafts";
    write_file(folder / "ledger.partial", "owner's ledger");
    write_file(folder / "draft.plain.tmp", "owner's draft");
    drop(w, {q(folder)});
    // The status text is streamed so a failed import shows its reason.
    EXPECT_EQ(read_file(folder / "ledger.partial").substr(0, 4), "SCV1") << status_text(w).toStdString();
    EXPECT_EQ(read_file(folder / "draft.plain.tmp").substr(0, 4), "SCV1");
    // Decrypting gives back the original text, so the file was encrypted, not replaced.
    EXPECT_EQ(plain_text_of(folder / "draft.plain.tmp"), "owner's draft");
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
    // Only .txt files are allowed, so tool.exe is refused by policy.
    store::set_config("policy_allowed_extensions", ".txt");

    // Drop order is first, blocked, last. first is imported, the batch stops at blocked, and last
    // is never reached.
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
    // A file placed inside the program's data folder, to show it is never imported.
    const fs::path inside_data = data_dir() / "notes.txt";
    write_file(inside_data, "would be lost");
    // Dropping first again finds a container and skips it. The data folder, anything inside it and
    // the home folder are refused before any file is touched.
    for (const Case& c : {Case{"already encrypted", first, "Encryption was skipped for first.txt"},
                          Case{"inside the data folder", inside_data, "program's own data"},
                          Case{"the data folder itself", data_dir(), "program's own data"},
                          Case{"the home folder", home_dir(), "cannot be imported"}}) {
        SCOPED_TRACE(c.label);
        drop(w, {q(c.path)});
        EXPECT_TRUE(notice_text(w).contains(c.message)) << notice_text(w).toStdString();
    }
    EXPECT_EQ(read_file(inside_data), "would be lost");
    // The database still begins with the SQLite header, so it was not encrypted by the drop of the
    // data folder.
    EXPECT_EQ(read_file(store::get_db_path()).substr(0, 6), "SQLite");
}

TEST_F(VaultFilesTest, ContainerOnlyImportsCountNamesUpAndRemoveTheSource)
{
    auto& w = signed_in_window();
    store::set_config("container_only_mode", "1");
    const fs::path workspace = w.vault_root() / "workspace";
    {
        // report.txt and report-2.txt already exist in the workspace, so the imported copy's name
        // counts up to report-3.txt.
        const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
        write_file(workspace / "report.txt", "older");
        write_file(workspace / "report-2.txt", "older too");
    }
    const fs::path source = docs() / "report.txt";
    write_file(source, "new report");
    drop(w, {q(source)});
    EXPECT_FALSE(fs::exists(source)) << "the source goes once its copy is encrypted";
    // head reads the file's first bytes through the window, since the workspace is otherwise
    // locked.
    EXPECT_EQ(head(w, workspace / "report-3.txt"), "SCV1");
    EXPECT_TRUE(list_rows(w).contains("workspace/report-3.txt"));

    // A skipped copy is removed and the source stays as it was.
    const fs::path encrypted = docs() / "done.txt";
    write_file(encrypted, "x");
    // With the mode off, the source is encrypted in place first, so the later container-only drop
    // meets a container.
    store::set_config("container_only_mode", "0");
    drop(w, {q(encrypted)});
    ASSERT_EQ(read_file(encrypted).substr(0, 4), "SCV1");
    const std::string before = read_file(encrypted);
    store::set_config("container_only_mode", "1");
    // The copy would be a container already and is skipped: the copy is removed and the source
    // stays byte for byte.
    drop(w, {q(encrypted)});
    EXPECT_EQ(read_file(encrypted), before);
    // The scope is held to the end of the test so the workspace can be inspected.
    const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
    EXPECT_FALSE(fs::exists(workspace / "done.txt")) << "the skipped copy is gone";
}

TEST_F(VaultFilesTest, DeleteRemovesTheFileAndItsVersionsOnlyForTheOwner)
{
    auto& w = signed_in_window();
    const fs::path file = docs() / "secret.txt";
    write_file(file, "delete me");
    drop(w, {q(file)});
    // A version file is registered by hand with size 15, so the test can see that delete removes
    // it too.
    const fs::path version = data_dir() / "versions" / "secret.txt.1.version";
    write_file(version, "older container");
    store::add_file_version(OWNER, fs::weakly_canonical(file).string(), version.string(), 15);

    // A wrong address is audited and deletes nothing.
    select_row(w, "secret.txt  [docs]");
    // Answers are taken in the order they are asked: the Yes confirmation, then the owner's
    // address.
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    MessageBox::set_next_text(QString("intruder@example.com"));
    w.delete_selected_file();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(version));
    EXPECT_TRUE(notice_text(w).contains("Owner email is invalid")) << notice_text(w).toStdString();
    // list_audit_logs(1) returns the newest entry, here the failed owner check.
    EXPECT_EQ(store::list_audit_logs(1).front().text("action"), "delete_auth");
    EXPECT_EQ(store::list_audit_logs(1).front().text("status"), "failed");

    // The second attempt supplies the right address and then the login password, the two texts the
    // delete asks for.
    select_row(w, "secret.txt  [docs]");
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    MessageBox::set_next_text(QString(OWNER_EMAIL));
    MessageBox::set_next_text(QString(LOGIN_PASSWORD));
    w.delete_selected_file();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(version)) << "version copies go with the file";
    EXPECT_TRUE(store::list_file_versions(fs::weakly_canonical(docs()).string() + "/secret.txt").empty());
    EXPECT_EQ(status_text(w), "Deleted secret.txt after owner verification");
    // The last audit entry is now the deletion itself, not the owner check before it.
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
    // The file goes after its row was selected, so the delete meets a selection whose file is
    // gone.
    fs::remove(file);
    w.delete_selected_file();
    EXPECT_TRUE(notice_text(w).contains("no longer exists")) << notice_text(w).toStdString();
    // The stale record is removed along with the notice.
    EXPECT_FALSE(tracked(file));

    // A current row that is not selected does not count.
    auto* list = w.findChild<QListWidget*>("vault_file_list");
    ASSERT_TRUE(tests::refresh_everything(w));
    // The list has a current row, but with the selection cleared the delete refuses.
    list->setCurrentRow(0);
    list->clearSelection();
    w.delete_selected_file();
    EXPECT_TRUE(notice_text(w).contains("Select a vault file first")) << notice_text(w).toStdString();
}

TEST_F(VaultFilesTest, AFileRemovedOutsideShowsAsMissingUntilTakenOffTheList)
{
    auto& w = signed_in_window();
    const fs::path file = docs() / "vanishing.txt";
    write_file(file, "here for now");
    drop(w, {q(file)});
    select_row(w, "vanishing.txt  [docs]");
    auto* remove = w.findChild<QPushButton*>("remove_from_list_button");
    ASSERT_NE(remove, nullptr);
    // While the file exists, the remove-from-list button stays hidden.
    EXPECT_FALSE(remove->isVisibleTo(&w));

    fs::remove(file);
    ASSERT_TRUE(tests::refresh_everything(w));
    // A file gone from disk is still listed, with "  (missing)" appended.
    EXPECT_TRUE(list_rows(w).contains("vanishing.txt  [docs]  (missing)"))
        << list_rows(w).join(", ").toStdString();
    EXPECT_TRUE(tracked(file)) << "the record stays until the owner decides";
    select_row(w, "vanishing.txt  [docs]  (missing)");
    const auto hints = w.findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(hints.begin(), hints.end(), [](const QLabel* label) {
        // The selected missing file's status names it as missing rather than locked.
        return label->text() == "Security status: Missing: no longer on disk";
    })) << "not shown as locked";
    ASSERT_TRUE(remove->isVisibleTo(&w));
    EXPECT_EQ(remove->text(), "Remove from List");

    // A click removes the record and the row with it.
    remove->click();
    EXPECT_FALSE(tracked(file));
    EXPECT_FALSE(list_rows(w).join("\n").contains("vanishing.txt")) << list_rows(w).join(", ").toStdString();
    EXPECT_TRUE(notice_text(w).contains("Removed 1 missing file(s) from the list."))
        << notice_text(w).toStdString();
}

TEST_F(VaultFilesTest, TagsAndCollectionsAreStoredAuditedAndShownAtOnce)
{
    auto& w = signed_in_window();
    const fs::path file = docs() / "plan.md";
    write_file(file, "plan");
    drop(w, {q(file)});
    select_row(w, "plan.md  [docs]");
    // The info pane is loaded for this file first, so the lines below show it refreshed by the
    // edits alone.
    w.refresh_file_info();
    // The blanks are trimmed, case is lowered, the empty item is dropped and "Work"/"work" merge,
    // leaving the sorted tags urgent, work.
    MessageBox::set_next_text(QString(" Work, URGENT ,, work"));
    w.edit_selected_tags();
    const std::string path = fs::weakly_canonical(file).string();
    EXPECT_EQ(store::list_file_tags(path), (std::vector<std::string>{"urgent", "work"}));
    // The audit detail joins the tags with commas and no spaces.
    EXPECT_EQ(store::list_audit_logs(1).front().text("details"), "urgent,work");
    // A collection name is trimmed but keeps its case.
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
    // The tag is set directly in the store, with a capital, to test tag search without regard to
    // case.
    store::set_file_tags(fs::weakly_canonical(docs() / "photo.png").string(), {"Holiday"});

    // Each search queues its query, runs, waits for the worker and returns the notice that lists
    // the hits.
    const auto search = [&](const QString& query) {
        MessageBox::set_next_text(query);
        w.run_secure_search();
        EXPECT_TRUE(wait_idle(w));
        return notice_text(w);
    };
    // Each hit is prefixed by how it was found: name, tag or content.
    EXPECT_TRUE(search("BUDGET").contains("name:budget.txt  [docs]"));
    EXPECT_TRUE(search("holi").contains("tag:photo.png  [docs]"));
    const QString content = search("zebra");
    EXPECT_TRUE(content.contains("content:letter.txt  [docs]")) << content.toStdString();
    // photo.png contains the word but has no text suffix, so it is never decrypted to be searched.
    EXPECT_FALSE(content.contains("photo.png")) << "only text suffixes are decrypted";
    // The hits narrow the list, each file once, and stay there until the search is cleared.
    EXPECT_TRUE(w.search_filter_active());
    EXPECT_EQ(list_rows(w), QStringList{"letter.txt  [docs]"});
    // Typing in the filter and clearing it again leaves the search hits as the list.
    w.findChild<QLineEdit*>("filter_line_edit")->setText("x");
    w.findChild<QLineEdit*>("filter_line_edit")->clear();
    EXPECT_EQ(list_rows(w), QStringList{"letter.txt  [docs]"}) << "typing in the filter keeps the hits";
    auto* clear = w.findChild<QPushButton*>("clear_search_button");
    ASSERT_TRUE(clear->isVisibleTo(&w));
    clear->click();
    EXPECT_FALSE(w.search_filter_active());
    // Clearing the search brings back all three files.
    EXPECT_EQ(list_rows(w).size(), 3);

    // While it runs the search shows its progress and offers Cancel; Cancel stops it before its
    // next file, and every file's turn is reported.
    MessageBox::set_next_text(QString("zebra"));
    w.run_secure_search();
    // These are checked right after the start, before the worker is waited for.
    EXPECT_TRUE(w.findChild<QPushButton*>("cancel_search_button")->isVisibleTo(&w));
    EXPECT_TRUE(w.findChild<QProgressBar*>("search_progress_bar")->isVisibleTo(&w));
    // The window stays usable: what does not need the worker stays enabled, an import does not.
    const auto toolbar_button = [&w](const char* key) { return w.findChild<QPushButton*>(key); };
    ASSERT_NE(toolbar_button("health_check"), nullptr);
    EXPECT_TRUE(toolbar_button("health_check")->isEnabled());
    EXPECT_FALSE(toolbar_button("import_files")->isEnabled());
    ASSERT_TRUE(wait_idle(w));
    EXPECT_FALSE(w.findChild<QPushButton*>("cancel_search_button")->isVisibleTo(&w));
    w.clear_search_filter();
    // A request is built by hand from the list: each entry pairs a row's text with the full path
    // kept in Qt::UserRole.
    desktop::SearchRequest request;
    request.query = "budget";
    const auto* list = w.findChild<QListWidget*>("vault_file_list");
    ASSERT_NE(list, nullptr);
    for (int row = 0; row < list->count(); ++row) {
        const QListWidgetItem* item = list->item(row);
        request.entries.push_back(
            {item->text().toStdString(), item->data(Qt::UserRole).toString().toStdString()});
    }
    // The cancel flag is set before the run starts, so it stops before its first file with no
    // results.
    request.cancelled = std::make_shared<std::atomic<bool>>(true);
    int reports = 0;
    request.progress = [&reports](int, int) { ++reports; };
    const auto stopped = desktop::MainWindow::run_secure_search_sync(request);
    EXPECT_TRUE(stopped.cancelled);
    EXPECT_TRUE(stopped.results.empty());
    request.cancelled->store(false);
    reports = 0;
    const auto finished = desktop::MainWindow::run_secure_search_sync(request);
    EXPECT_FALSE(finished.cancelled);
    // Only budget.txt is found, by its name.
    EXPECT_EQ(finished.results, std::vector<std::string>{"name:budget.txt  [docs]"});
    // Progress is reported once per entry plus once more, so three rows give four reports.
    EXPECT_EQ(reports, static_cast<int>(request.entries.size()) + 1);

    // A file found by its name, its tag and its content counts once, by its name.
    write_file(docs() / "okapi.txt", "an okapi inside");
    drop(w, {q(docs() / "okapi.txt")});
    store::set_file_tags(fs::weakly_canonical(docs() / "okapi.txt").string(), {"okapi"});
    const QString once = search("okapi");
    // The file is named once, under name, although its tag and its content match too.
    EXPECT_EQ(once.count("okapi.txt"), 1) << once.toStdString();
    EXPECT_TRUE(once.contains("name:okapi.txt  [docs]")) << once.toStdString();
    EXPECT_EQ(list_rows(w), QStringList{"okapi.txt  [docs]"});
    w.clear_search_filter();

    // This folder holds decrypted copies made for the search, and it must be gone afterwards.
    const fs::path temp = engine::get_secure_temp_root() / "open_sessions" / "temp_search";
    EXPECT_FALSE(fs::exists(temp)) << "no decrypted copy stays behind";

    store::set_config("strict_zero_knowledge_mode", "1");
    EXPECT_TRUE(search("zebra").contains("No matches")) << "strict mode searches names and tags only";
    store::set_config("strict_zero_knowledge_mode", "0");
    // With the password field empty, no content is searched and the result is a plain "No
    // matches".
    w.findChild<QLineEdit*>("vault_password_line_edit")->clear();
    EXPECT_TRUE(search("zebra").contains("No matches"));

    w.findChild<QLineEdit*>("vault_password_line_edit")->setText("Wrong-Password-9");
    // A wrong password is a failed search, never a quiet "no matches".
    const QString failed = search("zebra");
    EXPECT_TRUE(failed.contains("Invalid file password")) << failed.toStdString();
    EXPECT_FALSE(failed.contains("No matches"));
    EXPECT_TRUE(status_text(w).startsWith("Secure search failed")) << status_text(w).toStdString();
    EXPECT_FALSE(status_text(w).contains("completed"));
    // Failed attempts are summed over the three text files. A total of one shows the search
    // stopped at the first wrong password.
    std::int64_t failures = 0;
    for (const char* name : {"budget.txt", "letter.txt", "okapi.txt"}) {
        const auto row = store::get_file_access_attempt(fs::weakly_canonical(docs() / name));
        failures += row ? row->integer("failed_attempts") : 0;
    }
    EXPECT_EQ(failures, 1) << "one wrong password counts once";
    EXPECT_FALSE(fs::exists(temp));
}

// Root passes permission bits; the unprivileged leg of scripts/test runs this for real.
TEST_F(VaultFilesTest, AnImportedFolderStaysUsableForItsOwner)
{
    // When the variable is set, running as root fails instead of skipping, so the unprivileged leg
    // cannot pass by skipping.
    if (::geteuid() == 0) {
        ASSERT_EQ(std::getenv("TARNWICK_REQUIRE_UNPRIVILEGED"), nullptr) << "this leg must not run as root";
        GTEST_SKIP() << "root ignores permission bits; the unprivileged leg of scripts/test runs this";
    }
    auto& w = signed_in_window();
    const fs::path folder = docs() / "Private";
    write_file(folder / "kept.txt", "kept");
    drop(w, {q(folder)});
    ASSERT_TRUE(tests::refresh_everything(w));
    // The folder is 0700 and the file 0600: usable by its owner alone.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / "kept.txt").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(list_rows(w).contains("kept.txt  [Private]")) << list_rows(w).join(", ").toStdString();
    EXPECT_TRUE(tracked(folder / "kept.txt"));
}

TEST_F(VaultFilesTest, FoldersAnEarlierReleaseShutOpenAgainAtStart)
{
    // Sets up state as no import in this program run would: a tracked file in an imported folder
    // and a folder inside the container's workspace, both with every permission removed.
    store::create_user(OWNER, LOGIN_PASSWORD);
    const fs::path imported = docs() / "Old";
    write_file(imported / "kept.txt", "kept");
    store::upsert_tracked_file(fs::weakly_canonical(imported / "kept.txt").string());
    const fs::path boxed =
        data_dir() / "containers" / "default.securecontainer" / "payload" / "workspace" / "Box";
    write_file(boxed / "boxed.txt", "boxed");
    for (const fs::path& folder : {imported, boxed}) {
        fs::permissions(folder, fs::perms::none, fs::perm_options::replace);
    }
    // The window is built only now, and building it gives both folders back 0700.
    auto& w = window();
    for (const fs::path& folder : {imported, boxed}) {
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all) << folder;
    }
    ASSERT_TRUE(tests::refresh_everything(w));
    const QStringList rows = list_rows(w);
    EXPECT_TRUE(rows.contains("kept.txt  [Old]")) << rows.join(", ").toStdString();
    // The workspace row is shown as a path relative to the vault.
    EXPECT_TRUE(rows.contains("workspace/Box/boxed.txt")) << rows.join(", ").toStdString();
}

// The owner imports a folder and a container-only folder and uses every file action on both; the
// unprivileged leg of scripts/test runs this as an ordinary account, where permission bits count.
TEST_F(VaultFilesTest, EveryFileActionWorksOnAnImportedFolderAndAContainerOnlyImport)
{
    use_authenticator_codes();
    auto& w = signed_in_window();
    // The opener writes its log to this path, so the test can see the external open took place.
    tests::ScopedEnv opener_log("TARNWICK_FAKE_XDG_OPEN_LOG", (root() / "xdg-open.log").string());
    // The same actions run twice: once on a folder encrypted in place and once on a container-only
    // import.
    for (const bool container_only : {false, true}) {
        SCOPED_TRACE(container_only ? "container-only import" : "import in place");
        store::set_config("container_only_mode", container_only ? "1" : "0");
        const fs::path folder = docs() / (container_only ? "Boxed" : "Letters");
        write_file(folder / "a.txt", "alpha");
        write_file(folder / "b.txt", "beta");
        write_file(folder / "c.txt", "gamma");
        drop(w, {q(folder)});
        // No row may be listed as unavailable after the import.
        for (const QString& row : list_rows(w)) {
            EXPECT_FALSE(row.contains("unavailable")) << row.toStdString();
        }
        // Selects the row and returns the full path of the selected file.
        const auto path_of = [&](const QString& name) {
            select_row(w, row_ending(w, name));
            return fs::path(w.selected_vault_file().toStdString());
        };

        // Preview.
        select_row(w, row_ending(w, "a.txt"));
        // Each guarded action takes its own code.
        answer_code();
        w.open_selected();
        ASSERT_TRUE(wait_idle(w));
        EXPECT_EQ(w.findChild<QPlainTextEdit*>("text_preview_edit")->toPlainText(), "alpha")
            << notice_text(w).toStdString();

        // Open in another program, edit, relock: a version.
        const fs::path b = path_of("b.txt");
        {
            // While this variable is set, the opener appends " edited" to the file it opens.
            tests::ScopedEnv edit("TARNWICK_FAKE_XDG_OPEN_APPEND", " edited");
            MessageBox::set_next_answer(MessageBox::Button::Yes);
            answer_code(); // one code for the whole external open
            w.open_external();
            ASSERT_TRUE(wait_idle(w));
            // The log appearing shows the opener was run.
            ASSERT_TRUE(tests::wait_until([&] { return fs::exists(root() / "xdg-open.log"); }))
                << notice_text(w).toStdString();
            fs::remove(root() / "xdg-open.log");
        }
        // Relocking re-encrypts the edited file and keeps the earlier container as exactly one
        // version.
        ASSERT_TRUE(w.relock_current()) << notice_text(w).toStdString();
        EXPECT_EQ(plain_text_of(b), "beta edited");
        EXPECT_EQ(store::list_file_versions(fs::weakly_canonical(b).string()).size(), 1u);

        // Share.
        const fs::path c = path_of("c.txt");
        // The handler fills in the share password and accepts the dialog.
        MessageBox::set_next_dialog_handler([](QDialog& dialog) {
            dialog.findChild<QLineEdit*>("share_password_line_edit")->setText("Share-Password-1");
            return static_cast<int>(QDialog::Accepted);
        });
        w.share().share_selected_file();
        EXPECT_TRUE(fs::exists(data_dir() / "shares" / "c.svshare")) << notice_text(w).toStdString();
        fs::remove(data_dir() / "shares" / "c.svshare");
        // Sharing leaves the source a container.
        EXPECT_TRUE(core::is_encrypted_file(c));

        // Decrypt for good.
        const fs::path a = path_of("a.txt");
        answer_code();
        w.decrypt_selected_file();
        ASSERT_TRUE(wait_idle(w));
        EXPECT_EQ(read_file(a), "alpha") << notice_text(w).toStdString();

        // Delete.
        select_row(w, row_ending(w, "b.txt"));
        MessageBox::set_next_answer(MessageBox::Button::Yes);
        MessageBox::set_next_text(QString(OWNER_EMAIL));
        MessageBox::set_next_text(QString(LOGIN_PASSWORD));
        // The owner address is stored before the delete, which checks the typed address against
        // it.
        store::set_owner_email(OWNER_EMAIL);
        w.delete_selected_file();
        EXPECT_FALSE(fs::exists(b)) << notice_text(w).toStdString();

        // A backup of the vault as it stands.
        const fs::path archive = root() / (container_only ? "boxed-backup.zip" : "letters-backup.zip");
        // The backup accepts its dialog, takes the archive path, then the password twice.
        MessageBox::set_next_dialog_handler([](QDialog&) { return int(QDialog::Accepted); });
        MessageBox::set_next_paths(QStringList{q(archive)});
        MessageBox::set_next_text(QString("Backup-Password-1"));
        MessageBox::set_next_text(QString("Backup-Password-1"));
        w.backup().export_backup();
        EXPECT_TRUE(core::is_encrypted_file(archive)) << notice_text(w).toStdString();
        // Refreshing between rounds keeps the second round's rows current.
        ASSERT_TRUE(tests::refresh_everything(w));
    }
}

// The vault password is typed with blanks around it at every entry; whichever entry wrote a file,
// every other one opens it.
TEST_F(VaultFilesTest, APaddedVaultPasswordWorksFromEveryEntryAlike)
{
    use_authenticator_codes();
    // The password carries blanks on both sides, including a tab.
    const QString padded = QString("  %1 \t").arg(VAULT_PASSWORD);
    auto& w = signed_in_window();
    auto* field = w.findChild<QLineEdit*>("vault_password_line_edit");
    field->setText(padded);
    std::vector<std::pair<std::string, fs::path>> written;

    // Writers.
    write_file(docs() / "imported.txt", "written by the import");
    drop(w, {q(docs() / "imported.txt")});
    written.emplace_back("import", docs() / "imported.txt");
    {
        const fs::path arrived = w.vault_root() / "arrived.txt";
        {
            const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
            // A plain file written into the unlocked vault is left to the watcher, which encrypts
            // it.
            write_file(arrived, "written by the watcher");
        }
        // Wait up to 20000 ms for the watcher to turn the file into a container.
        ASSERT_TRUE(tests::wait_until([&] { return head(w, arrived) == "SCV1"; }, 20000));
        ASSERT_TRUE(wait_idle(w));
        written.emplace_back("watcher", arrived);
    }
    {
        write_file(docs() / "retried.txt", "written by a retry");
        // A job is built with the bare password and then paused, so the retry below supplies the
        // padded one.
        engine::NewJobRequest request;
        request.algorithm = "HYBRID";
        const auto session = store::authenticate_user(OWNER, LOGIN_PASSWORD);
        const auto job = engine::build_encrypt_job(session,
                                                   docs() / "retried.txt",
                                                   VAULT_PASSWORD,
                                                   request,
                                                   engine::detail::stamp_of(docs() / "retried.txt"));
        store::set_job_status(job.state.job_id, store::JOB_PAUSED);
        MessageBox::set_next_text(padded);
        w.retry_job_by_id(job.state.job_id);
        // Listed as the interrupted import would have listed it.
        store::upsert_tracked_file(fs::weakly_canonical(docs() / "retried.txt").string());
        written.emplace_back("retry", docs() / "retried.txt");
    }
    {
        write_file(docs() / "resumed.txt", "written by a resume");
        engine::NewJobRequest request;
        request.algorithm = "HYBRID";
        const auto session = store::authenticate_user(OWNER, LOGIN_PASSWORD);
        const auto job = engine::build_encrypt_job(session,
                                                   docs() / "resumed.txt",
                                                   VAULT_PASSWORD,
                                                   request,
                                                   engine::detail::stamp_of(docs() / "resumed.txt"));
        store::set_job_status(job.state.job_id, store::JOB_PAUSED);
        // Resume asks for the password once, and the padded text is queued for it.
        MessageBox::set_next_text(padded);
        w.resume_jobs();
        store::upsert_tracked_file(fs::weakly_canonical(docs() / "resumed.txt").string());
        written.emplace_back("resume", docs() / "resumed.txt");
    }
    for (const auto& [writer, path] : written) {
        SCOPED_TRACE(writer);
        ASSERT_TRUE(core::is_encrypted_file(path)) << notice_text(w).toStdString();
        // Each container opens with the bare password, so every writer stripped the blanks.
        EXPECT_NO_THROW(plain_text_of(path)) << "written with the password without its blanks";
    }
    ASSERT_TRUE(tests::refresh_everything(w));

    // Readers, each given the padded password.
    for (const auto& [writer, path] : written) {
        SCOPED_TRACE(writer);
        const QString row = row_ending(w, QString::fromStdString(path.filename().string()));
        // Each action gets the padded text afresh in the field.
        field->setText(padded);
        select_row(w, row);
        answer_code();
        w.open_selected();
        ASSERT_TRUE(wait_idle(w));
        EXPECT_TRUE(w.findChild<QPlainTextEdit*>("text_preview_edit")->toPlainText().startsWith("written by"))
            << "preview: " << notice_text(w).toStdString();

        field->setText(padded);
        MessageBox::set_next_text(QString("written"));
        w.run_secure_search();
        ASSERT_TRUE(wait_idle(w));
        // Either a content hit or a name hit counts as found.
        EXPECT_TRUE(notice_text(w).contains("content:" + row) || notice_text(w).contains("name:" + row))
            << "search: " << notice_text(w).toStdString();
        EXPECT_FALSE(notice_text(w).contains("Invalid file password")) << "search";
        w.clear_search_filter();

        field->setText(padded);
        select_row(w, row);
        MessageBox::set_next_dialog_handler([](QDialog& dialog) {
            // The share password is padded too.
            dialog.findChild<QLineEdit*>("share_password_line_edit")->setText(" Share-Password-1 ");
            return static_cast<int>(QDialog::Accepted);
        });
        w.share().share_selected_file();
        const fs::path package = data_dir() / "shares" / (path.stem().string() + ".svshare");
        ASSERT_TRUE(fs::exists(package)) << "share: " << notice_text(w).toStdString();
        // The package opens with the bare share password, so its blanks were stripped.
        EXPECT_NO_THROW(plain_text_of(package, "Share-Password-1")) << "the share password is normalised too";
    }
    // Permanent decryption last: it ends the file's life as a container.
    for (const auto& [writer, path] : written) {
        SCOPED_TRACE(writer);
        field->setText(padded);
        select_row(w, row_ending(w, QString::fromStdString(path.filename().string())));
        answer_code();
        w.decrypt_selected_file();
        ASSERT_TRUE(wait_idle(w));
        EXPECT_FALSE(core::is_encrypted_file(path)) << "decrypt: " << notice_text(w).toStdString();
    }
}

TEST_F(VaultFilesTest, TheScanWizardImportsAndTagsAndWaitsForARunningTask)
{
    auto& w = signed_in_window();
    const fs::path folder = docs() / "Scans";
    write_file(folder / "one.txt", "one");
    write_file(folder / "deep" / "two.txt", "two");
    // The folder path is queued first and then the tag text, the order the wizard asks for them.
    MessageBox::set_next_paths(QStringList{q(folder)});
    MessageBox::set_next_text(QString("Receipts"));
    w.run_scan_import_wizard();
    EXPECT_EQ(status_text(w), "Encrypted 2 file(s) in place") << notice_text(w).toStdString();
    for (const char* name : {"one.txt", "deep/two.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(core::is_encrypted_file(folder / name));
        // The tag "Receipts" is stored lower-cased.
        EXPECT_EQ(store::list_file_tags(fs::weakly_canonical(folder / name).string()),
                  std::vector<std::string>{"receipts"});
    }

    // Beside a running task it refuses before asking anything.
    write_file(folder / "three.txt", "three");
    std::atomic<bool> release{false};
    // The runner is kept busy until release is set, standing in for a task already running.
    ASSERT_TRUE(w.runner().run(
        "busy",
        [&release]() -> QVariant {
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return true;
        },
        [](const QVariant&) {}));
    MessageBox::set_next_paths(QStringList{q(folder)});
    w.run_scan_import_wizard();
    EXPECT_TRUE(notice_text(w).contains("Wait until the running task has finished"))
        << notice_text(w).toStdString();
    // The queued folder path is still pending, so the wizard refused before asking for it.
    EXPECT_EQ(MessageBox::pending_answers(), 1) << "no folder was asked for";
    release = true;
    ASSERT_TRUE(wait_idle(w));
    // After the task ends, three.txt is still plain: the refused wizard did not run later.
    EXPECT_FALSE(core::is_encrypted_file(folder / "three.txt"));
}

TEST_F(VaultFilesTest, StartupEncryptWaitsForTheSignInAndAsksForTheVaultPassword)
{
    store::create_user(OWNER, LOGIN_PASSWORD);
    store::set_owner_email(OWNER_EMAIL);
    store::set_config("air_gapped_mode", "1");
    store::set_config("offline_totp_secret", SECRET);
    use_manual_clock();
    const fs::path file = docs() / "handed.txt";
    write_file(file, "from the file manager");
    // The window starts with an encrypt request for the file on its command line.
    auto& w = window({"tarnwick", "--encrypt", q(file)});
    ASSERT_TRUE(tests::wait_until([&] { return notice_text(w).contains("Explorer"); }));
    EXPECT_TRUE(w.startup_request().has_value()) << "the request waits for the sign-in";

    // Sign-in answers are queued in the order asked: the code, the trust question and then the
    // vault password.
    answer_code();
    MessageBox::set_next_answer(MessageBox::Button::No);            // do not trust this device
    MessageBox::set_next_text(QString(" %1 ").arg(VAULT_PASSWORD)); // the empty vault password field
    // The first AuthInput field takes the address and the second the login password.
    w.findChildren<QLineEdit*>("AuthInput")[0]->setText(OWNER_EMAIL);
    w.findChildren<QLineEdit*>("AuthInput")[1]->setText(LOGIN_PASSWORD);
    w.login();
    ASSERT_TRUE(w.is_signed_in()) << notice_text(w).toStdString();
    // Waits up to 20000 ms for the container and for the background task to end.
    ASSERT_TRUE(
        tests::wait_until([&] { return core::is_encrypted_file(file) && !w.has_background_task(); }, 20000))
        << notice_text(w).toStdString();
    EXPECT_EQ(plain_text_of(file), "from the file manager");
    EXPECT_FALSE(w.startup_request().has_value());
    // A text prompt must have told the owner that the file was handed over.
    EXPECT_TRUE(
        std::any_of(MessageBox::records().begin(), MessageBox::records().end(), [](const auto& record) {
            return record.kind == "text" &&
                   record.text.contains("handed.txt was handed over to be encrypted");
        }));
}

} // namespace
