/*
 * Takes three keys from the desktop while active and turns their presses into two callbacks. The
 * key handler only queues a callback, so the callback may switch the interception off without
 * doing so from inside the key event. Whether the keys are held is tracked apart from the active
 * state, because taking them can fail.
 */
#include "desktop/EscInterceptor.h"

#include "base/LogRedaction.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"

using namespace Qt::Literals::StringLiterals;

EscInterceptor& EscInterceptor::shared() {
    static EscInterceptor* const interceptor = new EscInterceptor(KeyInput::current());
    return *interceptor;
}

EscInterceptor::EscInterceptor(KeyInput& input, QObject* parent)
    : QObject(parent)
    , m_input(input) {}

EscInterceptor::~EscInterceptor() {
    // The registered handler captures `this`, so it has to be withdrawn before the object goes.
    if (m_holdsKeys) {
        m_input.stopIntercepting();
    }
}

void EscInterceptor::setActive(bool active) {
    VELMORA_ASSERT_MAIN_THREAD();
    // A repeated state changes nothing, so the keys are not registered twice.
    if (active == m_active) {
        return;
    }
    m_active = active;
    if (active) {
        install();
    } else if (m_holdsKeys) {
        m_input.stopIntercepting();
        m_holdsKeys = false;
    }
}

void EscInterceptor::install() {
    const QList<quint16> keys = {KeyInput::escapeKeyCode, KeyInput::returnKeyCode,
                                 KeyInput::keypadEnterKeyCode};
    // An empty result means that the keys were taken.
    m_failureReason =
        m_input.startIntercepting(keys, [this](const KeyInput::Event& event) { handleEvent(event); });
    m_holdsKeys = !m_failureReason;
    if (m_failureReason) {
        SupportDiagnostics::log(u"diagnostic"_s, {{u"message"_s, redactForLog(u"esc tap create failed"_s)}});
    }
}

void EscInterceptor::handleEvent(const KeyInput::Event& event) {
    // Key releases are ignored, as is a press that still arrives after deactivation.
    if (event.kind != KeyInput::EventKind::keyDown || !m_active) {
        return;
    }
    switch (event.keyCode) {
    case KeyInput::returnKeyCode:
    case KeyInput::keypadEnterKeyCode:
        if (event.isRepeat) {
            return; // a held Return sends once
        }
        // The callback is looked up when the queued call runs, so one replaced in the meantime
        // takes effect. Qt drops the call if this object is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (onEnter) {
                    onEnter();
                }
            },
            Qt::QueuedConnection);
        return;
    case KeyInput::escapeKeyCode:
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (onEsc) {
                    onEsc();
                }
            },
            Qt::QueuedConnection);
        return;
    default:
        return;
    }
}
