/*
 * Tests of the main window's construction, layout, notices, drag and drop, language switching,
 * selection summary, session and runtime guards, and the owner key's lifetime in the secret store.
 * Each test builds the window through the WindowTest fixture's window(), optionally with
 * command-line arguments. m_window.reset() drops the window so the next window() call builds a new
 * one against changed config. Small helpers find the notice label, a toolbar button by its action
 * key and a menu action by object name, and simulate a drop that only follows an accepted drag
 * enter. Dialogs and prompts are answered ahead of time through MessageBox's queued handlers,
 * answers and menu choices.
 */
#include "core/environment.h"
#include "desktop/admin/language_dialog.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/rules/ui_actions.h"
#include "desktop/text/catalogue.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "platform/structured_log.h"
#include "secrets/secret_store.h"
#include "store/accounts.h"
#include "store/config.h"
#include "tests/desktop/window_test_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>

#include <csignal>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using desktop::MainWindow;

QString notice_text(MainWindow& w)
{
    // Assumes NoticeLabel exists; a missing label would crash rather than fail the test.
    return w.findChild<QLabel*>("NoticeLabel")->text();
}

bool notice_shown(MainWindow& w)
{
    // isHidden reports an explicit hide, so this works on a window that was never shown.
    return !w.findChild<QLabel*>("NoticeLabel")->isHidden();
}

QPushButton* toolbar_button(MainWindow& w, const QString& key)
{
    // Linear search over the toolbar's button and key pairs; nullptr when no button has the key.
    for (const auto& [button, button_key] : w.action_buttons()) {
        if (button_key == key) {
            return button;
        }
    }
    return nullptr;
}

QAction* menu_action(MainWindow& w, const QString& key)
{
    // Searches all of the menu bar's descendants, where an action's object name is its key.
    return w.menuBar()->findChild<QAction*>(key);
}

// Drags `urls` onto `target` the way a person would: the drag enters, and only when the target
// accepts it does the drop follow. Returns whether the drop was accepted.
bool drop_urls(QWidget* target, const QList<QUrl>& urls)
{
    QMimeData mime;
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // Events start out accepted, so acceptance is cleared first; a target that ignores the enter
    // then counts as refusing it.
    enter.setAccepted(false);
    QCoreApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) {
        return false;
    }
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QCoreApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

class MainWindowTest : public tests::WindowTest
{
};

TEST_F(MainWindowTest, BuildsTheWindowSignedOutWithItsWidgetTree)
{
    auto& w = window();
    EXPECT_EQ(w.windowTitle(), "Tarnwick " TARNWICK_VERSION);
    // At most its preferred size, never larger than the screen it opens on.
    const QSize available = w.screen()->availableGeometry().size();
    // The minimum is 960x560 clipped to the screen, and the size is 1500x940 clipped to 92% of the
    // screen and then grown to the minimum. On a 1280x720 available area that gives a minimum of
    // 960x560 and a size of 1178x662.
    EXPECT_EQ(w.minimumSize(), QSize(960, 560).boundedTo(available));
    EXPECT_EQ(w.size(), QSize(1500, 940).boundedTo(available * 0.92).expandedTo(w.minimumSize()));
    EXPECT_FALSE(w.styleSheet().isEmpty());
    EXPECT_FALSE(w.is_signed_in());
    EXPECT_TRUE(w.acceptDrops());
    EXPECT_EQ(w.language_code(), "en");
    // The database file exists right after construction, before any sign-in.
    EXPECT_TRUE(std::filesystem::exists(db_path())) << "construction prepares the store";

    auto* hero = w.findChild<QFrame*>("HeroCard");
    ASSERT_NE(hero, nullptr);
    EXPECT_EQ(hero->findChild<QLabel*>("HeroTitle")->text(), "Tarnwick");
    EXPECT_EQ(hero->findChild<QLabel*>("AccentBadge")->text(),
              QString::fromStdString(desktop::tr_text("not_configured")));
    EXPECT_EQ(hero->findChild<QLabel*>("HeroHint")->text(), "Runtime guarded");

    // Six stat cards, each showing "--" before any data is loaded.
    EXPECT_EQ(w.findChildren<QFrame*>("StatCard").size(), 6);
    for (const QString key : {"files", "paused", "corrupted", "mail", "secret", "session"}) {
        SCOPED_TRACE(key.toStdString());
        ASSERT_NE(w.stat_value_label(key), nullptr);
        EXPECT_EQ(w.stat_value_label(key)->text(), "--");
    }

    EXPECT_EQ(w.findChild<QLabel*>("StatusLabel")->text(), "Ready");
    EXPECT_FALSE(notice_shown(w));
    const auto inputs = w.findChildren<QLineEdit*>("AuthInput");
    ASSERT_EQ(inputs.size(), 2);
    EXPECT_EQ(inputs[1]->echoMode(), QLineEdit::Password);
    EXPECT_EQ(inputs[1]->placeholderText(), QString::fromStdString(desktop::tr_text("login_password")));
    EXPECT_EQ(w.findChild<QLineEdit*>("algorithm_line_edit")->text(), "HYBRID");
    EXPECT_TRUE(w.findChild<QLineEdit*>("algorithm_line_edit")->isReadOnly());

    auto* splitter = w.findChild<QSplitter*>("main_splitter");
    ASSERT_NE(splitter, nullptr);
    EXPECT_EQ(splitter->count(), 3);
    EXPECT_FALSE(splitter->childrenCollapsible());
    auto* tabs = w.findChild<QTabWidget*>("side_tab_widget");
    ASSERT_EQ(tabs->count(), 5);
    EXPECT_EQ(tabs->tabText(0), QString::fromStdString(desktop::tr_text("integrity_tab")));
    EXPECT_EQ(tabs->tabText(4), QString::fromStdString(desktop::tr_text("central_management")));
}

