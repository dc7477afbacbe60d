/*
 * Exercises the main window's background runner, session endings, progress path, auto-lock, action
 * states, vault container and folder watcher against a real store and filesystem. Tasks go to
 * w.runner().run with a label, a worker lambda, a success callback and, optionally, error and
 * stale callbacks. The tests hold workers on an atomic flag and then use tests::wait_until, which
 * turns the event loop, so the window can deliver results. Time-based checks run on the fixture's
 * manual clock, stepped with advance_clock. UnlockScope opens the locked container folders for the
 * length of a block.
 */
#include "core/errors.h"
#include "core/random.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/vault/vault_import.h"
#include "desktop/window/main_window.h"
#include "engine/batch_keys.h"
#include "engine/decryption.h"
#include "engine/file_protection.h"
#include "engine/progress.h"
#include "mail/offline_totp.h"
#include "platform/structured_log.h"
#include "secrets/secret_store.h"
#include "store/accounts.h"
#include "store/catalogue.h"
#include "store/config.h"
#include "tests/desktop/window_test_support.h"
#include "tests/support/recorded_locks.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Credentials shared by signed_in_window and the watcher tests; the vault password is what
// encrypts the files the watcher picks up.
constexpr const char* OWNER = "owner";
constexpr const char* LOGIN_PASSWORD = "Login-Password-1";
constexpr const char* VAULT_PASSWORD = "Vault-Password-1";

/// True when `condition` held for the whole of `ms`; checks by turning the event loop.
bool stays_true(const std::function<bool()>& condition, int ms)
{
    // wait_until returns true as soon as its condition holds. Waiting for the negation and
    // inverting the result therefore means the condition never failed during ms.
    return !tests::wait_until([&] { return !condition(); }, ms);
}

// Returns up to the first n bytes. Resizing to gcount makes a short or missing file give fewer
// bytes, down to an empty string, instead of trailing zeros. The watcher tests compare these four
// bytes with the encrypted header tag or with the start of the plain text.
std::string head_of(const fs::path& path, std::size_t n = 4)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

class BackgroundWorkTest : public tests::WindowTest
{
protected:
    void SetUp() override
    {
        tests::WindowTest::SetUp();
        // These tests read what the window showed.
        desktop::MessageBox::set_recording(true);
    }

    // Creates the owner, begins a session from a real authentication, and types the vault password
    // so that work needing it runs without a prompt. Because it creates the user, call it at most
    // once per test.
    desktop::MainWindow& signed_in_window()
    {
        store::create_user(OWNER, LOGIN_PASSWORD);
        auto& w = window();
        w.begin_session(store::authenticate_user(OWNER, LOGIN_PASSWORD));
        w.findChild<QLineEdit*>("vault_password_line_edit")->setText(VAULT_PASSWORD);
        return w;
    }

    // Both labels are found by object name on every call and are nullptr if the window has none.
    QLabel* notice(desktop::MainWindow& w) { return w.findChild<QLabel*>("NoticeLabel"); }
    QLabel* status(desktop::MainWindow& w) { return w.findChild<QLabel*>("StatusLabel"); }
};

TEST_F(BackgroundWorkTest, ASecondTaskIsRefusedAndTheStatusSaysSoAtMostOncePerInterval)
{
    // The manual clock lets the throttle on repeated busy messages be stepped exactly.
    use_manual_clock();
    auto& w = window();
    std::atomic<bool> release{false};
    QVariant seen;
    // The worker spins until release is set, keeping the runner busy for the refusals below.
    ASSERT_TRUE(w.runner().run(
        "Working on it",
        [&release]() -> QVariant {
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
            return 42;
        },
        [&seen](const QVariant& result) { seen = result; }));
    EXPECT_TRUE(w.has_background_task());
    EXPECT_EQ(status(w)->text(), "Working on it");
    EXPECT_FALSE(w.acceptDrops()) << "drops are refused while busy";

    // Overwriting the status makes it visible when a refusal puts the running task's label back.
    w.set_status("something else");
    EXPECT_FALSE(w.runner().run(
        "second", [] { return QVariant(); }, [](const QVariant&) {}));
    EXPECT_EQ(status(w)->text(), "Working on it") << "the first refusal repeats the running task's message";
    w.set_status("something else");
    // The second refusal, 1000 ms after the first, falls inside the interval and leaves the status
    // alone. The third, at 1300 ms, is past it and repeats the label.
    advance_clock(1000ms);
    EXPECT_FALSE(w.runner().run(
        "second", [] { return QVariant(); }, [](const QVariant&) {}));
    EXPECT_EQ(status(w)->text(), "something else") << "not again within 1.2 s";
    advance_clock(300ms);
    EXPECT_FALSE(w.runner().run(
        "second", [] { return QVariant(); }, [](const QVariant&) {}));
    EXPECT_EQ(status(w)->text(), "Working on it");

    // Once released, the worker returns 42 and the success callback receives it. Drops are
    // accepted again as soon as the runner is idle.
    release = true;
    ASSERT_TRUE(tests::wait_until([&] { return !w.has_background_task(); }));
    EXPECT_EQ(seen.toInt(), 42);
    EXPECT_TRUE(w.acceptDrops());
}

