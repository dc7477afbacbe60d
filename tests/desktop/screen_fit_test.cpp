#include "desktop/dialogs/dialog_fit.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/session/setup_dialog.h"
#include "desktop/window/main_window.h"
#include "store/accounts.h"
#include "tests/desktop/vault_test_support.h"
#include "tests/desktop/window_test_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Runs only under tests/desktop/screen_fit.test.sh, which starts this program on a screen of a
// given size and scale and names the case; the ordinary suite's screen is not one people have.
class ScreenFitTest : public tests::WindowTest
{
};

const char* screen_fit_label()
{
    const char* label = std::getenv("TARNWICK_SCREEN_FIT_LABEL");
    return label != nullptr && *label != '\0' ? label : nullptr;
}

// The language the case is drawn in; "en" unless the script names another.
std::string screen_fit_language()
{
    const char* language = std::getenv("TARNWICK_SCREEN_FIT_LANGUAGE");
    return language != nullptr && *language != '\0' ? language : "en";
}

std::filesystem::path screenshot_dir()
{
    const char* configured = std::getenv("TARNWICK_SCREENSHOT_DIR");
    const std::filesystem::path dir =
        configured != nullptr && *configured != '\0' ? configured : TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    return dir;
}

TEST_F(ScreenFitTest, WindowAndItsTopLevelsStayOnTheScreen)
{
    const char* label = screen_fit_label();
    if (label == nullptr) {
        GTEST_SKIP() << "runs from screen_fit.test.sh";
    }
    store::set_app_language(screen_fit_language());
    auto& w = window();
    w.show();
    auto* page = w.findChild<QWidget*>("page_widget");
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(tests::wait_until([&w, page] { return w.isVisible() && page->isVisible(); }));
    const QRect screen = w.screen()->availableGeometry();
    ASSERT_TRUE(screen.isValid());

    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) {
            continue;
        }
        SCOPED_TRACE(top->objectName().toStdString());
        EXPECT_TRUE(screen.contains(top->frameGeometry()))
            << "frame " << top->frameGeometry().width() << "x" << top->frameGeometry().height() << "+"
            << top->frameGeometry().x() << "+" << top->frameGeometry().y() << " outside the screen "
            << screen.width() << "x" << screen.height();
    }
    // A grab straight after show() catches the page before its posted layout requests ran, with
    // the hero card's badges squeezed below their text; people only ever see the settled layout.
    // Settled, nothing in the page may be shorter than its text needs.
    QApplication::processEvents();
    for (auto* text_label : page->findChildren<QLabel*>()) {
        if (!text_label->isVisibleTo(page) || text_label->text().isEmpty()) {
            continue;
        }
        const int needed = text_label->wordWrap() ? text_label->heightForWidth(text_label->width())
                                                  : text_label->minimumSizeHint().height();
        EXPECT_GE(text_label->height(), needed)
            << text_label->objectName().toStdString() << " \"" << text_label->text().left(40).toStdString()
            << "\" at width " << text_label->width();
    }
    // The page grows down, never sideways: in no language does it need a sideways scroll.
    auto* scroll = w.findChild<QScrollArea*>("page_scroll_area");
    ASSERT_NE(scroll, nullptr);
    EXPECT_LE(page->minimumSizeHint().width(), scroll->viewport()->width())
        << "the page needs " << page->minimumSizeHint().width() << " px of " << scroll->viewport()->width();
    EXPECT_LE(w.minimumWidth(), screen.width());
    EXPECT_LE(w.minimumHeight(), screen.height());

    const auto path = screenshot_dir() / ("main_window_" + std::string(label) + ".png");
    ASSERT_TRUE(w.grab().save(QString::fromStdString(path.string()), "PNG"));
}

