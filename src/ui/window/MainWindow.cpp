/*
 * Builds the main window's frame and owns its undo history, which widgets inside it reach through
 * undoStackOf().
 */
#include "ui/window/MainWindow.h"

#include "ui/kit/FocusTrap.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QToolBar>
#include <QUndoStack>

using namespace Qt::Literals::StringLiterals;

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , m_undoStack(new QUndoStack(this)) {
    setObjectName(u"main"_s);
    FocusTrap::returnFocusAfterSheets();
    setWindowTitle(u"Velmora"_s);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setUnifiedTitleAndToolBarOnMac(true);
    auto* toolbar = addToolBar(u"Velmora"_s);
    toolbar->setObjectName(u"main"_s);
    toolbar->setMovable(false);
    toolbar->hide(); // it carries nothing until the main view puts its controls there
    // The main view (sidebar and pages) replaces this empty page.
    setCentralWidget(new QWidget(this));
    resize(960, 640);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Subtracting pos() from the frame's centre gives the offset from its corner. A 960 by 640
        // frame at 0, 0 on a free area of 1920 by 1080 moves to 480, 220.
        move(screen->availableGeometry().center() - frameGeometry().center() + pos());
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    // An event from the window system is spontaneous; one caused by calling close() is not.
    if (event->isAccepted() && event->spontaneous()) {
        Q_EMIT closedByUser();
    }
}

QUndoStack* MainWindow::undoStackOf(const QWidget* widget) {
    // The cast gives null when the widget's top-level window is something else, such as a dialog.
    const auto* window = widget ? qobject_cast<const MainWindow*>(widget->window()) : nullptr;
    return window ? window->undoStack() : nullptr;
}