TEST_F(BackgroundWorkTest, AFailureWithAnEmptyMessageStillCountsAndShows)
{
    auto& w = window();
    bool succeeded = false;
    ASSERT_TRUE(w.runner().run(
        "fails", []() -> QVariant { throw core::Error(""); }, [&](const QVariant&) { succeeded = true; }));
    ASSERT_TRUE(tests::wait_until([&] { return !w.has_background_task(); }));
    EXPECT_FALSE(succeeded);
    EXPECT_TRUE(notice(w)->isVisible() || !notice(w)->text().isEmpty());
    EXPECT_EQ(notice(w)->text(), "Tarnwick: ");
    EXPECT_EQ(notice(w)->property("level").toString(), "critical");

    std::optional<QString> reported;
    ASSERT_TRUE(w.runner().run(
        "fails without a message",
        []() -> QVariant { throw 7; },
        [](const QVariant&) {},
        [&](const QString& message) { reported = message; }));
    ASSERT_TRUE(tests::wait_until([&] { return !w.has_background_task(); }));
    ASSERT_TRUE(reported.has_value()) << "the error callback runs for a failure without a message";
    EXPECT_TRUE(reported->isEmpty());
}

TEST_F(BackgroundWorkTest, ATaskThatEndsAfterASignOutActsOnNothing)
{
    auto& w = signed_in_window();
    std::atomic<bool> release{false};
    bool succeeded = false;
    bool stale = false;
    // panic_lock raises session_generation. A task that finishes after that gets the stale
    // callback (the fifth argument) instead of the success callback; the error slot is left empty
    // here.
    const quint64 before = w.session_generation();
    ASSERT_TRUE(w.runner().run(
        "long",
        [&release]() -> QVariant {
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
            return 1;
        },
        [&](const QVariant&) { succeeded = true; },
        {},
        [&] { stale = true; }));
    w.panic_lock();
    EXPECT_FALSE(w.is_signed_in());
    EXPECT_GT(w.session_generation(), before);
    release = true;
    ASSERT_TRUE(tests::wait_until([&] { return !w.has_background_task(); }));
    EXPECT_FALSE(succeeded);
    EXPECT_TRUE(stale);
}

// The batch masters open every file their passwords opened: each way a session ends wipes
// them, and a master that a task kept after the end goes when the task does.
TEST_F(BackgroundWorkTest, EveryEndOfTheSessionForgetsTheBatchMasters)
{
    // A five-minute timeout on the manual clock lets the inactivity ending be reached by advancing
    // exactly 300 s.
    store::set_config("session_timeout_minutes", "5");
    use_manual_clock();
    auto& w = signed_in_window();
    const engine::KdfBatch batch = engine::new_kdf_batch();
    // keep_one stores a fresh random 32-byte master for this batch under the vault password,
    // raising kept_batch_master_count by one.
    const auto keep_one = [&batch] {
        const core::SecureBytes key = core::random_secret(32);
        engine::keep_batch_master(VAULT_PASSWORD, batch.profile, batch.params, core::Key32(key.data()));
    };
    const auto sign_in_again = [&w] { w.begin_session(store::authenticate_user(OWNER, LOGIN_PASSWORD)); };

    const std::pair<const char*, std::function<void()>> endings[] = {
        {"sign out", [&w] { w.sign_out(); }},
        {"panic lock", [&w] { w.panic_lock(); }},
        {"inactivity",
         [this, &w] {
             advance_clock(300s);
             w.check_session_timeout();
         }},
    };
    for (const auto& [name, end_session] : endings) {
        SCOPED_TRACE(name);
        // Each ending leaves the window signed out, so every iteration after the first signs in
        // again.
        if (!w.is_signed_in()) {
            sign_in_again();
        }
        keep_one();
        ASSERT_EQ(engine::kept_batch_master_count(), 1U);
        end_session();
        EXPECT_FALSE(w.is_signed_in());
        EXPECT_EQ(engine::kept_batch_master_count(), 0U);
    }

    // In this worker, the master is kept only after release, and release comes after panic_lock.
    // The count still ends at 0, so a master kept by a task that outlived the session is discarded
    // when the task finishes.
    sign_in_again();
    std::atomic<bool> release{false};
    ASSERT_TRUE(w.runner().run(
        "long",
        [&release, &keep_one]() -> QVariant {
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
            keep_one();
            return 1;
        },
        [](const QVariant&) {}));
    w.panic_lock();
    release = true;
    ASSERT_TRUE(tests::wait_until([&] { return !w.has_background_task(); }));
    EXPECT_EQ(engine::kept_batch_master_count(), 0U);
}