TEST_F(MainWindowTest, LaysOutActionButtonsAndMenusWithOnlyRealOperationsEnabled)
{
    auto& w = window();
    ASSERT_EQ(w.action_buttons().size(), 29u);
    auto* grid = qobject_cast<QGridLayout*>(w.findChild<QGroupBox*>("action_toolbar_group_box")->layout());
    ASSERT_NE(grid, nullptr);
    const auto cell_of = [grid](QWidget* widget) {
        int row = -1, column = -1, row_span = 0, column_span = 0;
        // Reads the row and column of a button's cell in the toolbar grid.
        grid->getItemPosition(grid->indexOf(widget), &row, &column, &row_span, &column_span);
        return std::pair{row, column};
    };
    EXPECT_EQ(cell_of(toolbar_button(w, "import_files")), (std::pair{0, 0}));
    EXPECT_EQ(cell_of(toolbar_button(w, "trusted_recipients")), (std::pair{1, 0}));
    // With five columns, refresh lands at row 5, column 3.
    EXPECT_EQ(cell_of(toolbar_button(w, "refresh")), (std::pair{5, 3}));
    EXPECT_EQ(grid->columnCount(), 5);

    for (const auto& [button, key] : w.action_buttons()) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(button->objectName(), key);
        EXPECT_EQ(button->text().remove(QChar(0x26)),
                  QString::fromStdString(desktop::tr_text(key.toStdString())));
        EXPECT_TRUE(w.action_available(key)) << "every button has its operation";
        // Signed out, only three toolbar buttons are enabled.
        EXPECT_EQ(button->isEnabled(), key == "refresh" || key == "check_updates" || key == "share_viewer")
            << "signed out";
        // A button that needs a session shows the shared sign-in tip; any other button's tooltip
        // begins with its own tooltip text.
        if (desktop::needs_sign_in(key.toStdString())) {
            EXPECT_EQ(button->toolTip(), desktop::qtr("needs_sign_in_tip")) << "greyed out says why";
        } else {
            EXPECT_TRUE(
                button->toolTip().startsWith(QString::fromStdString(desktop::tr_tooltip(key.toStdString()))));
        }
    }
    ASSERT_EQ(w.quick_action_buttons().size(), 6u);
    EXPECT_EQ(w.quick_action_buttons()[1].second, "decrypt_file");
    EXPECT_EQ(w.quick_action_buttons()[1].first->toolTip(), "Sign in first to use this.");

    // Direct children only, so submenus are not counted among the three top menus.
    const auto menus = w.menuBar()->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(menus[0]->title().remove('&'), "File");
    EXPECT_EQ(menus[1]->title().remove('&'), "Admin");
    EXPECT_EQ(menus[2]->title().remove('&'), "Help");
    EXPECT_EQ(menus[0]->actions().size(), 17);
    EXPECT_EQ(menus[1]->actions().size(), 14);
    EXPECT_EQ(menus[2]->actions().size(), 5);
    EXPECT_EQ(menu_action(w, "backup_wizard")->text().remove('&'), "Backup Wizard");
    // The caption doubles as the tooltip; signed out, a greyed entry says why instead.
    for (QMenu* menu : menus) {
        for (QAction* action : menu->actions()) {
            const QString key = action->objectName();
            SCOPED_TRACE(key.toStdString());
            EXPECT_TRUE(w.action_available(key)) << "every menu entry has its operation";
            // Menu entries are enabled exactly when they do not need a session, which enables more
            // of them than the toolbar's three buttons.
            EXPECT_EQ(action->isEnabled(), !desktop::needs_sign_in(key.toStdString()))
                << "signed out, an entry that would only refuse is greyed";
            if (desktop::needs_sign_in(key.toStdString())) {
                EXPECT_EQ(action->toolTip(), desktop::qtr("needs_sign_in_tip"));
            }
        }
    }
    EXPECT_TRUE(menu_action(w, "central_management")->isEnabled());
    EXPECT_TRUE(menu_action(w, "language")->isEnabled());
    EXPECT_TRUE(menu_action(w, "refresh")->isEnabled());
    EXPECT_FALSE(menu_action(w, "policy_settings")->isEnabled());
    EXPECT_FALSE(menu_action(w, "secure_search")->isEnabled());
}

