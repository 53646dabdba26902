#include <gtest/gtest.h>

#include <QGuiApplication>

// Every test program runs with a Qt application object so that event loops, timers,
// network access and coroutines work as they do in the application.
int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