TEST_F(BackgroundWorkTest, ClosingWithARunningTaskPausesItsJobAndWaitsForTheWorker)
{
    auto& w = signed_in_window();
    // The job row is the only channel between window and worker here. Closing the window is
    // expected to mark the row paused; the worker sees the status and throws.
    const std::int64_t job = store::create_job(OWNER, "encrypt", "/v/a", "/v/a.partial", "/v/a", "{}", 100);
    std::atomic<bool> saw_pause{false};
    ASSERT_TRUE(w.runner().run(
        "Encrypting a...",
        [job, &saw_pause]() -> QVariant {
            // Stands in for the engine, which reads its job row after every chunk.
            for (int i = 0; i < 20000; ++i) {
                // At least 1 ms per pass over 20000 passes means the worker ends after 20 s or
                // more even if no pause arrives, and the 10 s check below tells that case apart.
                const auto row = store::get_job(job);
                if (row && row->status == store::JOB_PAUSED) {
                    saw_pause = true;
                    throw core::Error("Encryption paused by operator");
                }
                std::this_thread::sleep_for(1ms);
            }
            return QVariant();
        },
        [](const QVariant&) {}));
    const auto started = std::chrono::steady_clock::now();
    m_window.reset(); // destroying a running QThread would abort the whole test binary
    // The window's destructor had to pause the job and wait for the worker. saw_pause and the
    // elapsed time show it stopped the worker early instead of waiting out the loop.
    EXPECT_TRUE(saw_pause);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(store::get_job(job)->status, store::JOB_PAUSED);
}

TEST_F(BackgroundWorkTest, EngineProgressFromTheWorkerReachesTheWindow)
{
    auto& w = window();
    ASSERT_TRUE(w.runner().run(
        "progress",
        []() -> QVariant {
            const auto start = engine::ProgressClock::now();
            // render_progress is called from the worker thread at 50 and then 100 of 100. The
            // window's progress_state should end at 100 percent with the label Encrypting.
            engine::render_progress(50, 100, start, engine::ACTION_ENCRYPTING);
            engine::render_progress(100, 100, start, engine::ACTION_ENCRYPTING);
            return QVariant();
        },
        [](const QVariant&) {}));
    ASSERT_TRUE(tests::wait_until([&] { return w.progress_state().value("percent").toInt() == 100; }));
    EXPECT_EQ(w.progress_state().value("action").toString(), "Encrypting");
    auto* bar = w.findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(tests::wait_until([&] { return bar->value() == 100; }))
        << "the jobs view follows within 120 ms";
}

TEST_F(BackgroundWorkTest, ProgressTicksMoveTheBarWithoutTouchingTheStore)
{
    auto& w = signed_in_window();
    // Only the jobs timer and the start-up refresh may read the store: the one is held, the
    // other has run before the store goes away, so any read after that comes from a tick.
    w.findChild<QTimer*>("jobs_timer")->stop();
    auto* refresh = w.findChild<QTimer*>("refresh_timer");
    // Waits until refresh_timer is inactive, meaning the start-up refresh is done, so it cannot be
    // the reader counted below.
    ASSERT_TRUE(tests::wait_until([refresh] { return !refresh->isActive(); }));
    // A store that cannot be opened makes every read of it fail loudly in the log.
    // The write-ahead log goes aside with the file: SQLite would read the pages still in it.
    const auto database = db_path();
    // Renames the database together with its -wal and -shm files. Errors go to ec and are ignored
    // because the side files may not exist.
    const auto move_store = [&database](const std::string& from, const std::string& to) {
        for (const std::string suffix : {"", "-wal", "-shm"}) {
            std::error_code ec;
            std::filesystem::rename(database.string() + from + suffix, database.string() + to + suffix, ec);
        }
    };
    move_store("", ".away");
    {
        // A text file at the database path makes every open of the store fail and log.
        std::ofstream(database) << "not a database";
    }
    // Counts log lines about failed jobs refreshes among the last 400. Comparing the count before
    // and after shows whether anything read the store.
    const auto refresh_failures = [] {
        std::size_t count = 0;
        for (const auto& line : platform::tail_logs(400)) {
            count += line.find("Jobs refresh failed") != std::string::npos;
        }
        return count;
    };
    const std::size_t before = refresh_failures();

    auto* bar = w.findChild<QProgressBar*>();
    // Each emitted update must move the bar to its percent (10, 40, 70, 100) without adding a
    // refresh failure to the log.
    for (const std::uint64_t percent : {10u, 40u, 70u, 100u}) {
        engine::ProgressUpdate update;
        update.action = "Encrypting";
        update.processed = percent;
        update.total = 100;
        update.percent = percent;
        emit w.progress_update_requested(update);
        ASSERT_TRUE(tests::wait_until([&] { return bar->value() == static_cast<int>(percent); }));
    }
    EXPECT_EQ(refresh_failures(), before) << "a progress tick read the store";

    // The jobs timer's own refresh does read it, which the log shows.
    auto* jobs_timer = w.findChild<QTimer*>("jobs_timer");
    // A 1 ms interval makes the jobs timer fire at once, showing the failure count does rise when
    // the store is read, so the equality above is a real check.
    jobs_timer->setInterval(1);
    jobs_timer->start();
    EXPECT_TRUE(tests::wait_until([&] { return refresh_failures() > before; }));
    jobs_timer->stop();
    // The placeholder file is deleted first so the real database and its side files can be moved
    // back.
    std::filesystem::remove(database);
    move_store(".away", "");
}

