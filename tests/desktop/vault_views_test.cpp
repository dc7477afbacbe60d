/*
 * Tests the vault main window's views against the store: the file list and its filter, the
 * background file scan, job rows and their buttons, the dashboard, file info, management text and
 * resuming jobs. The fixture extends the vault window test base with three helpers: one writes job
 * rows straight into the store, one finds a job row's widget by object name, and one brings a side
 * tab on screen. Each test sets up files or jobs, drives the window through its public refresh and
 * command methods, and answers prompts in advance through `MessageBox::set_next_text` or a dialog
 * handler. It then compares widget text, looked up by object name, with the store. File scans and
 * runner work finish on workers and reach the widgets through the event loop, so the tests wait
 * with `wait_until` or `wait_idle` rather than reading widgets at once.
 */
#include "desktop/rules/ui_vault.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/jobs.h"
#include "engine/overwrite.h"
#include "engine/stream_file.h"
#include "store/catalogue.h"
#include "store/config.h"
#include "store/db.h"
#include "tests/desktop/vault_test_support.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using desktop::MessageBox;

class VaultViewsTest : public tests::VaultWindowTest
{
protected:
    // Builds a job row in any state without running the engine: `create_job` takes the file's path
    // in its first and last path positions and the path plus ".partial" between them, with empty
    // JSON metadata and 4 << 20 (4194304) as its last argument, and `update_job` then sets the
    // processed count and status.
    std::int64_t add_job(const std::string& name, std::string_view status, std::int64_t processed)
    {
        const std::string path = (docs() / name).string();
        const auto id =
            store::create_job(OWNER, store::JOB_TYPE_ENCRYPT, path, path + ".partial", path, "{}", 4 << 20);
        store::update_job(id, processed, status);
        return id;
    }

    // Each job row is a widget named "job_row_<id>"; a null result means the row is not there,
    // which callers see for a moment while the list is being rebuilt.
    QWidget* job_row(desktop::MainWindow& w, std::int64_t id)
    {
        return w.findChild<QWidget*>(QString("job_row_%1").arg(id));
    }

    // The fixed 1500x940 size keeps captured screenshots the same size from run to run; showing
    // the window is awaited through the event loop, because it does not become visible at once.
    void show_tab(desktop::MainWindow& w, const QString& name)
    {
        auto* tabs = w.findChild<QTabWidget*>("side_tab_widget");
        tabs->setCurrentWidget(w.findChild<QWidget*>(name));
        w.resize(1500, 940);
        w.show();
        tests::wait_until([&w] { return w.isVisible(); });
    }
};

// Placeholder rows fill the list when there is nothing to show, and they must never count as a
// selected file.
TEST_F(VaultViewsTest, PlaceholderRowsStandForNoFile)
{
    auto& w = signed_in_window();
    ASSERT_TRUE(tests::refresh_everything(w));
    EXPECT_EQ(list_rows(w), QStringList{"No files in vault"});
    write_file(docs() / "a.txt", "a");
    store::upsert_tracked_file((docs() / "a.txt").string());
    ASSERT_TRUE(tests::refresh_everything(w));
    EXPECT_EQ(list_rows(w), QStringList{"a.txt  [docs]"}) << "an empty label shows name and folder";
    // Two spaces before and one after, in another case, still match the folder tag "docs": the
    // filter trims and ignores case.
    w.findChild<QLineEdit*>("filter_line_edit")->setText("  DOCS ");
    EXPECT_EQ(list_rows(w), QStringList{"a.txt  [docs]"});
    w.findChild<QLineEdit*>("filter_line_edit")->setText("nothing");
    EXPECT_EQ(list_rows(w), QStringList{"No files match the current filter"});
    // With the filter placeholder selected, the info pane falls back to its empty text and both
    // selection getters throw instead of returning a file.
    select_row(w, "No files match the current filter");
    w.refresh_file_info();
    EXPECT_EQ(w.findChild<QPlainTextEdit*>("file_info_text_edit")->toPlainText(),
              desktop::tr_text("file_info_empty").c_str());
    EXPECT_THROW(w.selected_vault_file(), core::Error);
    EXPECT_THROW(w.selected_vault_files(), core::Error);
}

