#pragma once

#include <QWidget>

class FocusTrap;

// A sheet over a window: it covers the window's content with a dim layer (black at 0.25, which takes every
// click) and shows its card centred on it, on the panel colour with the panel's shadow. While it is open the
// focus stays in the card (Tab and Shift+Tab go round its controls), keys do nothing to the window beneath,
// Esc cancels, Return on one of its buttons presses it, and when it closes the focus goes back to what had
// it. Screen readers see a dialog named by its title. It deletes itself once closed. Main thread only.
class WindowSheet : public QWidget {
    Q_OBJECT

public:
    // Over `host`'s window, `width` wide (the card's height follows its content); hidden until `open`.
    // Without a host the sheet is a window of its own (renders of the card alone).
    WindowSheet(const QString& title, int width, QWidget* host);
    ~WindowSheet() override;

    // Where the content goes: the subclass lays out its controls on it.
    QWidget* card() const { return m_card; }
    // The card's frame inside the sheet.
    QRect cardRect() const;
    QString title() const { return m_title; }

    // Shows the sheet over its window and puts the focus on `first` (or the card's first control).
    void open(QWidget* first = nullptr);
    bool isOpen() const { return m_open; }
    // Closes the sheet, reports `finished` and deletes it once the event loop runs again.
    void accept() { finish(true); }
    void reject() { finish(false); }

Q_SIGNALS:
    void finished(bool accepted);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void finish(bool accepted);
    void cover();

    QString m_title;
    QWidget* m_card;
    FocusTrap* m_trap;
    bool m_open = false;
};
