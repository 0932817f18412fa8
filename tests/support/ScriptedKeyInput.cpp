/*
 * Plays the operating system's side of KeyInput from a script. The key methods go through key(),
 * which turns a key code into an event carrying the flags of the modifiers now held; click() and
 * sendFlags() go straight to send(). An ordinary key is shown to the feed first, and then ends
 * either at the interceptor or in `delivered`. Handlers run synchronously, inside the call that
 * plays the key.
 */
#include "support/ScriptedKeyInput.h"

ScriptedKeyInput::ScriptedKeyInput() {
    KeyInput::setCurrent(this);
}

ScriptedKeyInput::~ScriptedKeyInput() {
    KeyInput::setCurrent(nullptr);
}

std::optional<QString> ScriptedKeyInput::startFeed(Handler handler) {
    ++feedStarts;
    // A set failure stays until the test clears it. The failed start is still counted, and a feed
    // already running keeps its handler.
    if (feedFailure) {
        return feedFailure;
    }
    m_feed = std::move(handler);
    return std::nullopt;
}

void ScriptedKeyInput::stopFeed() {
    m_feed = nullptr;
}

std::optional<QString> ScriptedKeyInput::startIntercepting(const QList<quint16>& keyCodes, Handler handler) {
    ++interceptStarts;
    // The old grab goes before the failure check, so a failed start leaves nothing intercepted.
    stopIntercepting();
    if (interceptFailure) {
        return interceptFailure;
    }
    m_interceptedKeys = keyCodes;
    m_intercept = std::move(handler);
    return std::nullopt;
}

void ScriptedKeyInput::stopIntercepting() {
    m_intercept = nullptr;
    m_interceptedKeys.clear();
}

void ScriptedKeyInput::press(quint16 keyCode) {
    key(keyCode, true, false);
}

void ScriptedKeyInput::repeat(quint16 keyCode) {
    key(keyCode, true, true);
}

void ScriptedKeyInput::release(quint16 keyCode) {
    key(keyCode, false, false);
}

void ScriptedKeyInput::tap(quint16 keyCode) {
    press(keyCode);
    release(keyCode);
}

void ScriptedKeyInput::click() {
    send({EventKind::pointerDown, 0, modifierFlags(m_held), false});
}

void ScriptedKeyInput::sendFlags(quint16 keyCode, quint64 flags) {
    send({EventKind::flagsChanged, keyCode, flags, false});
}

void ScriptedKeyInput::key(quint16 keyCode, bool down, bool isRepeat) {
    if (isModifierKey(keyCode)) {
        if (isRepeat || m_held.contains(keyCode) == down) {
            return; // modifiers do not repeat, and a key already up cannot go up
        }
        if (down) {
            m_held.insert(keyCode);
        } else {
            m_held.remove(keyCode);
        }
        // m_held changes first: a press carries its own flag, a release no longer does.
        send({EventKind::flagsChanged, keyCode, modifierFlags(m_held), false});
        delivered.append({keyCode, down});
        return;
    }
    const Event event{down ? EventKind::keyDown : EventKind::keyUp, keyCode, modifierFlags(m_held), isRepeat};
    // A grabbed key still shows in the raw feed, like the X server's raw events.
    send(event);
    if (m_intercept && m_interceptedKeys.contains(keyCode)) {
        if (down) {
            // A copy, so the handler may stop or replace the interception while it runs.
            const Handler call = m_intercept;
            call(event);
        }
        return;
    }
    delivered.append({keyCode, down});
}

void ScriptedKeyInput::send(const Event& event) {
    if (m_feed) {
        const Handler call = m_feed;
        call(event);
    }
}

void ScriptedKeyInput::loseFeed(const QString& reason) {
    // Cleared first, so onFeedLost sees no running feed and may start one.
    m_feed = nullptr;
    if (onFeedLost) {
        onFeedLost(reason);
    }
}