TEST_F(BackgroundWorkTest, InactivityLocksOnlyAfterTheTimeoutAndOnlyWhenSignedIn)
{
    store::set_config("session_timeout_minutes", "5");
    use_manual_clock();
    auto& w = signed_in_window();
    // The stored 5 minutes read as 300 seconds.
    EXPECT_DOUBLE_EQ(w.session_timeout_seconds(), 300.0);
    // At 299 s the session holds. One more second reaches 300 s, the timeout is met, and the
    // session locks with the timeout message.
    advance_clock(299s);
    w.check_session_timeout();
    EXPECT_TRUE(w.is_signed_in());
    advance_clock(1s);
    w.check_session_timeout();
    EXPECT_FALSE(w.is_signed_in());
    ASSERT_FALSE(desktop::MessageBox::records().empty());
    EXPECT_EQ(desktop::MessageBox::records().back().title, "Session Timeout");
    EXPECT_EQ(desktop::MessageBox::records().back().text, "The session was locked due to inactivity.");

    const auto shown = desktop::MessageBox::records().size();
    // With nobody signed in, a check an hour later shows nothing new.
    advance_clock(3600s);
    w.check_session_timeout();
    EXPECT_EQ(desktop::MessageBox::records().size(), shown) << "nobody signed in: nothing happens";
}

TEST_F(BackgroundWorkTest, AShortStoredTimeoutLocksThroughTheRealTimer)
{
    // Minutes may be fractional: 0.05 × 60 = 3 s. The window's own timer, with no manual check,
    // has to end the session within 8 s.
    store::set_config("session_timeout_minutes", "0.05");
    auto& w = signed_in_window();
    EXPECT_DOUBLE_EQ(w.session_timeout_seconds(), 3.0);
    EXPECT_TRUE(tests::wait_until([&] { return !w.is_signed_in(); }, 8000));
}

TEST_F(BackgroundWorkTest, AutoLockDialogPreselectsAndStoresTheChoice)
{
    store::set_config("session_timeout_minutes", "20");
    auto& w = window();
    int preselected = -1;
    // Index 0 is preselected even though 20 is stored; index 2 is 30 minutes. Saving it stores
    // "30" and puts 1800 s in force.
    desktop::MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        auto* choice = dialog.findChild<QComboBox*>("auto_lock_timeout");
        preselected = choice->currentIndex();
        EXPECT_EQ(choice->itemText(2), "30 minutes");
        choice->setCurrentIndex(2);
        dialog.findChild<QPushButton*>("save_changes")->click();
        return dialog.result();
    });
    EXPECT_DOUBLE_EQ(w.session_timeout_seconds(), 1200.0) << "20 minutes stay in force until saved";
    w.edit_auto_lock_settings();
    EXPECT_EQ(preselected, 0);
    EXPECT_EQ(store::get_config("session_timeout_minutes"), "30");
    EXPECT_DOUBLE_EQ(w.session_timeout_seconds(), 1800.0);
}

TEST_F(BackgroundWorkTest, BackgroundModeWithoutATrayIsRefusedAndTheWindowStays)
{
    auto& w = signed_in_window();
    w.show();
    ASSERT_FALSE(w.has_tray_icon()) << "the offscreen platform offers no tray";
    // Without a tray, enabling background mode is refused: the mode stays off, the window stays
    // shown and unminimised, and a critical notice names the missing tray.
    w.enable_background_mode();
    EXPECT_FALSE(w.background_mode_enabled());
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.isMinimized());
    EXPECT_EQ(notice(w)->property("level").toString(), "critical");
    EXPECT_TRUE(notice(w)->text().contains("needs a system tray")) << notice(w)->text().toStdString();
}

TEST_F(BackgroundWorkTest, PanicLockSignsOutClearsTheKeyAndCodesAndRestartsTheWatcher)
{
    auto& w = signed_in_window();
    // Sign-in put the owner's account key in the secret store. panic_lock removes it, signs out,
    // raises the generation, empties the vault password field and leaves the watcher running.
    ASSERT_TRUE(secrets::load_secret(OWNER).has_value()) << "sign-in placed the account key";
    ASSERT_TRUE(w.watcher_running());
    const quint64 before = w.session_generation();
    w.panic_lock();
    EXPECT_FALSE(w.is_signed_in());
    EXPECT_FALSE(secrets::load_secret(OWNER).has_value());
    EXPECT_TRUE(w.watcher_running());
    EXPECT_GT(w.session_generation(), before);
    EXPECT_TRUE(w.findChild<QLineEdit*>("vault_password_line_edit")->text().isEmpty());
    EXPECT_EQ(status(w)->text(), QString::fromStdString(desktop::tr_text("panic_completed")));
}

