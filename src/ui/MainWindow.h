#pragma once

#include <QMainWindow>

// The main window's frame: identifier "main", title "Velmora", 960 by 640, centred when first made. Closing
// it only hides it, so it comes back as it was. Its contents (sidebar and pages) are set by the main view.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

Q_SIGNALS:
    // The user closed the window (the window manager asked), not the program.
    void closedByUser();

protected:
    void closeEvent(QCloseEvent* event) override;
};