TEST_F(MainWindowTest, ConstructionBringsMailSettingsInLineWithTheEnvironment)
{
    // Both variables are set only for this test's scope; building the window copies them into
    // config.
    tests::ScopedEnv key("RESEND_API_KEY", "re_window_test_key");
    tests::ScopedEnv recipient("RESEND_TEST_RECIPIENT", "tester@example.org");
    window();
    EXPECT_EQ(store::get_config("resend_api_key"), "re_window_test_key");
    EXPECT_EQ(store::get_config("resend_test_recipient"), "tester@example.org");
}

TEST_F(MainWindowTest, TakesTheIconFromTheResourceFolderWhenPresent)
{
    // The source tree holds the icon file, which must decode with a 256x256 size.
    core::set_resource_dir_for_testing(tests::source_dir());
    const QIcon icon = window().windowIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_FALSE(icon.availableSizes().isEmpty()) << "the icon file did not decode";
    EXPECT_TRUE(icon.availableSizes().contains(QSize(256, 256)));

    m_window.reset();
    // root() has no icon file, so the rebuilt window keeps an icon with no sizes.
    core::set_resource_dir_for_testing(root());
    EXPECT_TRUE(window().windowIcon().availableSizes().isEmpty()) << "no file leaves the default icon";
}

TEST_F(MainWindowTest, StatusLineShowsAndLogsItsText)
{
    auto& w = window();
    w.set_status("Encrypted 2 file(s) in place");
    EXPECT_EQ(w.findChild<QLabel*>("StatusLabel")->text(), "Encrypted 2 file(s) in place");
    // The newest log line must hold the status event with the exact message.
    const auto lines = platform::tail_logs(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("event": "status", "message": "Encrypted 2 file(s) in place")"),
              std::string::npos)
        << lines[0];
}

