#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

// Keeps the keyboard focus inside a surface shown over the rest of its window (the settings panel over its
// dim layer): nothing beneath takes the focus, or the keys that act on it, while the surface is open, and the
// focus goes back where it was when it closes. The surface's `focusNextPrevChild` calls `cycle`, so Tab and
// Shift+Tab go round its own controls. Main thread only.
class FocusTrap : public QObject {
    Q_OBJECT

public:
    explicit FocusTrap(QWidget* surface);

    // The surface opened: remembers what had the focus and puts it on `first` (or the surface's first
    // control). A second call while open only moves the focus.
    void enter(QWidget* first = nullptr);
    // The surface closed: the focus goes back to what had it, if that can still take it.
    void leave();
    bool isActive() const { return m_active; }

    // The controls of `surface` that Tab reaches, in Tab order.
    static QList<QWidget*> chain(QWidget* surface);
    // Moves the focus to the next (or previous) control of `surface`, wrapping around; false when it has
    // none.
    static bool cycle(QWidget* surface, bool next);

    // From now on, a sheet (a window-modal dialog: New word, the device limit, confirmations) that closes
    // gives the focus back to the control that had it when the sheet opened, in the window beneath, also
    // where no window manager brings that window forward again. Idempotent.
    static void returnFocusAfterSheets();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void pullBack(bool forward);

    QWidget* m_surface;
    QPointer<QWidget> m_previous;
    QString m_previousName;
    bool m_active = false;
    bool m_pulling = false;
};