TEST_F(BackgroundWorkTest, ActionStatesFollowSignInBusyAndFeatureSwitches)
{
    auto& w = window();
    const auto button = [&w](const char* key) { return w.findChild<QPushButton*>(key); };
    EXPECT_TRUE(button("refresh")->isEnabled());
    EXPECT_FALSE(button("panic_lock")->isEnabled()) << "needs a signed-in owner";
    EXPECT_TRUE(button("share_viewer")->isEnabled()) << "opening a package needs no sign-in";
    // A button whose operation is unavailable in this build is disabled and gets a tooltip saying
    // so, whatever the session state.
    for (const auto& [unbuilt, key] : w.action_buttons()) {
        if (!w.action_available(key)) {
            EXPECT_FALSE(unbuilt->isEnabled())
                << key.toStdString() << ": its operation is not in this version";
            EXPECT_TRUE(unbuilt->toolTip().contains("not available in this version")) << key.toStdString();
        }
    }

    // A default-constructed UserSession is enough for the action states to treat the window as
    // signed in.
    w.begin_session(store::UserSession{});
    w.refresh_action_states();
    EXPECT_TRUE(button("panic_lock")->isEnabled());
    EXPECT_TRUE(button("background_mode")->isEnabled());
    EXPECT_FALSE(button("panic_lock")->toolTip().contains("not available"));

    std::atomic<bool> release{false};
    // While a task runs, panic_lock and refresh stay usable, but background_mode is disabled until
    // the task ends.
    ASSERT_TRUE(w.runner().run(
        "busy",
        [&release]() -> QVariant {
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
            return QVariant();
        },
        [](const QVariant&) {}));
    EXPECT_TRUE(button("panic_lock")->isEnabled());
    EXPECT_TRUE(button("refresh")->isEnabled());
    EXPECT_FALSE(button("background_mode")->isEnabled());
    release = true;
    ASSERT_TRUE(tests::wait_until([&] { return !w.has_background_task(); }));
    EXPECT_TRUE(button("background_mode")->isEnabled());

    // Switching share exports off hides the share button and menu action, while the matching
    // quick-action button stays visible.
    store::set_config("allow_share_exports", "0");
    w.apply_action_visibility();
    EXPECT_FALSE(button("share_file")->isVisibleTo(&w));
    EXPECT_FALSE(w.findChild<QAction*>("share_packages")->isVisible());
    const auto& quick = w.quick_action_buttons();
    const auto quick_share =
        std::find_if(quick.begin(), quick.end(), [](const auto& p) { return p.second == "share_file"; });
    EXPECT_TRUE(quick_share->first->isVisibleTo(&w)) << "quick actions are never hidden";
}

TEST_F(BackgroundWorkTest, FileContextMenuListsItsEntriesAndAPlaceholderRowHasNone)
{
    auto& w = window();
    auto* list = w.findChild<QListWidget*>("vault_file_list");
    // One selected row gives the menu a file to act on.
    list->clear();
    list->addItem("report.txt");
    list->item(0)->setSelected(true);
    std::unique_ptr<QMenu> menu(w.build_file_context_menu());
    QStringList names;
    for (QAction* action : menu->actions()) {
        names << (action->isSeparator() ? "-" : action->objectName());
        if (!action->isSeparator()) {
            // Signed out every entry is disabled: each needs the session, decrypt_file (which has
            // no toolbar button) included.
            EXPECT_FALSE(action->isEnabled()) << action->objectName().toStdString();
            EXPECT_EQ(action->toolTip().contains("not available in this version"),
                      !w.action_available(action->objectName()))
                << action->objectName().toStdString();
        }
    }
    // The expected order is three opening entries, a separator, then share, restore and delete.
    EXPECT_EQ(names,
              (QStringList{"open_preview",
                           "decrypt_file",
                           "open_external",
                           "-",
                           "share_file",
                           "restore_version",
                           "delete_file"}));
}

TEST_F(BackgroundWorkTest, FeatureSwitchesFollowTheAppModeFromSettingThenEnvironment)
{
    auto& w = window();
    // With no app_mode and no environment mode, share exports are on.
    EXPECT_TRUE(w.feature_switch_on("allow_share_exports"));
    {
        // With no app_mode stored, the environment's Production mode turns share exports off and
        // makes ensure_feature_allowed throw core::Error for backup exports.
        const tests::ScopedEnv env("TARNWICK_ENV", "Production");
        EXPECT_FALSE(w.feature_switch_on("allow_share_exports"));
        EXPECT_THROW(w.ensure_feature_allowed("allow_backup_exports", "backup"), core::Error);
        store::set_config("app_mode", "development");
        EXPECT_TRUE(w.feature_switch_on("allow_share_exports")) << "the setting wins over the environment";
        // Clearing app_mode before the environment guard ends keeps development mode out of the
        // checks that follow.
        store::set_config("app_mode", "");
    }
    store::set_config("strict_zero_knowledge_mode", "1");
    store::set_config("allow_external_open", "1");
    EXPECT_FALSE(w.feature_switch_on("allow_external_open")) << "never in strict zero-knowledge mode";
}