TEST_F(MainWindowTest, SameNoticeWithinTheCooldownShowsOnce)
{
    auto& w = window();
    // The manual clock starts after construction, and the notice cooldown is measured against it.
    use_manual_clock();

    w.show_notice_once("critical", "Import", "Disk full");
    EXPECT_TRUE(notice_shown(w));
    EXPECT_EQ(notice_text(w), "Import: Disk full");
    EXPECT_EQ(w.findChild<QLabel*>("StatusLabel")->text(), "Import: Disk full");
    w.notice_bar().hide_notice();

    // At 1.5 s the repeat is suppressed, and at 2 s after the first showing it appears again. The
    // suppressed attempt therefore does not restart the cooldown.
    advance_clock(1500ms);
    w.show_notice_once("critical", "Import", "Disk full");
    EXPECT_FALSE(notice_shown(w)) << "the same message 1.5 s later is suppressed";

    // A different text gives a different default key, so it shows during the first one's cooldown.
    w.show_notice_once("critical", "Import", "Quota exceeded");
    EXPECT_TRUE(notice_shown(w)) << "another message has its own key";
    w.notice_bar().hide_notice();

    advance_clock(500ms);
    w.show_notice_once("critical", "Import", "Disk full");
    EXPECT_TRUE(notice_shown(w)) << "2 s after the first showing the message appears again";
    w.notice_bar().hide_notice();

    // A caller's key groups different texts; a custom cooldown replaces the default one.
    w.show_notice_once("critical", "Drag & Drop", "first", "drag-drop:x", 5.0);
    w.notice_bar().hide_notice();
    advance_clock(3000ms);
    w.show_notice_once("critical", "Drag & Drop", "second", "drag-drop:x", 5.0);
    EXPECT_FALSE(notice_shown(w));
    advance_clock(2000ms);
    w.show_notice_once("critical", "Drag & Drop", "third", "drag-drop:x", 5.0);
    EXPECT_TRUE(notice_shown(w));
    EXPECT_EQ(notice_text(w), "Drag & Drop: third");
}

TEST_F(MainWindowTest, NoticeStaysInSightUntilDismissedOrTheNextActionAndIsKeptInTheHistory)
{
    auto& w = window();
    auto* label = w.findChild<QLabel*>("NoticeLabel");
    auto* level = w.findChild<QLabel*>("notice_level_label");
    auto* status = w.findChild<QLabel*>("StatusLabel");
    auto* scroll = w.findChild<QScrollArea*>("page_scroll_area");
    ASSERT_NE(scroll, nullptr);
    // Neither the notice nor the status line lives in the scrolling page.
    EXPECT_FALSE(scroll->isAncestorOf(label)) << "the notice is seen however far the page is scrolled";
    EXPECT_FALSE(scroll->isAncestorOf(status));

    w.show_notice("critical", "Delete File", "Access denied");
    EXPECT_TRUE(notice_shown(w));
    EXPECT_EQ(label->property("level").toString(), "critical");
    EXPECT_EQ(level->text(), "Error");
    // While a notice is shown, the status label is hidden.
    EXPECT_TRUE(status->isHidden()) << "the message shows once, not again in the status line";

    w.show_notice_once("info", "Language", "Restart the app");
    EXPECT_EQ(notice_text(w), "Language: Restart the app") << "the newer notice replaces the older one";
    EXPECT_EQ(label->property("level").toString(), "info");
    EXPECT_EQ(level->text(), "Info");
    // Anything but "info" is shown as critical.
    w.show_notice_once("warning", "Backup", "Path rejected");
    EXPECT_EQ(label->property("level").toString(), "critical");

    w.findChild<QPushButton*>("dismiss_notice_button")->click();
    EXPECT_FALSE(notice_shown(w));
    EXPECT_FALSE(status->isHidden()) << "the status line is back";

    // The next action clears the last result, and the same error caused again shows at once.
    w.show_notice_once("critical", "Refresh", "Disk full");
    // Triggering an action hides the notice and clears its cooldown, so the same message shows
    // again at once.
    w.findChild<QAction*>("refresh")->trigger();
    EXPECT_FALSE(notice_shown(w));
    w.show_notice_once("critical", "Refresh", "Disk full");
    EXPECT_TRUE(notice_shown(w)) << "the owner acted again; the cooldown must not hide the answer";

    const auto& history = w.notice_bar().history();
    // The history is newest first: the five shown notices run from the second Refresh back to
    // Access denied. The attempt suppressed earlier by a cooldown is in another window and not
    // counted here.
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(history[0].title, "Refresh");
    EXPECT_EQ(history[4].text, "Access denied");
    EXPECT_EQ(history[4].level, "critical");
    // Choosing "notice_4" from the history menu shows the oldest of the five entries again.
    desktop::MessageBox::set_next_menu_choice("notice_4");
    w.findChild<QPushButton*>("notice_history_button")->click();
    EXPECT_EQ(notice_text(w), "Delete File: Access denied") << "an older notice read again";
    EXPECT_EQ(label->property("level").toString(), "critical");
    EXPECT_EQ(history.size(), 5u) << "reading again records nothing new";

    // 30 more notices fill the history to its cap, with "29" at the front and the oldest entries
    // dropped.
    for (int i = 0; i < 30; ++i) {
        w.show_notice("info", "Import", QString::number(i));
    }
    EXPECT_EQ(history.size(), desktop::NoticeBar::HISTORY_SIZE);
    EXPECT_EQ(history.front().text, "29");
}