TEST_F(VaultViewsTest, ABackgroundScanNeverReplacesANewerList)
{
    auto& w = signed_in_window();
    ASSERT_TRUE(tests::refresh_everything(w));
    // The scan runs on a worker; `file_list_scan_pending` stays true until its rows have been
    // delivered.
    w.refresh_file_list_in_background();
    // Let the worker finish its walk of the empty vault; its rows wait for the event loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(w.file_list_scan_pending());
    // A file arrives and the list is refilled at once, as an import does.
    write_file(docs() / "new.txt", "new");
    store::upsert_tracked_file((docs() / "new.txt").string());
    // This synchronous refill lists new.txt; the older scan result, taken before the file existed,
    // must then be dropped and not paint an empty vault over it.
    w.refresh_file_list();
    ASSERT_TRUE(tests::wait_until([&w] { return !w.file_list_scan_pending(); }));
    EXPECT_EQ(list_rows(w), QStringList{"new.txt  [docs]"});

    // A request while a scan runs is served once it ends, with what is there by then.
    w.refresh_file_list_in_background();
    // The second request arrives while the first scan runs, so it is queued and not started
    // alongside it.
    w.refresh_file_list_in_background();
    // The file is still tracked but gone from disk when the queued scan walks the vault, so its
    // row gains the "(missing)" mark.
    fs::remove(docs() / "new.txt");
    ASSERT_TRUE(tests::wait_until([&w] { return !w.file_list_scan_pending(); }));
    EXPECT_EQ(list_rows(w), QStringList{"new.txt  [docs]  (missing)"});
}

// `window()` rather than `signed_in_window()` leaves the window without a session, although a user
// exists to sign in with.
TEST_F(VaultViewsTest, SignedOutTheDashboardIsLockedWhileJobsOfEveryoneShow)
{
    store::create_user(OWNER, LOGIN_PASSWORD);
    add_job("a.bin", store::JOB_PAUSED, 0);
    auto& w = window();
    ASSERT_TRUE(tests::refresh_everything(w));
    EXPECT_EQ(w.findChild<QPlainTextEdit*>("dashboard_text_edit")->toPlainText(),
              desktop::tr_text("dashboard_login_required").c_str());
    EXPECT_EQ(w.stat_value_label("session")->text(), "Locked");
    // The job list is not tied to the session, so the paused job still has its row.
    EXPECT_EQ(w.findChild<QListWidget*>("jobs_list_widget")->count(), 1);
}

// Running and paused rows carry 1 MiB and 2 MiB processed, so their rows are built with partial
// progress.
TEST_F(VaultViewsTest, JobRowsShowChipsAndButtonsByStatusAndCommandsChangeThem)
{
    auto& w = signed_in_window();
    const auto running = add_job("running.bin", store::JOB_RUNNING, 1 << 20);
    const auto paused = add_job("paused.bin", store::JOB_PAUSED, 2 << 20);
    const auto cancelled = add_job("cancelled.bin", store::JOB_CANCELLED, 0);
    ASSERT_TRUE(tests::refresh_everything(w));

    // One expected chip text and button state per status: running can be paused or cancelled,
    // paused can be retried or cancelled, and cancelled can only be retried.
    struct Case
    {
        std::int64_t id;
        const char* chip;
        bool pause;
        bool retry;
        bool cancel;
    };
    for (const Case& c : {Case{running, "RUNNING", true, false, true},
                          Case{paused, "PAUSED", false, true, true},
                          Case{cancelled, "CANCELLED", false, true, false}}) {
        SCOPED_TRACE(c.chip);
        QWidget* row = job_row(w, c.id);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->findChild<QLabel*>("job_status_chip")->text(), c.chip);
        EXPECT_EQ(row->findChild<QPushButton*>("pause_job")->isEnabled(), c.pause);
        EXPECT_EQ(row->findChild<QPushButton*>("retry_job")->isEnabled(), c.retry);
        EXPECT_EQ(row->findChild<QPushButton*>("cancel_job")->isEnabled(), c.cancel);
    }
    const QString summary = w.findChild<QLabel*>("jobs_summary_label")->text();
    // The cancelled job is counted neither as running nor as paused in the summary line.
    EXPECT_EQ(summary, "No active job\nRunning: 1 | Paused: 1 | Completed: 0") << summary.toStdString();
    show_tab(w, "jobs_tab");
    capture(*w.findChild<QWidget*>("main_splitter"), "vault_jobs_tab.png");

    // Retrying and cancelling the password prompt leaves the job as it was.
    MessageBox::set_next_text(std::nullopt);
    // A null answer stands for a cancelled password prompt, so the retry ends before the job's
    // status is touched.
    job_row(w, cancelled)->findChild<QPushButton*>("retry_job")->click();
    EXPECT_EQ(store::get_job(cancelled)->status, "cancelled");
    MessageBox::set_next_text(std::nullopt);
    job_row(w, paused)->findChild<QPushButton*>("retry_job")->click();
    EXPECT_EQ(store::get_job(paused)->status, "paused");

    // Pausing asks for no password, and the store changes as soon as the click returns.
    job_row(w, running)->findChild<QPushButton*>("pause_job")->click();
    EXPECT_EQ(store::get_job(running)->status, "paused");
    // The pressed row is replaced once its click has been handled.
    EXPECT_TRUE(tests::wait_until([&] {
        QWidget* row = job_row(w, running);
        return row != nullptr && row->findChild<QLabel*>("job_status_chip")->text() == "PAUSED";
    }));

    // The toolbar command chooses among the unfinished jobs.
    MessageBox::set_next_text(
        QString::fromStdString(desktop::job_choice_entry(paused, "paused", "paused.bin")));
    w.cancel_job_dialog();
    EXPECT_EQ(store::get_job(paused)->status, "cancelled");
}