// --- Container and unlock scope ----------------------------------------------------------------

TEST_F(BackgroundWorkTest, DefaultContainerIsPreparedLockedAndTakesInAnEarlierVault)
{
    // Sets up an earlier vault folder holding two files and a container whose payload slot is a
    // plain file. Starting the window must repair the container and bring the earlier vault in.
    const fs::path legacy = data_dir() / "vault_data";
    const fs::path container = data_dir() / "containers" / "default.securecontainer";
    fs::create_directories(legacy);
    fs::create_directories(container);
    std::ofstream(legacy / "moved.txt") << "moved";
    std::ofstream(legacy / "kept.txt") << "legacy copy";
    // The regular file at the payload path is moved aside as payload.broken, and a folder takes
    // its place.
    std::ofstream(container / "payload") << "not a folder";

    auto& w = window();
    EXPECT_EQ(w.container_root(), container);
    EXPECT_EQ(w.vault_root(), container / "payload");
    // The owner's own folders: private, never shut against the owner.
    for (const fs::path& folder : {data_dir(), container, container / "payload"}) {
        // Masked permissions must be exactly owner read, write and execute for the data folder,
        // the container and the payload.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all) << folder;
    }
    {
        // The container is locked, so it is read inside a scope. moved.txt arrived from the
        // earlier vault, and the earlier folder is gone once it is empty.
        const desktop::UnlockScope scope({container, container / "payload"});
        EXPECT_TRUE(fs::is_regular_file(container / "payload.broken"));
        EXPECT_TRUE(fs::is_regular_file(container / "payload" / "moved.txt"));
        EXPECT_FALSE(fs::exists(legacy)) << "an emptied earlier vault folder is removed";
    }

    // A name already in the payload stays where it was.
    fs::create_directories(legacy);
    std::ofstream(legacy / "moved.txt") << "second";
    // Recreating the window runs the import again. This time moved.txt cannot move because the
    // name is taken, so it and its folder remain.
    m_window.reset();
    window();
    EXPECT_TRUE(fs::exists(legacy / "moved.txt"));
}

TEST_F(BackgroundWorkTest, UniqueContainerTargetsCountUpAndStayInTheWorkspace)
{
    auto& w = window();
    const fs::path workspace = w.vault_root() / "workspace";
    const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
    fs::create_directories(workspace);
    struct Case
    {
        const char* preferred;
        const char* expected;
    };
    std::ofstream(workspace / "a.txt") << "x";
    std::ofstream(workspace / "a-2.txt") << "x";
    fs::create_directories(workspace / "album.d");
    // a.txt and a-2.txt are taken, so the count reaches a-3.txt. A free name is kept. The folder
    // album.d becomes album-2.d, with the counter before the extension. Leading path parts are
    // dropped, so ../../escape.txt lands in the workspace, and a bare .. becomes item.
    for (const Case& c : {Case{"a.txt", "a-3.txt"},
                          Case{"b.txt", "b.txt"},
                          Case{"album.d", "album-2.d"},
                          Case{"../../escape.txt", "escape.txt"},
                          Case{"..", "item"}}) {
        EXPECT_EQ(desktop::unique_workspace_target(workspace, c.preferred), workspace / c.expected)
            << c.preferred;
    }
}

TEST_F(BackgroundWorkTest, UnlockScopesAreCountedPerFolderAcrossThreads)
{
    const tests::ScopedRecordedLocks locks;
    const fs::path folder = root() / "locked";
    fs::create_directories(folder);
    // The folder starts locked. Two scopes over it, one per thread, must keep it open until the
    // last one ends.
    engine::lock_directory_entry(folder);
    ASSERT_TRUE(engine::is_directory_locked(folder));
    std::atomic<int> phase{0};
    // The other thread opens its scope, reports phase 1 and holds the scope until phase 2.
    std::thread other([&] {
        const desktop::UnlockScope scope({folder});
        phase = 1;
        while (phase != 2) {
            std::this_thread::sleep_for(1ms);
        }
    });
    while (phase != 1) {
        std::this_thread::sleep_for(1ms);
    }
    {
        // The empty path listed with folder leaves the count intact: both scopes count as holders.
        const desktop::UnlockScope scope({folder, {}});
        EXPECT_EQ(desktop::UnlockScope::holders(folder), 2);
        EXPECT_FALSE(engine::is_directory_locked(folder));
    }
    EXPECT_FALSE(engine::is_directory_locked(folder)) << "the other thread still works inside it";
    std::ofstream(folder / "written-while-held.txt") << "ok";
    EXPECT_TRUE(fs::exists(folder / "written-while-held.txt"));
    phase = 2;
    other.join();
    EXPECT_TRUE(engine::is_directory_locked(folder)) << "the last user locks it again";
    EXPECT_EQ(desktop::UnlockScope::holders(folder), 0);
    // Leaves the folder unlocked for the fixture's cleanup.
    engine::unlock_directory_entry(folder);
}