TEST_F(MainWindowTest, DropsOfLocalFilesGoToTheImportWhichNeedsASession)
{
    auto& w = window();
    use_manual_clock();
    tests::write_file(root() / "report.txt", "plain");
    const QUrl local = QUrl::fromLocalFile(QString::fromStdString((root() / "report.txt").string()));
    const QUrl web("https://example.org/file.txt");

    // A drop with no local file is refused at the drag enter, so nothing is reported.
    EXPECT_FALSE(drop_urls(&w, {web})) << "a drop without local files is ignored";
    EXPECT_FALSE(notice_shown(w));

    // A mixed drop is accepted for its local file, and the import then refuses because nobody is
    // signed in.
    EXPECT_TRUE(drop_urls(&w, {web, local}));
    EXPECT_TRUE(notice_shown(w));
    EXPECT_EQ(notice_text(w),
              QString::fromStdString(desktop::tr_text("drag_drop")) + ": Please log in first");

    auto* list = w.findChild<desktop::DropListWidget*>("vault_file_list");
    ASSERT_NE(list, nullptr);
    w.notice_bar().hide_notice();
    // 2 s clears the cooldown so the same refusal can show again, now from a drop on the file
    // list's viewport.
    advance_clock(2000ms);
    EXPECT_TRUE(drop_urls(list->viewport(), {local})) << "the file list feeds the same import";
    EXPECT_TRUE(notice_shown(w));
}

