/*
 * Carries one-word commands from a later start of the program to the running one over a Unix
 * stream socket. On the listening side, socket notifiers feed the event loop: a connection is
 * accepted, its bytes are gathered up to a line feed, the word is looked up among the registered
 * actions, and the answer goes out before the action runs. Every accepted connection ends in
 * `drop()`, whether it was answered, failed or ran out of time. The sending side is static and
 * uses blocking waits instead of an event loop. Both sides derive the socket's path from the
 * lock's path, so they meet without configuration.
 */
#include "app/InstanceChannel.h"

#include "app/SingleInstance.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Fails on an empty path and on one that would leave no room for the terminating zero: with the
// 108-byte `sun_path` of Linux, 107 bytes still fit. The zeroed structure supplies that
// terminator.
bool fillAddress(const QByteArray& native, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (native.isEmpty() || std::size_t(native.size()) >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
    return true;
}

// Whether the other end of `fd` runs as this process's user.
bool sameUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           length == sizeof credentials && credentials.uid == ::geteuid();
}

// Both ends apply this test: `send()` before it connects, `readFrom()` before the lookup.
// "toggle-dictation" passes; "Reopen", "-x" and an empty word do not.
bool isCommandWord(const QByteArray& word) {
    static const QRegularExpression pattern(u"^[a-z][a-z-]*$"_s);
    return !word.isEmpty() && word.size() <= InstanceChannel::maxCommandBytes &&
           pattern.match(QString::fromLatin1(word)).hasMatch();
}

void closeQuietly(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace

// One accepted connection. It has no destructor that closes `fd`, so a peer must leave `m_peers`
// through `drop()`; erasing it directly would leak the descriptor and leave its notifier and timer
// pointing at freed memory.
struct InstanceChannel::Peer {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
    QTimer* deadline = nullptr;
    QByteArray received;
};

InstanceChannel::InstanceChannel(QObject* parent, int peerTimeout)
    : QObject(parent)
    , m_peerTimeout(peerTimeout) {}

InstanceChannel::~InstanceChannel() {
    // `drop()` erases the entry it is given, which is what ends this loop.
    while (!m_peers.empty()) {
        drop(m_peers.back().get());
    }
    if (m_listener >= 0) {
        // Deleted before the descriptor closes, so that the event loop never watches a closed or
        // reused number.
        delete m_notifier;
        ::close(m_listener);
        // Still ours: no other program listens here while this one holds the single-instance lock.
        ::unlink(QFile::encodeName(m_path).constData());
    }
}

QString InstanceChannel::socketPath() {
    const QString lock = SingleInstance::lockPath();
    if (lock.isEmpty()) {
        return {};
    }
    const QString path = QFileInfo(lock).dir().filePath(SingleInstance::bundleIdentifier + u".socket"_s);
    sockaddr_un address;
    // The filled address is thrown away; the call only tests that the path fits.
    return fillAddress(QFile::encodeName(path), address) ? path : QString();
}

void InstanceChannel::handle(const QString& command, std::function<void()> action) {
    // A second registration for the same command replaces the first.
    m_actions.insert(command, std::move(action));
}

bool InstanceChannel::listen() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_listener >= 0) {
        return true;
    }
    m_path = socketPath();
    sockaddr_un address;
    const QByteArray native = QFile::encodeName(m_path);
    if (m_path.isEmpty() || !fillAddress(native, address)) {
        return false;
    }
    // Non-blocking, because `acceptPeers()` accepts until the call fails; a blocking socket would
    // freeze the main thread once the queue is empty.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    // A socket file left by a program that ended without removing it.
    ::unlink(native.constData());
    // Nobody can connect before listen(): the mode is owner-only by then.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(native.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, maxPeers) != 0) {
        // Saved first, since `close()` may overwrite `errno`.
        const int error = errno;
        ::close(fd);
        SupportDiagnostics::log(u"diagnostic"_s,
                                {{u"message"_s, u"instance channel: cannot listen (errno %1)"_s.arg(error)}});
        return false;
    }
    // Set only once everything has succeeded: the destructor removes the socket file only when
    // this is valid.
    m_listener = fd;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { acceptPeers(); });
    return true;
}

