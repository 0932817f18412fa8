#pragma once

#include "platform/KeyInput.h"

// The keyboard as a test plays it: press and release keys by virtual key code, click, and see what the code
// under test asked for (feed running, keys intercepted). Modifier keys produce flag changes carrying the
// flags a real keyboard would; the intercepted keys go to the interceptor instead of the feed's key events,
// as grabbed keys do. Installs itself as the current KeyInput.
class ScriptedKeyInput final : public KeyInput {
public:
    ScriptedKeyInput();
    ~ScriptedKeyInput() override;
    ScriptedKeyInput(const ScriptedKeyInput&) = delete;
    ScriptedKeyInput& operator=(const ScriptedKeyInput&) = delete;

    std::optional<QString> startFeed(Handler handler) override;
    void stopFeed() override;
    std::optional<QString> startIntercepting(const QList<quint16>& keyCodes, Handler handler) override;
    void stopIntercepting() override;

    // A press, an auto-repeat of a key held down, a release.
    void press(quint16 keyCode);
    void repeat(quint16 keyCode);
    void release(quint16 keyCode);
    // Press and release.
    void tap(quint16 keyCode);
    void click();
    // A modifier change whose flags are exactly `flags` (as another layout or a remote desktop may send).
    void sendFlags(quint16 keyCode, quint64 flags);
    // The desktop connection goes away: the feed stops and onFeedLost hears why.
    void loseFeed(const QString& reason);

    bool feedRunning() const { return static_cast<bool>(m_feed); }
    bool intercepting() const { return static_cast<bool>(m_intercept); }
    QList<quint16> interceptedKeys() const { return m_interceptedKeys; }
    // Key events that reached "the focused application" (not intercepted): key code and down.
    QList<std::pair<quint16, bool>> delivered;

    // Set to make the next start fail with that reason.
    std::optional<QString> feedFailure;
    std::optional<QString> interceptFailure;
    int feedStarts = 0;
    int interceptStarts = 0;

private:
    void key(quint16 keyCode, bool down, bool isRepeat);
    void send(const Event& event);

    Handler m_feed;
    Handler m_intercept;
    QList<quint16> m_interceptedKeys;
    QSet<quint16> m_held;
};
