#pragma once

#include "platform/KeyInput.h"

#include <QList>

#include <memory>

// The keyboard of an X11 desktop. The feed reads XInput2 raw key and button events on the root window, which
// arrive whatever window has the focus; intercepting grabs the keys on the root window (with every Caps Lock
// and Num Lock variant) on a second connection, because raw events of a key are not delivered on the
// connection that holds a grab on it. X errors on either connection are trapped, never fatal: a grab another
// client holds is a refusal, and a lost connection ends that connection's events.
//
// The keys this process posts itself (X11KeyEvents) come back through the feed like anybody's: the poster
// announces them, and the feed drops them, so they are never taken for the user's keys.
class X11KeyInput final : public KeyInput {
public:
    // One key event posted through XTest: the X keycode and whether it was a press.
    struct PostedKey {
        unsigned keycode = 0;
        bool down = false;
    };
    // Called by the poster once the X server has handled `keys` (after a round trip on the poster's
    // connection): every running feed drops their echoes. Main thread only.
    static void ownKeysPosted(const QList<PostedKey>& keys);

    X11KeyInput();
    ~X11KeyInput() override;
    X11KeyInput(const X11KeyInput&) = delete;
    X11KeyInput& operator=(const X11KeyInput&) = delete;

    std::optional<QString> startFeed(Handler handler) override;
    void stopFeed() override;
    std::optional<QString> startIntercepting(const QList<quint16>& keyCodes, Handler handler) override;
    void stopIntercepting() override;

private:
    struct Connection;
    struct Feed;
    struct Interception;
    // Every feed alive, for ownKeysPosted.
    static QList<Feed*> s_feeds;
    std::unique_ptr<Feed> m_feed;
    std::unique_ptr<Interception> m_interception;
};