void InstanceChannel::acceptPeers() {
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // A peer beyond the eighth is closed without a word, which its sender reports as
        // `noAnswer`.
        if (!sameUser(fd) || m_peers.size() >= std::size_t(maxPeers)) {
            ::close(fd);
            continue;
        }
        auto peer = std::make_unique<Peer>();
        // The lambdas may keep this pointer while the vector grows, because the peer itself lives
        // on the heap and does not move.
        Peer* raw = peer.get();
        raw->fd = fd;
        raw->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(raw->notifier, &QSocketNotifier::activated, this, [this, raw] { readFrom(raw); });
        raw->deadline = new QTimer(this);
        raw->deadline->setSingleShot(true);
        connect(raw->deadline, &QTimer::timeout, this, [this, raw] { drop(raw); });
        // Started once and not restarted by later reads, so it limits the whole connection:
        // sending byte by byte gains no time.
        raw->deadline->start(m_peerTimeout);
        m_peers.push_back(std::move(peer));
    }
}

void InstanceChannel::readFrom(Peer* peer) {
    // Room for the longest word and its line feed, 65 bytes.
    char buffer[maxCommandBytes + 1];
    for (;;) {
        const ssize_t count = ::recv(peer->fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return; // the rest comes later, within the peer's time
        }
        if (count <= 0) {
            drop(peer); // ended before its line was complete
            return;
        }
        peer->received.append(buffer, count);
        const qsizetype end = peer->received.indexOf('\n');
        if (end < 0) {
            // 64 bytes without a line feed can still become a valid line with the next byte; 65
            // cannot.
            if (peer->received.size() > maxCommandBytes) {
                drop(peer);
                return;
            }
            continue;
        }
        // Whatever follows the first line feed is ignored: one connection, one command.
        const QByteArray word = peer->received.left(end);
        const auto action =
            isCommandWord(word) ? m_actions.constFind(QString::fromLatin1(word)) : m_actions.constEnd();
        const bool known = action != m_actions.constEnd();
        const QByteArray answer = known ? QByteArrayLiteral("ok\n") : QByteArrayLiteral("unknown\n");
        // Answered first: what the command shows may take its time, and the sender only waits to know it was
        // heard. A few bytes into an empty socket do not block.
        [[maybe_unused]] const ssize_t sent =
            ::send(peer->fd, answer.constData(), std::size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Frees `peer`, so nothing below may touch it. The slot is free again before the action
        // starts.
        drop(peer);
        if (known) {
            (*action)();
        }
        return;
    }
}

void InstanceChannel::drop(Peer* peer) {
    // Compares addresses only, so a pointer that was already dropped is not dereferenced.
    const auto found = std::find_if(m_peers.begin(), m_peers.end(),
                                    [peer](const std::unique_ptr<Peer>& held) { return held.get() == peer; });
    if (found == m_peers.end()) {
        return;
    }
    // Possibly inside the notifier's or the timer's own signal: they go once it has returned.
    peer->notifier->setEnabled(false);
    peer->notifier->deleteLater();
    peer->deadline->stop();
    peer->deadline->deleteLater();
    ::close(peer->fd);
    m_peers.erase(found);
}

InstanceChannel::Answer InstanceChannel::send(const QString& command, int waitMs) {
    // Starts before the connection is made, so the waits for the answer share one limit rather
    // than each getting `waitMs`.
    const QDeadlineTimer deadline(waitMs);
    sockaddr_un address;
    const QByteArray word = command.toLatin1();
    if (!isCommandWord(word)) {
        return Answer::noAnswer;
    }
    if (!fillAddress(QFile::encodeName(socketPath()), address)) {
        return Answer::notListening;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Answer::noAnswer;
    }
    // A Unix socket connects at once or not at all (no listener, or its queue full).
    int connected;
    do {
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        closeQuietly(fd);
        return Answer::notListening;
    }
    const QByteArray line = word + '\n';
    // The listener's user is checked before the command is written, so another user's socket never
    // receives it.
    if (!sameUser(fd) ||
        ::send(fd, line.constData(), std::size_t(line.size()), MSG_NOSIGNAL) != line.size()) {
        closeQuietly(fd);
        return Answer::noAnswer;
    }
    QByteArray answer;
    // The longest expected answer, "unknown" and its line feed, has 8 bytes; more than 16 without
    // a line feed ends the wait.
    while (!answer.contains('\n') && answer.size() <= 16) {
        pollfd wait{fd, POLLIN, 0};
        // A negative timeout would make `poll()` wait forever. Once time is up this is 0, which
        // still picks up an answer that has already arrived.
        const int ready = ::poll(&wait, 1, int(std::max<qint64>(0, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char buffer[32];
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        answer.append(buffer, count);
    }
    closeQuietly(fd);
    // The whole text must match: "ok" cut off before its line feed counts as `noAnswer`.
    if (answer == "ok\n") {
        return Answer::done;
    }
    return answer == "unknown\n" ? Answer::unknownCommand : Answer::noAnswer;
}
