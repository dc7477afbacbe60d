#include "desktop/dialogs/message_box.h"
#include "desktop/window/main_window.h"
#include "store/accounts.h"
#include "tests/desktop/window_test_support.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QImage>
#include <QListWidget>
#include <QPixmap>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

std::filesystem::path screenshot_dir()
{
    const char* configured = std::getenv("TARNWICK_SCREENSHOT_DIR");
    std::filesystem::path dir =
        configured != nullptr && *configured != '\0' ? configured : TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    return dir;
}

class ScreenshotTest : public tests::WindowTest
{
protected:
    // Shows the window at its start-up size, lets it lay out, and writes what it draws.
    void capture(const std::string& file_name)
    {
        auto& w = window();
        w.resize(1500, 940);
        w.show();
        auto* page = w.findChild<QWidget*>("page_widget");
        ASSERT_NE(page, nullptr);
        // Style sheets and wrapped texts settle over a few turns of the event loop.
        ASSERT_TRUE(tests::wait_until(
            [&w, page] { return w.isVisible() && page->height() >= page->minimumSizeHint().height(); }));
        const QPixmap picture = w.grab(QRect(0, 0, 1500, 940));
        const auto path = screenshot_dir() / file_name;
        std::filesystem::remove(path);
        ASSERT_TRUE(picture.save(QString::fromStdString(path.string()), "PNG"));

        const QImage written(QString::fromStdString(path.string()));
        ASSERT_FALSE(written.isNull());
        EXPECT_EQ(written.size(), QSize(1500, 940));
        // The owner badge at the top is drawn in the accent colour: a blank or unstyled grab lacks it.
        const QImage image = picture.toImage();
        bool found_accent = false;
        for (int y = 0; y < image.height() && !found_accent; y += 2) {
            for (int x = 0; x < image.width(); x += 2) {
                if (image.pixelColor(x, y) == QColor("#c96d32")) {
                    found_accent = true;
                    break;
                }
            }
        }
        EXPECT_TRUE(found_accent) << "the style sheet did not reach the owner badge";

        // The whole scrolled page too, for a look below the fold.
        const auto full_name = file_name.substr(0, file_name.size() - 4) + "_full.png";
        ASSERT_TRUE(
            page->grab().save(QString::fromStdString((screenshot_dir() / full_name).string()), "PNG"));
    }
};

TEST_F(ScreenshotTest, MainWindowInEnglish)
{
    capture("main_window.png");
}

TEST_F(ScreenshotTest, MainWindowInTurkish)
{
    store::set_app_language("tr");
    capture("main_window_tr.png");
    EXPECT_EQ(m_window->language_code(), "tr");
}

} // namespace

namespace {

// Signed in, one file selected, a task running: the states the action rules produce.
TEST_F(ScreenshotTest, SignedInWhileBusyWithAFileSelected)
{
    store::create_user("owner", "Login-Password-1");
    auto& w = window();
    w.begin_session(store::authenticate_user("owner", "Login-Password-1"));
    auto* list = w.findChild<QListWidget*>("vault_file_list");
    list->clear();
    list->addItem("report.txt");
    list->item(0)->setSelected(true);
    std::atomic<bool> release{false};
    ASSERT_TRUE(w.runner().run(
        "Encrypting report.txt...",
        [&release]() -> QVariant {
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return QVariant();
        },
        [](const QVariant&) {}));
    w.resize(1500, 940);
    w.show();
    auto* page = w.findChild<QWidget*>("page_widget");
    ASSERT_TRUE(tests::wait_until([&] { return page->height() >= page->minimumSizeHint().height(); }));
    EXPECT_TRUE(page->grab().save(
        QString::fromStdString((screenshot_dir() / "signed_in_busy_full.png").string()), "PNG"));
    release = true;
    ASSERT_TRUE(tests::wait_until([&] { return !w.has_background_task(); }));
    EXPECT_TRUE(page->grab().save(
        QString::fromStdString((screenshot_dir() / "signed_in_idle_full.png").string()), "PNG"));
}

// The auto-lock dialog as the owner sees it.
TEST_F(ScreenshotTest, AutoLockDialog)
{
    auto& w = window();
    desktop::MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        dialog.show();
        EXPECT_TRUE(tests::wait_until([&] { return dialog.isVisible(); }));
        EXPECT_TRUE(dialog.grab().save(
            QString::fromStdString((screenshot_dir() / "auto_lock_dialog.png").string()), "PNG"));
        dialog.reject();
        return dialog.result();
    });
    w.edit_auto_lock_settings();
}

} // namespace
