#include <QApplication>
#include <memory>

// Widgets need a QApplication (the offscreen platform unless one is set): benchmark programs that draw link
// this in place of the plain application object of BenchMain.cpp.
std::unique_ptr<QCoreApplication> makeBenchApplication(int& argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    return std::make_unique<QApplication>(argc, argv);
}
