#pragma once

#include <QObject>
#include <QtGlobal>

// The blinking of the text caret in every text field of the application: it stops once nobody has typed or
// clicked for `restMs`, as the GNOME desktop's does, so an idle window no longer wakes twice a second to draw
// it (the caret stays drawn); the next key, input-method text or click, or the application coming to the
// front again, starts it again. It works through the application's caret flash time, which Qt's text fields
// follow. Main thread only.
class CaretBlink final : public QObject {
    Q_OBJECT

public:
    // GNOME's own default ("cursor-blink-timeout").
    static constexpr qint64 restMs = 10'000;

    // Watches the application's input from now on; the caret blinks for `restMs` first. Gives the caret its
    // blinking back when it goes.
    explicit CaretBlink(QObject* parent = nullptr);
    ~CaretBlink() override;

    // The application's own watch, made once; later calls do nothing.
    static void install();

    bool resting() const { return m_resting; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void noteInput();
    void check();

    qint64 m_lastInputMs = 0;
    bool m_checkPending = false;
    bool m_resting = false;
    int m_flashTime = 0; // what the flash time was before the rest
};