TEST_F(MainWindowTest, DropListPassesOnlyLocalPaths)
{
    QStringList received;
    int calls = 0;
    // The callback records the paths it is given and counts its calls.
    desktop::DropListWidget list([&](const QStringList& paths) {
        received = paths;
        ++calls;
    });
    EXPECT_TRUE(list.acceptDrops());

    EXPECT_FALSE(drop_urls(list.viewport(), {QUrl("https://example.org/a"), QUrl("ftp://host/b")}));
    EXPECT_EQ(calls, 0);

    // Non-local URLs are dropped from the list, the local paths keep their order and spaces, and
    // the callback runs once.
    EXPECT_TRUE(
        drop_urls(list.viewport(),
                  {QUrl::fromLocalFile("/vault/a.txt"), QUrl("https://x/y"), QUrl::fromLocalFile("/v/b c")}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received, (QStringList{"/vault/a.txt", "/v/b c"}));
}

TEST_F(MainWindowTest, RemembersAStartupPathOnlyWhenItExists)
{
    const auto folder = root() / "to-protect";
    std::filesystem::create_directories(folder);
    // "--encrypt" with an existing folder becomes an encrypt request for that path; the extra
    // argument is ignored.
    window({"tarnwick", "--encrypt", QString::fromStdString(folder.string()), "ignored"});
    ASSERT_TRUE(m_window->startup_request().has_value());
    EXPECT_EQ(m_window->startup_request()->action, "encrypt");
    EXPECT_EQ(m_window->startup_request()->path, folder.string());

    m_window.reset();
    // A path that does not exist gives no request and no status message.
    window({"tarnwick", QString::fromStdString((root() / "missing.scv").string())});
    EXPECT_FALSE(m_window->startup_request().has_value());
    EXPECT_EQ(m_window->findChild<QLabel*>("StatusLabel")->text(), "Ready") << "nothing is said about it";
}

TEST_F(MainWindowTest, RequireSessionFailsFirstForNobodySignedIn)
{
    auto& w = window();
    // A configured container disk whose image exists cannot be mounted here; signing in is
    // still the first thing asked for.
    tests::write_file(root() / "vault.vhdx", "image");
    store::set_config("container_vhd_path", (root() / "vault.vhdx").string());
    try {
        w.require_session();
        FAIL() << "require_session passed with nobody signed in";
    } catch (const core::Error& error) {
        EXPECT_STREQ(error.what(), "Please log in first");
    }
}

TEST_F(MainWindowTest, SensitiveGuardBlocksOnlyInStrictModeWithARisk)
{
    auto& w = window();
    // With LD_PRELOAD set, a forced refresh reports a runtime risk.
    tests::ScopedEnv injected("LD_PRELOAD", "/tmp/hook.so");
    w.refresh_runtime_guard_state(/*force=*/true);
    ASSERT_TRUE(w.runtime_guard_state().has_runtime_risk);
    EXPECT_EQ(w.runtime_note_text(), "Reverse-engineering or integrity risk detected");

    EXPECT_NO_THROW(w.ensure_runtime_safe_for_sensitive_ops()) << "without strict mode the guard never fails";

    store::set_config("strict_zero_knowledge_mode", "1");
    try {
        w.ensure_runtime_safe_for_sensitive_ops();
        FAIL() << "strict mode with a runtime risk must block";
    } catch (const core::Error& error) {
        EXPECT_STREQ(
            error.what(),
            "Sensitive action blocked because a debugger, reverse-engineering tool, or integrity issue "
            "was detected on this device.");
    }

    // nullopt removes the variable for the rest of the scope, so the next forced refresh sees no
    // risk.
    tests::ScopedEnv clean("LD_PRELOAD", std::nullopt);
    w.refresh_runtime_guard_state(/*force=*/true);
    EXPECT_NO_THROW(w.ensure_runtime_safe_for_sensitive_ops()) << "strict mode on a clean runtime passes";
}

TEST_F(MainWindowTest, ZeroKnowledgeBadgeFollowsPostureAndControls)
{
    struct Case
    {
        const char* name;
        bool strict_mode;
        bool recovery_disabled;
        bool container_only;
        std::string text;
        std::string tooltip_key;
    };
    const std::string badge = desktop::tr_text("strict_zero_badge");
    const std::string off = desktop::tr_text("strict_zero_off");
    // Three postures: strict mode off, strict mode on with recovery still enabled, and strict mode
    // on with recovery disabled. The badge text, its tooltip key and whether the recovery button
    // is hidden follow from each.
    const std::vector<Case> cases{
        {"nothing requested", false, false, false, off, "strict_zero_mode_copy"},
        {"requested, not in force", true, false, true, badge + " \xc2\xb7 " + off, "strict_zero_summary"},
        {"in force", true, true, true, badge, "strict_zero_summary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store::set_config("strict_zero_knowledge_mode", c.strict_mode ? "1" : "0");
        store::set_config("disable_recovery_reset", c.recovery_disabled ? "1" : "0");
        store::set_config("container_only_mode", c.container_only ? "1" : "0");
        // The window is rebuilt for each case so it reads the changed config.
        m_window.reset();
        auto* soft = window().findChild<QFrame*>("HeroCard")->findChild<QLabel*>("SoftBadge");
        EXPECT_EQ(soft->text().toStdString(), c.text);
        EXPECT_EQ(soft->toolTip().toStdString(), desktop::tr_text(c.tooltip_key));
        EXPECT_EQ(m_window->findChild<QPushButton*>("recovery")->isHidden(), c.recovery_disabled);
    }
}

// Every caption of the window follows a language change at once: after a switch to French no
// widget still shows an English catalogue text that has a French one.
TEST_F(MainWindowTest, ALanguageChangeLeavesNoEnglishCaptionBehind)
{
    auto& w = window();
    std::map<QString, std::string> english;
    // Maps each English text that has a different French text back to its key; texts without a
    // French one may stay English.
    const auto collect = [&english](const auto& entries) {
        for (const desktop::CatalogueEntry& entry : entries) {
            if (!entry.fr.empty() && entry.fr != entry.en) {
                english[QString::fromUtf8(entry.en.data(), static_cast<qsizetype>(entry.en.size()))] =
                    std::string(entry.key);
            }
        }
    };
    collect(desktop::catalogue_entries());
    collect(desktop::supplementary_catalogue_entries());
    collect(desktop::container_texts());
    collect(desktop::settings_texts());
    collect(desktop::backup_texts());
    collect(desktop::owner_texts());
    // The dialog switches to French and saves.
    desktop::MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        auto* combo = dialog.findChild<QComboBox*>("language_combo_box");
        combo->setCurrentIndex(combo->findData("fr"));
        dialog.findChild<QPushButton*>("save_button")->click();
        return dialog.result();
    });
    w.edit_language_settings();
    ASSERT_EQ(w.language_code(), "fr");

    // Three File menu entries keep their English captions in every language.
    const QStringList fixed{"Import Settings", "Backup Wizard", "Restore Backup"};
    QStringList left;
    // Strips ampersands and surrounding whitespace, then records any caption still equal to a
    // translated English text, except the three fixed ones.
    const auto check = [&](const QString& where, QString text) {
        text = text.remove('&').trimmed();
        if (!text.isEmpty() && english.contains(text) && !fixed.contains(text)) {
            left << where + ": " + text + " (" + QString::fromStdString(english[text]) + ")";
        }
    };
    // Label texts, button texts, group box titles, action texts and field placeholders are all
    // checked.
    for (const auto* label : w.findChildren<QLabel*>()) {
        check(label->objectName(), label->text());
    }
    for (const auto* button : w.findChildren<QPushButton*>()) {
        check(button->objectName(), button->text());
    }
    for (const auto* box : w.findChildren<QGroupBox*>()) {
        check(box->objectName(), box->title());
    }
    for (const auto* action : w.findChildren<QAction*>()) {
        check(action->objectName(), action->text());
    }
    for (const auto* edit : w.findChildren<QLineEdit*>()) {
        check(edit->objectName(), edit->placeholderText());
    }
    EXPECT_TRUE(left.isEmpty()) << left.join("\n").toStdString();
}

