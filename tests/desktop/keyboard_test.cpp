/*
 * Keyboard tests of the main window: Tab order, Enter signing in from either credential field, the
 * panic shortcut locking again, and Menu or Shift+F10 opening the file context menu. Each test
 * makes the window shown and active through show_active before sending keys with QTest. The file
 * tests start from window_with_selected_file, which imports one file, refreshes and selects its
 * row. popup_entries_while polls for the popup a key press opens, records its entries and closes
 * it so the press returns.
 */
#include "core/clock.h"
#include "core/crypto.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/window/main_window.h"
#include "mail/offline_totp.h"
#include "store/config.h"
#include "tests/desktop/vault_test_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::MessageBox;

// RFC 6238's SHA-1 seed "12345678901234567890" in base32.
constexpr const char* SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

class KeyboardTest : public tests::VaultWindowTest
{
protected:
    /// Keys only reach a window that is shown and active.
    static void show_active(desktop::MainWindow& w)
    {
        w.show();
        w.activateWindow();
        // Activation can arrive later than activateWindow returns, so the test waits for it.
        ASSERT_TRUE(tests::wait_until([&w] { return w.isActiveWindow(); }));
    }

    /// A signed-in window listing one protected file, which is selected.
    desktop::MainWindow& window_with_selected_file()
    {
        auto& w = signed_in_window();
        const fs::path file = docs() / "plan.txt";
        // The file is dropped onto the window like a user import, and the test waits for the work
        // and a full refresh before selecting its row by the label text.
        write_file(file, "the plan");
        w.handle_dropped_files({QString::fromStdString(file.string())});
        EXPECT_TRUE(wait_idle(w));
        EXPECT_TRUE(tests::refresh_everything(w));
        select_row(w, "plan.txt  [docs]");
        return w;
    }

    /// Whatever popup menu opens while `press` runs: its entries' names; the menu is closed.
    static QStringList popup_entries_while(const std::function<void()>& press)
    {
        QStringList entries;
        // The key press runs the menu's own event loop, so the timer fires inside it; closing the
        // menu there lets press() return. If no menu opens, entries stays empty.
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&entries] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr) {
                return;
            }
            // The menu's object name comes first, then every non-separator action's name.
            entries << menu->objectName();
            for (const QAction* action : menu->actions()) {
                if (!action->isSeparator()) {
                    entries << action->objectName();
                }
            }
            menu->close();
        });
        poll.start();
        press();
        poll.stop();
        return entries;
    }
};

TEST_F(KeyboardTest, TabWalksThePageInReadingOrderThroughTheFilesAndEveryEnabledAction)
{
    auto& w = window_with_selected_file();
    show_active(w);
    auto* start = w.findChild<QPushButton*>("sign_out");
    // Sign-out is the starting point, and the walk ends when focus comes back to it.
    start->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), start);

    std::vector<QWidget*> visited;
    // 200 steps bound the walk if focus never returns to the start.
    for (int step = 0; step < 200; ++step) {
        QWidget* now = QApplication::focusWidget();
        ASSERT_NE(now, nullptr);
        if (!visited.empty() && now == start) {
            break;
        }
        // A widget reached twice before the start means Tab is caught in a smaller cycle.
        ASSERT_EQ(std::count(visited.begin(), visited.end(), now), 0)
            << "Tab came back to " << now->objectName().toStdString() << " without passing the start";
        visited.push_back(now);
        QTest::keyClick(now, Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), start) << "Tab goes round the whole window";

    // A widget never reached by Tab gets -1.
    const auto position = [&visited](const QWidget* widget) {
        const auto found = std::find(visited.begin(), visited.end(), widget);
        return found == visited.end() ? -1 : static_cast<int>(found - visited.begin());
    };
    const int filter = position(w.findChild<QLineEdit*>("filter_line_edit"));
    const int list = position(w.findChild<QListWidget*>("vault_file_list"));
    EXPECT_GE(filter, 0);
    EXPECT_GT(list, filter);

    int last_toolbar = -1;
    // Every visible, enabled toolbar button must be reached before the filter field, and every
    // enabled quick action after the file list.
    for (const auto& [button, key] : w.action_buttons()) {
        if (button->isVisibleTo(&w) && button->isEnabled()) {
            SCOPED_TRACE(key.toStdString());
            EXPECT_GE(position(button), 0);
            last_toolbar = std::max(last_toolbar, position(button));
        }
    }
    EXPECT_LT(last_toolbar, filter) << "the toolbar sits above the file list";
    int enabled_quick = 0;
    for (const auto& [button, key] : w.quick_action_buttons()) {
        if (button->isVisibleTo(&w) && button->isEnabled()) {
            SCOPED_TRACE(key.toStdString());
            ++enabled_quick;
            EXPECT_GT(position(button), list) << "the selected file's actions follow the list";
        }
    }
    EXPECT_GT(enabled_quick, 0) << "a selected file enables its actions";
}

