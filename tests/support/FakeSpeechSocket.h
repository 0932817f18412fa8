#pragma once

#include "net/SpeechSocket.h"

#include <QList>
#include <QObject>
#include <deque>
#include <optional>
#include <utility>

// A scripted SpeechSocket for unit tests of code that drives one (the recognition session): it records what
// the code did (resume, sends, receives, cancel) and lets the test play the peer (open, deliver, close, drop,
// refuse the handshake). Single-threaded: use it on the test thread. As with the real socket, completions
// never run inside the call that armed them; they are posted to the event loop (run them with
// QCoreApplication::processEvents or QTRY_*), in order.
//
//     auto socket = std::make_shared<FakeSpeechSocket>(request);
//     ... code under test calls resume(), send(config), receive(handler) ...
//     socket->open();                     // the open handler runs, waiting messages go out
//     socket->deliver(u"{\"tokens\":[]}"_s);
//     socket->closeByPeer(4403);          // receives fail, closeCode() is 4403
class FakeSpeechSocket final : public SpeechSocket {
public:
    explicit FakeSpeechSocket(Request request = {});
    ~FakeSpeechSocket() override;

    // ---- the seam
    void send(Message message, SendCompletion done = {}) override;
    void receive(ReceiveCompletion done) override;
    void cancel(int code, const QString& reason = {}) override;
    void resume() override;
    int closeCode() const override { return m_closeCode; }
    std::optional<int> responseStatus() const override { return m_responseStatus; }
    void setOpenHandler(std::function<void()> opened) override { m_openHandler = std::move(opened); }
    quint64 serial() const override { return m_serial; }
    void ping() override { ++m_pings; }
    bool hasEnded() const override { return m_ended.has_value(); }
    int pings() const { return m_pings; }

    // ---- what the code under test did
    const Request& request() const { return m_request; }
    bool resumed() const { return m_resumed; }
    bool isOpen() const { return m_open && !m_ended; }
    // Messages handed to the peer, in order (those sent before open() appear once it opened).
    const QList<Message>& sent() const { return m_sent; }
    QList<QString> sentTexts() const;
    qint64 sentBinaryBytes() const;
    int armedReceives() const { return int(m_receivers.size()); }
    // The code and reason cancel() was called with, if it was.
    std::optional<std::pair<int, QString>> cancelled() const { return m_cancelled; }

    // ---- playing the peer
    // The handshake succeeded: the open handler runs (posted) and waiting messages go out.
    void open();
    // A message from the peer, for the next armed receive (or the first one armed later).
    void deliver(const QString& text);
    void deliver(const Message& message);
    // The peer closed with a close frame (`code`), or the connection dropped (1006), or the handshake was
    // refused with an HTTP status: every waiting and later receive and send then fails.
    void closeByPeer(int code);
    void drop();
    void refuse(int status);
    // While set, sends complete with this error instead of success (the message still counts as sent).
    void failSendsWith(std::optional<SpeechSocketError> error) { m_sendError = std::move(error); }

private:
    void end(SpeechSocketError error);
    void post(std::function<void()> work);
    void pump();

    QObject m_context; // posted completions die with the fake
    Request m_request;
    quint64 m_serial;
    bool m_resumed = false;
    bool m_open = false;
    std::optional<SpeechSocketError> m_ended;
    int m_closeCode = 0;
    int m_pings = 0;
    std::optional<int> m_responseStatus;
    std::optional<std::pair<int, QString>> m_cancelled;
    std::optional<SpeechSocketError> m_sendError;
    std::function<void()> m_openHandler;
    std::deque<std::pair<Message, SendCompletion>> m_waiting;
    std::deque<ReceiveCompletion> m_receivers;
    std::deque<Message> m_inbound;
    QList<Message> m_sent;
};
