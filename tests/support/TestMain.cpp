#include <gtest/gtest.h>

#if __has_include(<QApplication>)
#include <QApplication>
using TestApplication = QApplication;
#elif __has_include(<QGuiApplication>)
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

#include "support/TempHome.h"
#ifdef VELMORA_TEST_WITH_PLATFORM
#include "platform/Defaults.h"
#endif

// Every test program shares this entry: the richest Qt application its layer links (on the offscreen
// platform), then GoogleTest.
int main(int argc, char** argv) {
    // A test that needs real X windows of its own (the clipboard) runs itself again with
    // VELMORA_TEST_QPA=xcb.
    TempHome::settleEnvironment();
    const QByteArray platform = qgetenv("VELMORA_TEST_QPA");
    qputenv("QT_QPA_PLATFORM", platform.isEmpty() ? QByteArray("offscreen") : platform);
    TestApplication app(argc, argv);
    TestApplication::setApplicationName(QStringLiteral("Velmora"));
#ifdef VELMORA_TEST_WITH_PLATFORM
    // The settings store reads its files from the home folder, so it starts afresh with every temporary home.
    TempHome::homeChanged().add(&Defaults::reloadAll);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
