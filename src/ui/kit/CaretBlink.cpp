/*
 * Stops the caret's blinking by setting the application's flash time to 0 after a quiet spell, and
 * puts the old value back on input. An application-wide event filter feeds `noteInput`, which
 * records the time and keeps one delayed `check` pending; `check` either waits out the remainder
 * or starts the rest.
 */
#include "ui/kit/CaretBlink.h"

#include "base/Clock.h"
#include "base/ThreadCheck.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QStyleHints>

CaretBlink::CaretBlink(QObject* parent)
    : QObject(parent) {
    VELMORA_ASSERT_MAIN_THREAD();
    qApp->installEventFilter(this);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            noteInput();
        }
    });
    noteInput();
}

CaretBlink::~CaretBlink() {
    // Outside a rest `m_flashTime` may be unset or outdated, so it must not be written back.
    if (m_resting) {
        QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
    }
}

void CaretBlink::install() {
    static QPointer<CaretBlink> installed;
    if (!installed) {
        installed = new CaretBlink(qApp);
    }
}

bool CaretBlink::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
        noteInput();
        break;
    default:
        break;
    }
    // The base class returns false, so the watched input still reaches its target.
    return QObject::eventFilter(watched, event);
}

void CaretBlink::noteInput() {
    m_lastInputMs = Clock::current().uptimeMs();
    if (m_resting) {
        m_resting = false;
        QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
    }
    // One check at a time, however fast the keys come: it looks again when it finds input since.
    if (!m_checkPending) {
        m_checkPending = true;
        Clock::current().schedule(restMs, this, [this] { check(); });
    }
}

void CaretBlink::check() {
    m_checkPending = false;
    const qint64 quiet = Clock::current().uptimeMs() - m_lastInputMs;
    // With input 7 s into the wait, the check at 10 s finds 3 s of quiet and waits another 7.
    if (quiet < restMs) {
        m_checkPending = true;
        Clock::current().schedule(restMs - quiet, this, [this] { check(); });
        return;
    }
    QStyleHints* hints = QGuiApplication::styleHints();
    m_flashTime = hints->cursorFlashTime();
    if (m_flashTime == 0) {
        return; // the desktop does not blink the caret at all
    }
    m_resting = true;
    hints->setCursorFlashTime(0);
}
