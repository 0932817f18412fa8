#pragma once

#include <QMainWindow>

class QUndoStack;

// The main window's frame: identifier "main", title "Velmora", 960 by 640, centred when first made. Closing
// it only hides it, so it comes back as it was. Its contents (sidebar and pages) are set by the main view.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // The window's undo history: the Edit menu's Undo and Redo act on it while no text field has the focus.
    QUndoStack* undoStack() const { return m_undoStack; }
    // The undo history of the main window `widget` is in, or null.
    static QUndoStack* undoStackOf(const QWidget* widget);

Q_SIGNALS:
    // The user closed the window (the window manager asked), not the program.
    void closedByUser();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QUndoStack* m_undoStack;
};
