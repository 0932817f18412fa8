/*
 * Fills a one-place slot with a socket opened early and lets it leave by being taken, replaced,
 * expired or dropped. open() checks the slot, makes the socket without the lock, then checks again
 * before storing it and arming the timers. take() empties the slot and, if the socket is still
 * connecting, stores the caller's callback under the socket's serial, where socketOpened() finds
 * it. Each exit moves the pointer out under the lock and cancels only after releasing it.
 */
#include "speech/RelayPreconnect.h"

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "net/SpeechSocket.h"

#include <QObject>

using namespace Qt::Literals::StringLiterals;

namespace {
double uptimeSeconds() {
    return double(Clock::current().uptimeMs()) / 1000.0;
}
} // namespace

RelayPreconnect& RelayPreconnect::shared() {
    // Lives for the process: its sockets and timers must outlast every session that may take one.
    static RelayPreconnect* instance = new RelayPreconnect;
    return *instance;
}

RelayPreconnect::RelayPreconnect()
    : m_queue(std::make_unique<SerialQueue>(u"velmora.relay-preconnect"_s, SerialQueue::AtQuit::GiveUp))
    , m_alive(std::make_shared<bool>(true)) {}

// Resetting m_alive makes timers and open reports that still come due find an expired weak pointer
// and return. That has to happen before the queue is stopped.
RelayPreconnect::~RelayPreconnect() {
    drop();
    m_alive.reset();
    m_queue->stop(); // runs the socket deletions posted by drop()
}

bool RelayPreconnect::isDead(const Slot& slot) {
    return slot.task->hasEnded();
}

bool RelayPreconnect::keeps(const QUrl& url, const QString& ticket, double now) const {
    // The age test is strict: a slot created at 100 s is still kept at 639.9 s, but not at 640 s.
    return m_slot && m_slot->url == url && m_slot->ticket == ticket && !isDead(*m_slot) &&
           maxAge > now - m_slot->createdAt;
}

void RelayPreconnect::open(const QUrl& url, const QString& ticket) {
    {
        std::lock_guard guard(m_lock);
        if (keeps(url, ticket, uptimeSeconds())) {
            return;
        }
    }
    // The socket is made on this object's thread, which outlives every session that takes it, and outside the
    // lock: the thread's own work (an open report) takes the lock.
    SpeechSocket::Request request{url, {{"Authorization", "Bearer " + ticket.toUtf8()}}, 60.0};
    std::shared_ptr<SpeechSocket> socket;
    m_queue->sync([&] { socket = SpeechSocket::create(request); });
    const quint64 serial = socket->serial();
    std::weak_ptr<bool> alive = m_alive;
    // The handler carries the serial instead of the socket, because a socket that owned a handler
    // owning it back would not be freed.
    socket->setOpenHandler([this, alive, serial] {
        if (alive.lock()) {
            socketOpened(serial);
        }
    });

    std::shared_ptr<SpeechSocket> replaced;
    {
        std::lock_guard guard(m_lock);
        const double now = uptimeSeconds();
        // Two callers can both pass the first check while the lock is free. The one that gets here
        // second finds a matching slot and gives up its own socket, which has not been started
        // yet.
        if (keeps(url, ticket, now)) {
            replaced = socket; // another caller opened one meanwhile
            socket.reset();
        } else {
            if (m_slot) {
                replaced = std::move(m_slot->task);
            }
            m_slot = Slot{url, ticket, socket, now, false};
        }
    }
    if (replaced) {
        replaced->cancel(1000);
    }
    if (!socket) {
        return;
    }
    // Started only after the slot is stored, so an early open report finds its serial in the slot
    // or among the waiters.
    socket->resume();
    std::weak_ptr<SpeechSocket> task = socket;
    Clock::current().schedule(qint64(maxAge * 1000), m_queue->context(), [this, alive, task] {
        if (alive.lock()) {
            expire(task);
        }
    });
    startKeepalive();
}

void RelayPreconnect::expire(const std::weak_ptr<SpeechSocket>& task) {
    std::shared_ptr<SpeechSocket> expired;
    {
        std::lock_guard guard(m_lock);
        const std::shared_ptr<SpeechSocket> scheduled = task.lock();
        // Comparing sockets keeps an old timer from closing a newer slot, and leaves a socket
        // already handed to a session alone.
        if (m_slot && scheduled && m_slot->task == scheduled) {
            expired = std::move(m_slot->task);
            m_slot.reset();
        }
    }
    if (expired) {
        expired->cancel(1000);
    }
}

void RelayPreconnect::startKeepalive() {
    {
        std::lock_guard guard(m_lock);
        // The flag is not cleared again, so one keepalive loop serves every later slot. It goes on
        // ticking while the slot is empty.
        if (std::exchange(m_pinger, true)) {
            return;
        }
    }
    scheduleKeepalive();
}

void RelayPreconnect::scheduleKeepalive() {
    std::weak_ptr<bool> alive = m_alive;
    Clock::current().schedule(qint64(keepaliveInterval * 1000), m_queue->context(), [this, alive] {
        if (alive.lock()) {
            keepaliveTick();
            scheduleKeepalive();
        }
    });
}

void RelayPreconnect::keepaliveTick() {
    std::shared_ptr<SpeechSocket> socket;
    {
        std::lock_guard guard(m_lock);
        if (m_slot && m_slot->opened && !isDead(*m_slot)) {
            socket = m_slot->task;
        }
    }
    if (socket) {
        socket->ping();
    }
}

RelayPreconnect::Taken RelayPreconnect::take(const QUrl& url, const QString& ticket,
                                             std::function<void()> opened) {
    std::shared_ptr<SpeechSocket> refused;
    {
        std::lock_guard guard(m_lock);
        if (!m_slot) {
            return {};
        }
        Slot slot = std::move(*m_slot);
        m_slot.reset();
        if (slot.url == url && slot.ticket == ticket && !isDead(slot) &&
            maxAge > uptimeSeconds() - slot.createdAt) {
            if (!slot.opened) {
                // Registered under the lock that socketOpened() takes: an open report has either
                // set slot.opened already or will find this waiter, with no gap between.
                m_openWaiters[slot.task->serial()] = std::move(opened);
            }
            return {slot.task, slot.opened};
        }
        refused = std::move(slot.task);
    }
    refused->cancel(1000);
    return {};
}

void RelayPreconnect::drop() {
    std::shared_ptr<SpeechSocket> dropped;
    {
        std::lock_guard guard(m_lock);
        if (m_slot) {
            dropped = std::move(m_slot->task);
            m_slot.reset();
        }
    }
    if (dropped) {
        dropped->cancel(1000);
    }
}

void RelayPreconnect::socketOpened(quint64 serial) {
    std::function<void()> waiter;
    {
        std::lock_guard guard(m_lock);
        if (m_slot && m_slot->task->serial() == serial) {
            m_slot->opened = true;
            return;
        }
        auto it = m_openWaiters.find(serial);
        if (it == m_openWaiters.end()) {
            return;
        }
        // Moved out and erased first, so the callback runs once, and after the lock is released it
        // may call back into this object.
        waiter = std::move(it->second);
        m_openWaiters.erase(it);
    }
    if (waiter) {
        waiter();
    }
}

bool RelayPreconnect::holdsSlot() const {
    std::lock_guard guard(m_lock);
    return m_slot.has_value();
}

std::shared_ptr<SpeechSocket> RelayPreconnect::heldSocket() const {
    std::lock_guard guard(m_lock);
    return m_slot ? m_slot->task : nullptr;
}
