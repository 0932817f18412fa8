/*
 * Stands in for a network socket by keeping messages in memory queues. The code under test sends,
 * receives and cancels, while the test plays the peer by opening, delivering, closing, dropping or
 * refusing. Sends, receives, deliveries, the opening and each way of ending run pump(), which
 * pairs what is waiting and hands the completions to post(). The first end decides the error, and
 * later ones do not replace it.
 */
#include "support/FakeSpeechSocket.h"

#include "base/SerialQueue.h"

#include <atomic>

using namespace Qt::Literals::StringLiterals;

namespace {
std::atomic<quint64> nextFakeSerial{1'000'000};
}

FakeSpeechSocket::FakeSpeechSocket(Request request)
    : m_request(std::move(request))
    , m_serial(nextFakeSerial.fetch_add(1)) {}

FakeSpeechSocket::~FakeSpeechSocket() = default;

void FakeSpeechSocket::post(std::function<void()> work) {
    runOn(&m_context, std::move(work));
}

void FakeSpeechSocket::send(Message message, SendCompletion done) {
    m_waiting.emplace_back(std::move(message), std::move(done));
    pump();
}

void FakeSpeechSocket::receive(ReceiveCompletion done) {
    m_receivers.push_back(std::move(done));
    pump();
}

void FakeSpeechSocket::cancel(int code, const QString& reason) {
    // The first cancel is recorded even after the connection has ended, but a close code already
    // set by the peer and the first error stay as they were.
    if (!m_cancelled) {
        m_cancelled = std::pair(code, reason);
    }
    if (m_closeCode == 0) {
        m_closeCode = code;
    }
    if (!m_ended) {
        end(SpeechSocketError(SpeechSocketError::Cancelled, u"cancelled"_s));
    }
}

void FakeSpeechSocket::resume() {
    m_resumed = true;
}

QList<QString> FakeSpeechSocket::sentTexts() const {
    QList<QString> texts;
    for (const Message& message : m_sent) {
        if (message.isText()) {
            texts.append(message.text);
        }
    }
    return texts;
}

qint64 FakeSpeechSocket::sentBinaryBytes() const {
    qint64 bytes = 0;
    for (const Message& message : m_sent) {
        if (!message.isText()) {
            bytes += message.data.size();
        }
    }
    return bytes;
}

void FakeSpeechSocket::open() {
    if (m_open || m_ended) {
        return;
    }
    m_open = true;
    m_responseStatus = 101;
    // Taking the handler out makes it run at most once, and posting it before pump() puts it ahead
    // of the completions of waiting sends.
    if (auto opened = std::exchange(m_openHandler, nullptr)) {
        post(std::move(opened));
    }
    pump();
}

void FakeSpeechSocket::deliver(const QString& text) {
    deliver(Message::fromText(text));
}

void FakeSpeechSocket::deliver(const Message& message) {
    if (m_ended) {
        return;
    }
    // Also accepted before open(): only sends wait for m_open.
    m_inbound.push_back(message);
    pump();
}

void FakeSpeechSocket::closeByPeer(int code) {
    if (m_ended) {
        return;
    }
    m_closeCode = code;
    end(SpeechSocketError(SpeechSocketError::NetworkConnectionLost, u"closed with code %1"_s.arg(code)));
}

void FakeSpeechSocket::drop() {
    if (m_ended) {
        return;
    }
    // 1006 is WebSocket's code for a connection lost without a close frame; one that never opened
    // keeps its code unchanged.
    if (m_open) {
        m_closeCode = 1006;
    }
    end(SpeechSocketError(m_open ? SpeechSocketError::NetworkConnectionLost
                                 : SpeechSocketError::CannotConnectToHost,
                          u"connection lost"_s));
}

void FakeSpeechSocket::refuse(int status) {
    if (m_ended || m_open) {
        return;
    }
    m_responseStatus = status;
    end(SpeechSocketError(SpeechSocketError::CannotConnectToHost, u"handshake refused: %1"_s.arg(status)));
}

void FakeSpeechSocket::end(SpeechSocketError error) {
    m_ended = std::move(error);
    pump();
}

void FakeSpeechSocket::pump() {
    if (m_open && !m_ended) {
        while (!m_waiting.empty()) {
            auto [message, done] = std::move(m_waiting.front());
            m_waiting.pop_front();
            m_sent.append(message);
            if (done) {
                post([done = std::move(done), error = m_sendError] { done(error); });
            }
        }
    }
    // Runs after an end as well, so messages delivered before it still arrive: with two queued and
    // then a close, three receives get both messages and then the error.
    while (!m_inbound.empty() && !m_receivers.empty()) {
        post([done = std::move(m_receivers.front()), message = m_inbound.front()] { done(message); });
        m_receivers.pop_front();
        m_inbound.pop_front();
    }
    if (m_ended) {
        // Messages still waiting for the opening fail with the final error and do not appear in
        // m_sent.
        for (auto& [message, done] : m_waiting) {
            if (done) {
                post([done = std::move(done), error = *m_ended] { done(error); });
            }
        }
        m_waiting.clear();
        if (m_inbound.empty()) {
            for (auto& done : m_receivers) {
                post([done = std::move(done), error = *m_ended] { done(error); });
            }
            m_receivers.clear();
        }
    }
}