// A permanent decryption stopped part way through the file is finished by
// the job row's retry, not refused as an encryption of a container.
TEST_F(VaultViewsTest, RetryFinishesADecryptionStoppedPartWayThroughTheFile)
{
    auto& w = signed_in_window();
    // Small overwrite pieces split the 40967-byte file into many steps, so a pause can land part
    // way through it.
    engine::detail::set_overwrite_sizes_for_testing(4096, 3 * 4096);
    const fs::path file = docs() / "stopped.bin";
    std::string plain;
    // Numbers joined with commas make each region of the plaintext distinct, so a half-rewritten
    // file cannot equal it by chance.
    for (int i = 0; plain.size() < 10 * 4096 + 7; ++i) {
        plain += std::to_string(i) + ",";
    }
    write_file(file, plain);
    const auto session = store::authenticate_user(OWNER, LOGIN_PASSWORD);
    ASSERT_TRUE(engine::encrypt_file(file, VAULT_PASSWORD, session));
    // The trigger flips the job to paused once 16384 bytes (four 4096-byte pieces) are recorded as
    // processed, so the permanent decryption stops mid-file and throws.
    store::run_write([](store::Connection& conn) {
        conn.exec_script("CREATE TRIGGER test_pause AFTER UPDATE OF processed_bytes ON jobs WHEN "
                         "NEW.processed_bytes >= 16384 AND NEW.status = 'running' BEGIN UPDATE jobs SET "
                         "status = 'paused' WHERE id = NEW.id; END");
    });
    EXPECT_THROW(engine::decrypt_item_permanent(file, VAULT_PASSWORD, session), core::Error);
    // The trigger is dropped before the retry, or the retry would be paused at the same point.
    store::run_write([](store::Connection& conn) { conn.exec_script("DROP TRIGGER test_pause"); });
    const std::vector<store::Job> stopped = store::list_incomplete_jobs();
    ASSERT_EQ(stopped.size(), 1U);
    ASSERT_TRUE(engine::is_overwrite_job(stopped[0]));
    // The file is now neither the original container nor the plaintext.
    EXPECT_NE(read_file(file), plain);

    ASSERT_TRUE(tests::refresh_everything(w));
    MessageBox::set_next_text(QString(VAULT_PASSWORD));
    job_row(w, stopped[0].id)->findChild<QPushButton*>("retry_job")->click();
    // Default sizes are restored for later tests; the retry has already run inside the click,
    // since the file is checked right after.
    engine::detail::set_overwrite_sizes_for_testing(0, 0);
    EXPECT_EQ(read_file(file), plain);
    EXPECT_TRUE(store::list_incomplete_jobs().empty());
}

TEST_F(VaultViewsTest, ResumeFromTheWindowAsksThroughItsOwnDialogs)
{
    auto& w = signed_in_window();
    const fs::path source = docs() / "interrupted.txt";
    write_file(source, std::string(3000, 'x'));
    {
        engine::NewJobRequest request;
        request.algorithm = "HYBRID";
        request.watermark = "owner | test";
        const auto session = store::authenticate_user(OWNER, LOGIN_PASSWORD);
        auto job = engine::build_encrypt_job(
            session, source, VAULT_PASSWORD, request, engine::detail::stamp_of(source));
        store::set_job_status(job.state.job_id, store::JOB_PAUSED);
    }
    // The resume prompt takes its password from this queued answer.
    MessageBox::set_next_text(QString(VAULT_PASSWORD));
    w.resume_jobs();
    // The resumed job finished: the file now starts with the container's "SCV1" bytes.
    EXPECT_EQ(read_file(source).substr(0, 4), "SCV1");
    EXPECT_EQ(status_text(w), "Recovered 1 interrupted job(s)");
    const auto& records = MessageBox::records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const MessageBox::Record& r) {
        return r.kind == "text" && r.title == "Resume";
    })) << "the password was asked in the window";
    // No queued answer is left over, so the resume asked exactly as many questions as were
    // answered.
    EXPECT_EQ(MessageBox::pending_answers(), 0);
}