// --- Folder watcher with real inotify -----------------------------------------------------------

class WatcherTest : public BackgroundWorkTest
{
protected:
    // Writes a file into the vault as the owner would, with the folders opened for it.
    void write_into_vault(desktop::MainWindow& w, const std::string& name, const std::string& text)
    {
        // Each vault access is wrapped in an UnlockScope, so the folders are open only for that
        // write or read.
        const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
        std::ofstream(w.vault_root() / name, std::ios::binary) << text;
    }
    std::string vault_head(desktop::MainWindow& w, const fs::path& path)
    {
        const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
        return head_of(path);
    }
    std::size_t tracked_count(const fs::path& path)
    {
        // Counts tracked-file rows whose target is exactly path; 1 means the watcher registered
        // the file once.
        std::size_t count = 0;
        for (const auto& file : store::list_tracked_files()) {
            count += fs::path(file.target_path) == path ? 1 : 0;
        }
        return count;
    }
};

TEST_F(WatcherTest, AFinishedFileIsEncryptedAndTrackedOnce)
{
    auto& w = signed_in_window();
    const fs::path file = w.vault_root() / "notes.txt";
    write_into_vault(w, "notes.txt", "a plain note");
    // The watcher encrypts in place, after which the first four bytes are the SCV1 header tag.
    ASSERT_TRUE(tests::wait_until([&] { return vault_head(w, file) == "SCV1"; }, 15000));
    ASSERT_TRUE(tests::wait_until([&] { return !w.has_background_task(); }));
    EXPECT_EQ(tracked_count(file), 1u);
    EXPECT_TRUE(stays_true([&] { return tracked_count(file) == 1 && !w.has_background_task(); }, 3000))
        << "the engine's own rename is not taken for a new arrival";
    for (const fs::path& folder : {w.container_root(), w.vault_root()}) {
        // After encryption, the folders stay owner-only and the file is owner read and write only.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all) << folder;
    }
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WatcherTest, AFileHeldOpenIsNotTouchedUntilItsWriterClosesIt)
{
    auto& w = signed_in_window();
    const fs::path file = w.vault_root() / "slow.log";
    std::ofstream writer;
    {
        const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
        // The writer opens inside the scope and stays open after it ends. While still open, the
        // file must keep its plain start for 3.5 s.
        writer.open(file, std::ios::binary);
        writer << "first part\n" << std::flush;
    }
    EXPECT_TRUE(stays_true([&] { return vault_head(w, file) == "firs"; }, 3500));
    writer << "second part written long after the first\n" << std::flush;
    // Closing the writer is what lets the watcher take the file.
    writer.close();
    ASSERT_TRUE(tests::wait_until([&] { return vault_head(w, file) == "SCV1"; }, 15000));
    ASSERT_TRUE(tests::wait_until([&] { return !w.has_background_task(); }));

    // Every byte the writer wrote went into the container.
    const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
    // A permanent decrypt with the vault password restores the plain text for the byte-for-byte
    // comparison.
    engine::decrypt_item_permanent(file, VAULT_PASSWORD, OWNER, {});
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "first part\nsecond part written long after the first\n");
}

TEST_F(WatcherTest, WorkingFilesAreIgnoredButTheirUpperCaseTwinsAreNot)
{
    auto& w = signed_in_window();
    // Lower-case .tmp is a working file and stays plain, while REPORT.TMP is encrypted, so the
    // extension match is case-sensitive.
    write_into_vault(w, "scratch.tmp", "temporary");
    write_into_vault(w, "REPORT.TMP", "a real file");
    ASSERT_TRUE(
        tests::wait_until([&] { return vault_head(w, w.vault_root() / "REPORT.TMP") == "SCV1"; }, 15000));
    ASSERT_TRUE(tests::wait_until([&] { return !w.has_background_task(); }));
    EXPECT_EQ(vault_head(w, w.vault_root() / "scratch.tmp"), "temp");
}

TEST_F(WatcherTest, TheProgramsOwnWriteIsNotEncryptedAgain)
{
    auto& w = signed_in_window();
    const fs::path file = w.vault_root() / "restored.txt";
    // Writes between begin_own_write and end_own_write count as the program's own, so the watcher
    // neither encrypts nor queues the file.
    w.begin_own_write(file);
    write_into_vault(w, "restored.txt", "decrypted on purpose");
    w.end_own_write(file);
    EXPECT_TRUE(stays_true([&] { return vault_head(w, file) == "decr"; }, 3500));
    EXPECT_TRUE(w.pending_watched_paths().empty());
}

