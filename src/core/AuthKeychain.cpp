#include "core/AuthKeychain.h"

#include "base/NotificationCenter.h"
#include "base/PersonalCryptoFailure.h"
#include "base/SerialQueue.h"
#include "base/Text.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

const QString sessionItem = QStringLiteral("session");

// The session as last read or written. Its lock is a leaf: never held across a keychain call.
struct SessionCopy {
    enum class State { unknown, loading, known, unavailable };

    std::mutex lock;
    std::condition_variable changed;
    bool enabled = false;
    std::thread::id mainThread;
    State state = State::unknown;
    std::chrono::steady_clock::time_point loadingSince; // while loading
    bool answeredWhileLoading = false; // the main thread stopped waiting for the load and read "none"
    std::optional<QString> value;
    const Keychain* keychain = nullptr; // the keychain the copy came from; another one makes it unknown
    quint64 writes = 0;                 // a read that started before a write does not overwrite it
};

SessionCopy& copy() {
    // Never destroyed: the detached "velmora.session" read may still store its answer while the process
    // exits.
    static SessionCopy* const session = new SessionCopy;
    return *session;
}

// How long the main thread waits for a read of the session, which never prompts: a few D-Bus round trips,
// unless the service hangs. The bound is for the whole read, not for each wait: every part of the first
// window asks for the session, and one wait after another would add up to many seconds.
constexpr std::chrono::milliseconds mainThreadWait{1500};

// Under the copy's lock: forgets a copy of another keychain (tests install their own).
void forgetOtherKeychain(SessionCopy& session, std::unique_lock<std::mutex>&) {
    if (session.keychain != &Keychain::current()) {
        session.keychain = &Keychain::current();
        session.state = SessionCopy::State::unknown;
        session.value.reset();
    }
}

// Stores what a read answered, unless a write came in since it started. Whether it was stored and made the
// session known.
bool storeRead(const Keychain::ReadResult& read, quint64 writesBefore) {
    SessionCopy& session = copy();
    std::unique_lock lock(session.lock);
    const bool current = session.writes == writesBefore;
    if (current) {
        if (read.status == Keychain::Status::Success) {
            session.state = SessionCopy::State::known;
            session.value = Text::decodeUtf8(read.data);
        } else if (read.status == Keychain::Status::NotFound) {
            session.state = SessionCopy::State::known;
            session.value.reset();
        } else {
            session.state = SessionCopy::State::unavailable;
            session.value.reset();
        }
    }
    const bool known = current && session.state == SessionCopy::State::known;
    lock.unlock();
    session.changed.notify_all();
    return known;
}

// After a write of the session: what the keychain now holds, or unavailable when the write failed.
void storeWrite(std::optional<QString> value, bool written) {
    SessionCopy& session = copy();
    {
        std::lock_guard lock(session.lock);
        if (!session.enabled) {
            return;
        }
        ++session.writes;
        session.keychain = &Keychain::current();
        session.state = written ? SessionCopy::State::known : SessionCopy::State::unavailable;
        session.value = written ? std::move(value) : std::nullopt;
    }
    copy().changed.notify_all();
}

std::optional<QString> sessionFromMemory() {
    SessionCopy& session = copy();
    std::unique_lock lock(session.lock);
    forgetOtherKeychain(session, lock);
    const bool onMain = std::this_thread::get_id() == session.mainThread;
    if (session.state == SessionCopy::State::loading) {
        if (onMain) {
            session.changed.wait_until(lock, session.loadingSince + mainThreadWait,
                                       [&] { return session.state != SessionCopy::State::loading; });
        } else {
            session.changed.wait(lock, [&] { return session.state != SessionCopy::State::loading; });
        }
    }
    switch (session.state) {
    case SessionCopy::State::known:
        return session.value;
    case SessionCopy::State::loading:
        // The main thread does not wait any longer for a service that hangs; a session found later is
        // announced as a sign-in is.
        session.answeredWhileLoading = true;
        return std::nullopt;
    case SessionCopy::State::unavailable:
        if (onMain) {
            return std::nullopt;
        }
        break;
    case SessionCopy::State::unknown:
        break;
    }
    // Read on this thread: never prompting on the main one; elsewhere the keychain asks at most once per
    // need (it remembers a refused prompt).
    const quint64 writes = session.writes;
    lock.unlock();
    Keychain& keychain = Keychain::current();
    const Keychain::ReadResult read = onMain ? keychain.readWithoutPrompt(AuthKeychain::service, sessionItem)
                                             : keychain.read(AuthKeychain::service, sessionItem);
    storeRead(read, writes);
    lock.lock();
    return session.state == SessionCopy::State::known ? session.value : std::nullopt;
}