TEST_F(MainWindowTest, LanguageDialogStoresAppliesAndAnnouncesTheChoice)
{
    auto& w = window();
    desktop::MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        auto* combo = dialog.findChild<QComboBox*>("language_combo_box");
        EXPECT_EQ(combo->currentData().toString(), "en");
        combo->setCurrentIndex(combo->findData("tr"));
        dialog.findChild<QPushButton*>("save_button")->click();
        return dialog.result();
    });
    menu_action(w, "language")->trigger();
    // Opening the dialog from the menu entry must leave no queued answer unused.
    EXPECT_EQ(desktop::MessageBox::pending_answers(), 0);

    EXPECT_EQ(w.language_code(), "tr");
    EXPECT_EQ(store::get_app_language(), "tr");
    EXPECT_EQ(w.findChild<QMenu*>("menu_file")->title().remove('&'), "Dosya");
    EXPECT_EQ(toolbar_button(w, "refresh")->text().remove(QChar(0x26)),
              QString::fromStdString(desktop::tr_text("refresh")));
    EXPECT_NE(toolbar_button(w, "refresh")->text().remove('&'), "Refresh");
    for (const char* fixed : {"Import Settings", "Backup Wizard", "Restore Backup"}) {
        // "Import Settings" becomes the key "import_settings".
        const QString key = QString(fixed).toLower().replace(' ', '_');
        EXPECT_EQ(menu_action(w, key)->text().remove(QChar(0x26)), fixed) << "fixed captions stay English";
    }
    EXPECT_TRUE(notice_shown(w));
    EXPECT_EQ(
        notice_text(w),
        QString::fromStdString(desktop::tr_text("language") + ": " + desktop::tr_text("language_applied")));
    EXPECT_EQ(w.findChild<QLabel*>("preview_info_label")->text(),
              QString::fromStdString(desktop::tr_text("no_file_selected")))
        << "the old language's placeholder gives way";
    for (const auto* caption : w.findChildren<QLabel*>("StatLabel")) {
        const QString key = caption->property("caption_key").toString();
        EXPECT_EQ(caption->text(), QString::fromStdString(desktop::tr_text(key.toStdString())))
            << "stat card captions follow the language at once";
    }

    // Closing the dialog without saving changes nothing.
    desktop::MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        // Picks another language but rejects the dialog, so neither the window nor the store
        // changes.
        dialog.findChild<QComboBox*>("language_combo_box")->setCurrentIndex(3);
        dialog.reject();
        return dialog.result();
    });
    w.edit_language_settings();
    EXPECT_EQ(w.language_code(), "tr");
    EXPECT_EQ(store::get_app_language(), "tr");
}