TEST_F(KeyboardTest, EnterSignsInFromEitherFieldAndThePanicKeyLocksAgain)
{
    // Air-gapped mode with an offline TOTP secret, and a manual clock so the code computed here
    // matches the one the window checks.
    store::create_user(OWNER, LOGIN_PASSWORD);
    store::set_owner_email(OWNER_EMAIL);
    store::set_config("air_gapped_mode", "1");
    store::set_config("offline_totp_secret", SECRET);
    use_manual_clock();
    auto& w = window();
    show_active(w);
    auto* panic = w.findChild<QAction*>("panic_lock");
    ASSERT_NE(panic, nullptr);
    EXPECT_EQ(panic->shortcut(), QKeySequence("Ctrl+Shift+L")) << "the menu entry shows its key";

    // Two AuthInput fields, the e-mail first and the password second; each pass fills both and
    // presses Return in one of them.
    const auto fields = w.findChildren<QLineEdit*>("AuthInput");
    ASSERT_EQ(fields.size(), 2);
    for (QLineEdit* field : fields) {
        SCOPED_TRACE(field == fields[0] ? "e-mail field" : "password field");
        fields[0]->setText(OWNER_EMAIL);
        fields[1]->setText(LOGIN_PASSWORD);
        const auto key = mail::detail::base32_decode(SECRET);
        // Seconds since the epoch of the manual clock give the current code, which is queued as
        // the next text prompt answer.
        const auto now = std::chrono::floor<std::chrono::seconds>(core::now().time_since_epoch());
        MessageBox::set_next_text(
            QString::fromStdString(mail::detail::totp_code(core::view(key), now.count())));
        MessageBox::set_next_answer(MessageBox::Button::No); // do not trust this device
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(w.is_signed_in()) << notice_text(w).toStdString();
        // A successful sign-in moves focus to the file list.
        EXPECT_EQ(QApplication::focusWidget(), w.findChild<QListWidget*>("vault_file_list"));

        ASSERT_NE(QApplication::focusWidget(), nullptr);
        // The panic shortcut is sent to whichever widget now has focus.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_FALSE(w.is_signed_in());
        // The next sign-in needs a code of a later step: a used one is refused.
        advance_clock(31s);
    }
}

TEST_F(KeyboardTest, MenuKeyAndShiftF10OpenTheFileMenuAtTheSelectedRow)
{
    auto& w = window_with_selected_file();
    show_active(w);
    auto* list = w.findChild<QListWidget*>("vault_file_list");
    list->setFocus();
    const struct
    {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } presses[] = {{"Menu", Qt::Key_Menu, Qt::NoModifier}, {"Shift+F10", Qt::Key_F10, Qt::ShiftModifier}};
    for (const auto& press : presses) {
        SCOPED_TRACE(press.name);
        const QStringList entries =
            popup_entries_while([&] { QTest::keyClick(list, press.key, press.modifiers); });
        ASSERT_FALSE(entries.isEmpty()) << "no menu opened";
        // The first entry is the menu's own object name, so it identifies which menu opened.
        EXPECT_EQ(entries.front(), "file_context_menu");
        EXPECT_TRUE(entries.contains("open_preview"));
        EXPECT_TRUE(entries.contains("delete_file"));
    }
}

} // namespace