// Shows `dialog` as the owner would meet it and checks that the whole dialog, and every button of
// its closing row, lies on the screen; keeps a screenshot named after `name`.
void expect_dialog_fits(QDialog& dialog, const std::string& name, const char* label)
{
    SCOPED_TRACE(name);
    dialog.show();
    ASSERT_TRUE(tests::wait_until([&dialog] { return dialog.isVisible(); }));
    QApplication::processEvents();
    const QRect screen = dialog.screen()->availableGeometry();
    const QRect frame = dialog.frameGeometry();
    EXPECT_TRUE(screen.contains(frame))
        << "dialog " << frame.width() << "x" << frame.height() << "+" << frame.x() << "+" << frame.y()
        << " outside the screen " << screen.width() << "x" << screen.height();
    auto* bar = dialog.findChild<QWidget*>(desktop::DIALOG_BUTTON_BAR_NAME);
    ASSERT_NE(bar, nullptr) << "no closing row of buttons outside the scrolled content";
    const auto buttons = bar->findChildren<QPushButton*>();
    EXPECT_FALSE(buttons.isEmpty());
    for (const QPushButton* button : buttons) {
        if (button->isHidden()) {
            continue;
        }
        const QRect on_screen(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_TRUE(screen.contains(on_screen))
            << button->objectName().toStdString() << " \"" << button->text().toStdString() << "\" at "
            << on_screen.x() << "," << on_screen.y() << " outside the screen " << screen.width() << "x"
            << screen.height();
        EXPECT_TRUE(button->isVisible()) << button->objectName().toStdString();
    }
    const auto path = screenshot_dir() / ("dialog_" + name + "_" + label + ".png");
    EXPECT_TRUE(dialog.grab().save(QString::fromStdString(path.string()), "PNG"));
    dialog.hide();
}

class ScreenFitDialogTest : public tests::VaultWindowTest
{
};

TEST_F(ScreenFitDialogTest, EveryDialogKeepsItsButtonsOnTheScreen)
{
    const char* label = screen_fit_label();
    if (label == nullptr) {
        GTEST_SKIP() << "runs from screen_fit.test.sh";
    }
    store::set_app_language(screen_fit_language());
    auto& w = signed_in_window();
    w.show();
    ASSERT_TRUE(tests::wait_until([&w] { return w.isVisible(); }));
    // One file in the vault, selected, so that the dialogs about a file open too.
    const auto file = docs() / "report.txt";
    write_file(file, "quarterly numbers");
    w.handle_dropped_files({QString::fromStdString(file.string())});
    ASSERT_TRUE(wait_idle(w));
    ASSERT_TRUE(tests::refresh_everything(w));
    select_row(w, "report.txt  [docs]");

    const auto check_next_dialog = [label](const std::string& name) {
        desktop::MessageBox::set_next_dialog_handler([name, label](QDialog& dialog) {
            expect_dialog_fits(dialog, name, label);
            return static_cast<int>(QDialog::Rejected);
        });
    };
    // Every dialog the menus open, by the key of the entry that opens it.
    const char* const actions[] = {
        "language",        "auto_lock_settings", "policy_settings", "production_mode",
        "mail_title",      "file_policy_rules",  "recovery_wizard", "device_trust",
        "container_prep",  "central_management", "health_check",    "log_viewer",
        "getting_started", "secure_notes",       "password_vault",  "share_file",
        "share_packages",  "trusted_recipients", "sign_in_codes",
    };
    for (const char* key : actions) {
        SCOPED_TRACE(key);
        auto* action = w.findChild<QAction*>(key);
        ASSERT_NE(action, nullptr);
        check_next_dialog(key);
        action->trigger();
        EXPECT_EQ(desktop::MessageBox::pending_answers(), 0) << "no dialog opened";
        if (desktop::MessageBox::pending_answers() > 0) {
            // Drop the unused handler, so that it does not answer the next dialog.
            desktop::MessageBox::reset();
            desktop::MessageBox::set_unattended(true);
        }
    }

    desktop::SetupDialog setup(QString::fromStdString(screen_fit_language()), "Mail is not configured.");
    check_next_dialog("initial_setup");
    desktop::MessageBox::exec_dialog(setup);
    EXPECT_EQ(desktop::MessageBox::pending_answers(), 0);
}

} // namespace
