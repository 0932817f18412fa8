#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class SerialQueue;
class SpeechSocket;

// Keeps at most one authorised WebSocket to the backend's voice relay open ahead of a round, so a round can
// stream at once. One socket, one owner: a slot is held here or handed to exactly one session. Sockets live
// on this object's queue "velmora.relay-preconnect", which also runs the expiry and the keepalive pings.
// Every member may be called from any thread; `m_lock` is a leaf lock, never held while calling out.
class RelayPreconnect {
public:
    static constexpr double maxAge = 540.0;           // seconds a slot may be handed out after it was opened
    static constexpr double keepaliveInterval = 15.0; // seconds between pings of an opened slot

    struct Taken {
        std::shared_ptr<SpeechSocket> socket; // absent: open a socket of your own
        bool opened = false;
    };

    static RelayPreconnect& shared();

    // Makes sure a live socket for this URL and ticket is held (a matching live slot younger than maxAge is
    // kept; anything else is closed with 1000 and replaced).
    void open(const QUrl& url, const QString& ticket);
    // Hands the held socket over when URL and ticket match and it is alive and young enough; the slot is
    // emptied in every case (a mismatch closes it with 1000). When the socket has not opened yet, `opened`
    // runs once when it does (on this object's queue), and never when it fails first.
    Taken take(const QUrl& url, const QString& ticket, std::function<void()> opened);
    // Closes and forgets the held socket.
    void drop();

    // For tests: whether a slot is held, and its socket.
    bool holdsSlot() const;
    std::shared_ptr<SpeechSocket> heldSocket() const;
    // For tests: a private instance (shared() lives for the process).
    RelayPreconnect();
    ~RelayPreconnect();
    RelayPreconnect(const RelayPreconnect&) = delete;
    RelayPreconnect& operator=(const RelayPreconnect&) = delete;

private:
    struct Slot {
        QUrl url;
        QString ticket;
        std::shared_ptr<SpeechSocket> task;
        double createdAt = 0;
        bool opened = false;
    };

    void socketOpened(quint64 serial);
    void expire(const std::weak_ptr<SpeechSocket>& task);
    void startKeepalive();
    void scheduleKeepalive();
    void keepaliveTick();
    static bool isDead(const Slot& slot);
    bool keeps(const QUrl& url, const QString& ticket, double now) const; // m_lock held

    std::unique_ptr<SerialQueue> m_queue;
    mutable std::mutex m_lock;
    std::optional<Slot> m_slot;
    std::map<quint64, std::function<void()>> m_openWaiters;
    bool m_pinger = false; // guarded by m_lock
    std::shared_ptr<bool> m_alive;
};