TEST_F(VaultViewsTest, TheDashboardCountsJobsAfreshOnceBackgroundWorkEnds)
{
    auto& w = signed_in_window();
    const auto dashboard = [&w] {
        w.refresh_dashboard(/*select_container=*/false);
        return w.findChild<QPlainTextEdit*>("dashboard_text_edit")->toPlainText();
    };
    // A refresh while an import runs sees its job unfinished.
    const auto job = add_job("importing.txt", store::JOB_RUNNING, 0);
    ASSERT_TRUE(dashboard().startsWith("Paused jobs: 1\n"));
    // The worker spins until released, so the job is deleted on the runner's thread and only after
    // the test lets go.
    std::atomic<bool> release{false};
    ASSERT_TRUE(w.runner().run(
        "import",
        [&release, job] {
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            store::delete_job(job);
        },
        [] {}));
    release = true;
    // After the runner is idle, the dashboard must count the jobs again from the store; a count
    // kept from before would still show one.
    ASSERT_TRUE(wait_idle(w));
    EXPECT_TRUE(dashboard().startsWith("Paused jobs: 0\n")) << "the finished job no longer counts";
}

TEST_F(VaultViewsTest, FileInfoDashboardAndManagementShowTheVault)
{
    auto& w = signed_in_window();
    const fs::path file = docs() / "report.txt";
    write_file(file, "quarterly report");
    // The drop encrypts the file through the runner, which is why the test waits for it to go idle
    // before tagging.
    w.handle_dropped_files({QString::fromStdString(file.string())});
    ASSERT_TRUE(wait_idle(w));
    // Tags are stored under the canonical path, so the key must be written the way the vault
    // records the file.
    store::set_file_tags(fs::weakly_canonical(file).string(), {"finance"});
    ASSERT_TRUE(tests::refresh_everything(w));
    select_row(w, "report.txt  [docs]");
    w.refresh_file_info();
    const QString info = w.findChild<QPlainTextEdit*>("file_info_text_edit")->toPlainText();
    EXPECT_TRUE(info.startsWith("Name: report.txt\nRelative path: report.txt  [docs]\n"))
        << info.toStdString();
    EXPECT_TRUE(info.contains("Integrity: ok"));
    EXPECT_TRUE(info.contains("Tags: finance"));
    EXPECT_TRUE(info.contains("Algorithm: HYBRID"));
    EXPECT_TRUE(info.contains("\nTimeline:\n")) << "the import is in the audit log";
    EXPECT_EQ(w.stat_value_label("files")->text(), "1");
    EXPECT_EQ(w.stat_value_label("session")->text(), OWNER);
    const QString dashboard = w.findChild<QPlainTextEdit*>("dashboard_text_edit")->toPlainText();
    EXPECT_TRUE(dashboard.startsWith("Paused jobs: 0\nPlain files: 0\n")) << dashboard.toStdString();
    const QString management = w.findChild<QPlainTextEdit*>("management_text_edit")->toPlainText();
    EXPECT_TRUE(management.startsWith("Air-gapped mode: off\n")) << management.toStdString();
    EXPECT_TRUE(management.contains("Managed users: "));

    show_tab(w, "file_info_tab");
    capture(*w.findChild<QWidget*>("main_splitter"), "vault_file_info.png");
    show_tab(w, "dashboard_tab");
    capture(*w.findChild<QWidget*>("main_splitter"), "vault_dashboard.png");

    // The handler stands in for the modal loop: it shows and captures the dialog, checks for the
    // controls pane, and returns Accepted so `open_central_management` does not block.
    MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        dialog.show();
        tests::wait_until([&dialog] { return dialog.isVisible(); });
        capture(dialog, "vault_central_management.png");
        EXPECT_NE(dialog.findChild<QPlainTextEdit*>("enterprise_controls_text_edit"), nullptr);
        return static_cast<int>(QDialog::Accepted);
    });
    w.open_central_management();

    // The search term matches the tag set above, and the hit is reported with a "tag:" prefix and
    // the row's display name.
    MessageBox::set_next_text(QString("finance"));
    w.run_secure_search();
    ASSERT_TRUE(wait_idle(w));
    EXPECT_TRUE(notice_text(w).contains("tag:report.txt  [docs]")) << notice_text(w).toStdString();
    // The status line and the notice bar with the result, above the file list.
    auto* notice = w.findChild<QLabel*>("NoticeLabel");
    ASSERT_TRUE(tests::wait_until([notice] { return notice->isVisible() && notice->height() > 0; }));
    // The capture starts 40 px above the notice, spans the parent's full width, and reaches 420 px
    // below the notice's height to take in the file list.
    const QRect area(0, notice->y() - 40, notice->parentWidget()->width(), notice->height() + 420);
    // The screenshot folder comes from the environment variable when it is set, otherwise from the
    // compile-time default.
    EXPECT_TRUE(notice->parentWidget()->grab(area).save(
        QString::fromStdString((fs::path(std::getenv("TARNWICK_SCREENSHOT_DIR") != nullptr
                                             ? std::getenv("TARNWICK_SCREENSHOT_DIR")
                                             : TARNWICK_SCREENSHOT_DIR) /
                                "vault_search_result.png")
                                   .string()),
        "PNG"));
}

} // namespace
