#include "desktop/desktop_app.h"
#include "tests/desktop/window_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Runs only under tests/desktop/screen_fit.test.sh, which starts this program on a screen of a
// given size and scale and names the case; the ordinary suite's screen is not one people have.
class ScreenFitTest : public tests::WindowTest
{
};

TEST_F(ScreenFitTest, WindowAndItsTopLevelsStayOnTheScreen)
{
    const char* label = std::getenv("TARNWICK_SCREEN_FIT_LABEL");
    if (label == nullptr || *label == '\0') {
        GTEST_SKIP() << "runs from screen_fit.test.sh";
    }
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
    EXPECT_LE(w.minimumWidth(), screen.width());
    EXPECT_LE(w.minimumHeight(), screen.height());

    const char* configured = std::getenv("TARNWICK_SCREENSHOT_DIR");
    const std::filesystem::path dir =
        configured != nullptr && *configured != '\0' ? configured : TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    const auto path = dir / ("main_window_" + std::string(label) + ".png");
    ASSERT_TRUE(w.grab().save(QString::fromStdString(path.string()), "PNG"));
}

} // namespace