TEST_F(WatcherTest, ArrivalsWaitForASignInAndTheVaultPasswordIsAskedOnce)
{
    // RFC 6238's SHA-1 seed "12345678901234567890" in base32.
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    store::create_user(OWNER, LOGIN_PASSWORD);
    // Air-gapped mode with a stored offline secret makes the sign-in take its one-time code from
    // that secret.
    store::set_config("air_gapped_mode", "1");
    store::set_config("offline_totp_secret", secret);
    auto& w = window();
    ASSERT_TRUE(w.watcher_running());
    const fs::path first = w.vault_root() / "first.txt";
    write_into_vault(w, "first.txt", "put there by the owner");
    // Nobody is signed in, so the arrival is only queued.
    ASSERT_TRUE(tests::wait_until([&] { return w.pending_watched_paths().size() == 1; }, 15000));
    EXPECT_EQ(vault_head(w, first), "put ") << "nobody signed in: it waits";

    // The sign-in finds no vault password typed: the owner is asked, and declines for now.
    const auto key = mail::detail::base32_decode(secret);
    const auto now = std::chrono::floor<std::chrono::seconds>(core::now().time_since_epoch());
    // The replies are used in order. The current-second TOTP code answers the code prompt, No
    // answers a yes/no question, and the empty text reply declines the prompt about files put into
    // the vault folder.
    desktop::MessageBox::set_next_text(
        QString::fromStdString(mail::detail::totp_code(core::view(key), now.count())));
    desktop::MessageBox::set_next_answer(desktop::MessageBox::Button::No);
    desktop::MessageBox::set_next_text(std::nullopt);
    // The second AuthInput field takes the login password.
    w.findChildren<QLineEdit*>("AuthInput")[1]->setText(LOGIN_PASSWORD);
    w.login();
    ASSERT_TRUE(w.is_signed_in()) << notice(w)->text().toStdString();
    // Counts text prompts that mention files put into the vault folder, so the test can show the
    // owner was asked only once.
    const auto asked = [] {
        const auto& records = desktop::MessageBox::records();
        return std::count_if(records.begin(), records.end(), [](const desktop::MessageBox::Record& r) {
            return r.kind == "text" && r.text.contains("put into the vault folder");
        });
    };
    EXPECT_EQ(asked(), 1);
    EXPECT_TRUE(status(w)->text().contains("wait for the vault password")) << status(w)->text().toStdString();

    // Another arrival is queued without asking again.
    const fs::path second = w.vault_root() / "second.txt";
    write_into_vault(w, "second.txt", "and another");
    ASSERT_TRUE(tests::wait_until([&] { return w.pending_watched_paths().size() == 2; }, 15000));
    EXPECT_EQ(asked(), 1);
    EXPECT_EQ(vault_head(w, first), "put ");

    // Typed into its field, the password encrypts both.
    auto* field = w.findChild<QLineEdit*>("vault_password_line_edit");
    // editingFinished on the filled password field starts encryption of every queued arrival.
    field->setText(VAULT_PASSWORD);
    emit field->editingFinished();
    ASSERT_TRUE(tests::wait_until(
        [&] { return vault_head(w, first) == "SCV1" && vault_head(w, second) == "SCV1"; }, 20000));
    ASSERT_TRUE(tests::wait_until([&] { return !w.has_background_task(); }));
    EXPECT_TRUE(w.pending_watched_paths().empty());
}

} // namespace

namespace {

// Root passes permission bits, so a fault here hides behind it; scripts/test runs the desktop
// tests again as an unprivileged user and sets TARNWICK_REQUIRE_UNPRIVILEGED so that it cannot skip.
TEST_F(BackgroundWorkTest, TheVaultFolderIsTheOwnersOutsideAnyScope)
{
    if (::geteuid() == 0) {
        // Under root, skipping is allowed only while the required-unprivileged variable is unset,
        // so the unprivileged leg fails instead of skipping.
        ASSERT_EQ(std::getenv("TARNWICK_REQUIRE_UNPRIVILEGED"), nullptr) << "this leg must not run as root";
        GTEST_SKIP() << "root ignores permission bits; the unprivileged leg of scripts/test runs this";
    }
    auto& w = window();
    std::error_code ec;
    // No UnlockScope here: listing the vault folder and writing into it must work for its owner
    // directly.
    fs::directory_iterator listing(w.vault_root(), ec);
    EXPECT_FALSE(ec) << "the owner's file manager lists the vault folder: " << ec.message();
    std::ofstream(w.vault_root() / "put-there-by-the-owner.txt") << "x";
    EXPECT_TRUE(fs::exists(w.vault_root() / "put-there-by-the-owner.txt", ec));
}

} // namespace
