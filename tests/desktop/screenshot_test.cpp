#include "desktop/desktop_app.h"
#include "store/accounts.h"
#include "tests/desktop/window_test_support.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include <cstdlib>
#include <filesystem>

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