TEST_F(MainWindowTest, UnknownStoredLanguageShowsEnglishAndPreselectsTheFirstChoice)
{
    // The stored value is trimmed and lower-cased to "de", which has no captions, so English is
    // shown; the dialog preselects its first entry.
    store::set_config("app_language", "DE ");
    auto& w = window();
    EXPECT_EQ(w.language_code(), "de");
    EXPECT_EQ(w.findChild<QMenu*>("menu_file")->title().remove('&'), "File");
    desktop::LanguageDialog dialog(w.language_code());
    EXPECT_EQ(dialog.findChild<QComboBox*>("language_combo_box")->currentText(), QString::fromUtf8("Türkçe"));
}

TEST_F(MainWindowTest, SelectionSummaryFollowsTheSelectionNotTheCurrentRow)
{
    auto& w = window();
    auto* list = w.findChild<QListWidget*>("vault_file_list");
    ASSERT_NE(list, nullptr);
    list->clear();
    for (const QString name : {"a.txt", "b.pdf", "c.pdf"}) {
        auto* item = new QListWidgetItem(name, list);
        item->setData(Qt::UserRole, "/vault/" + name);
    }
    // The quick-action panel is the card that holds the quick-action buttons.
    QGroupBox* summary = nullptr;
    // Finds the AuthCard that holds the decrypt_file button; if several did, the last one found
    // would be used.
    for (auto* card : w.findChildren<QGroupBox*>("AuthCard")) {
        if (card->findChild<QPushButton*>("decrypt_file") != nullptr) {
            summary = card;
        }
    }
    ASSERT_NE(summary, nullptr);
    const auto name_label = [summary] { return summary->findChild<QLabel*>("StatValue")->text(); };
    const auto extension = [summary] { return summary->findChild<QLabel*>("SoftBadge")->text(); };

    // The current row a.txt is left unselected by a Ctrl-click: the summary follows the selection.
    list->setCurrentRow(0);
    list->clearSelection();
    list->item(1)->setSelected(true);
    EXPECT_EQ(name_label(), "b.pdf");
    // Two PDFs share an extension; adding a.txt mixes them and the extension shows "-".
    list->item(2)->setSelected(true);
    EXPECT_EQ(name_label(), "2 files selected");
    EXPECT_EQ(extension(), "Extension: .pdf");
    list->item(0)->setSelected(true);
    EXPECT_EQ(name_label(), "3 files selected");
    EXPECT_EQ(extension(), "Extension: -");
    list->clearSelection();
    EXPECT_EQ(name_label(), "No file selected");
}

// A key in the secret store belongs to the run that placed it: a start removes it only when that
// run was killed, and the window's own close removes it always.
TEST_F(MainWindowTest, OwnerKeyOfAKilledRunGoesAtStartAndALiveRunsKeyStaysUntilClose)
{
    const std::string password = "Owner!Pass1";
    (void)store::create_user("admin", password);
    // The child signs in, which places the owner key, then kills itself so it cannot remove the
    // key.
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        (void)store::authenticate_user("admin", password);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    // The parent checks that the child really ended by SIGKILL.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(secrets::load_secret("admin").has_value()) << "tests need the stand-in secret-tool on PATH";
    // Building the window removes the key left by the killed run.
    window();
    EXPECT_FALSE(secrets::load_secret("admin").has_value()) << "a key left by a killed run is removed";
    m_window.reset();

    // This process signed in and placed the key: a window starting beside it leaves the key alone.
    (void)store::authenticate_user("admin", password);
    auto& w = window();
    EXPECT_TRUE(secrets::load_secret("admin").has_value()) << "the key of a running program stays";
    // A close the window accepts removes the key.
    QCloseEvent close;
    QCoreApplication::sendEvent(&w, &close);
    EXPECT_TRUE(close.isAccepted());
    EXPECT_FALSE(secrets::load_secret("admin").has_value());
}

} // namespace
