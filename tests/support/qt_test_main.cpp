#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

// Window tests need one QApplication for the whole binary; the offscreen
// platform keeps them runnable on machines without a display.
int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