bool inMemory() {
    std::lock_guard lock(copy().lock);
    return copy().enabled;
}

} // namespace

namespace AuthKeychain {

Keychain::Query query(const QString& name) {
    return {service, name};
}

std::optional<QString> string(const QString& name) {
    if (name == sessionItem && inMemory()) {
        return sessionFromMemory();
    }
    const Keychain::Query item = query(name);
    return Keychain::current().readText(item.service, item.account);
}

void replace(const QString& name, const std::optional<QString>& text) {
    const Keychain::Query item = query(name);
    Keychain& keychain = Keychain::current();
    const Keychain::Status removed = keychain.remove(item.service, item.account);
    Keychain::Status added = Keychain::Status::Success;
    if (text) {
        added = keychain.add(item.service, item.account, text->toUtf8(),
                             Keychain::Accessibility::AfterFirstUnlock);
    }
    if (name == sessionItem) {
        const bool cleared = removed == Keychain::Status::Success || removed == Keychain::Status::NotFound;
        storeWrite(text, text ? added == Keychain::Status::Success : cleared);
    }
}

void set(const QString& name, const QString& text) {
    const Keychain::Query item = query(name);
    const bool written = Keychain::current().writeTextVerified(item.service, item.account, text,
                                                               Keychain::Accessibility::AfterFirstUnlock);
    if (name == sessionItem) {
        storeWrite(text, written);
    }
    if (!written) {
        throw PersonalCrypto::Failure::storage(
            QStringLiteral("auth keychain write failed or did not read back"));
    }
}

void keepSessionInMemory() {
    SessionCopy& session = copy();
    std::lock_guard lock(session.lock);
    session.enabled = true;
    session.mainThread = std::this_thread::get_id();
}

// Tells the application of a session found after it had read as unavailable (none): as a sign-in would.
void announceFoundSession() {
    runOn(&NotificationCenter::instance(), [] {
        NotificationCenter& center = NotificationCenter::instance();
        center.post(Notifications::sessionChanged);
        center.post(Notifications::personalAccountChanged);
        center.post(Notifications::historyAccountChanged);
    });
}

void loadSession() {
    SessionCopy& session = copy();
    quint64 writes = 0;
    bool readAsNone = false; // somebody may have taken the unavailable session for a signed-out user
    {
        std::unique_lock lock(session.lock);
        forgetOtherKeychain(session, lock);
        if (session.state == SessionCopy::State::known) {
            return;
        }
        readAsNone = session.state == SessionCopy::State::unavailable;
        session.state = SessionCopy::State::loading;
        session.loadingSince = std::chrono::steady_clock::now();
        session.answeredWhileLoading = false;
        writes = session.writes;
    }
    // Whether somebody may have taken the session for none before this read answered.
    const auto toldNone = [&] {
        std::lock_guard lock(session.lock);
        return readAsNone || session.answeredWhileLoading;
    };
    Keychain& keychain = Keychain::current();
    const Keychain::ReadResult open = keychain.readWithoutPrompt(service, sessionItem);
    if (storeRead(open, writes)) {
        if (open.status == Keychain::Status::Success && toldNone()) {
            announceFoundSession();
        }
        return;
    }
    // Locked: ask once. A refusal leaves the session unavailable and the keychain asks no more until the
    // user acts.
    {
        std::lock_guard lock(session.lock);
        if (session.writes != writes) {
            return;
        }
    }
    const Keychain::ReadResult unlocked = keychain.read(service, sessionItem);
    if (storeRead(unlocked, writes) && unlocked.status == Keychain::Status::Success) {
        announceFoundSession();
    }
}

void askAgain() {
    Keychain::current().allowPrompt();
    if (sessionUnavailable()) {
        std::thread([] {
            pthread_setname_np(pthread_self(), "velmora.session");
            loadSession();
        }).detach();
    }
}

void readAgainIfUnavailable() {
    // One such read at a time: a keyring that hangs holds it for the keychain's whole timeout.
    static std::atomic<bool> reading{false};
    {
        SessionCopy& session = copy();
        std::unique_lock lock(session.lock);
        forgetOtherKeychain(session, lock);
        if (!session.enabled || session.state != SessionCopy::State::unavailable) {
            return;
        }
    }
    if (reading.exchange(true)) {
        return;
    }
    std::thread([] {
        pthread_setname_np(pthread_self(), "velmora.session");
        loadSession();
        reading.store(false);
    }).detach();
}

bool sessionInMemory() {
    return inMemory();
}

bool sessionUnavailable() {
    SessionCopy& session = copy();
    std::unique_lock lock(session.lock);
    forgetOtherKeychain(session, lock);
    return session.enabled && session.state != SessionCopy::State::known;
}

} // namespace AuthKeychain
