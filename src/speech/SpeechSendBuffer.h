#pragma once

#include "net/SpeechSocket.h"

#include <QList>
#include <optional>

// WebSocket messages waiting for the paced sender of a gateway session: audio (16 kHz mono s16le) and control
// texts, sent front first. Bounded at 2 MiB and 2,048 messages. A value; owned by one session, on its queue.
struct SpeechSendBuffer {
    static constexpr qint64 maxBytes = 2'097'152;
    static constexpr qint64 maxCount = 2'048;
    static constexpr qint64 frameBytes = 6'400; // 200 ms of audio

    QList<SpeechSocket::Message> messages;
    qint64 byteCount = 0; // binary lengths plus UTF-8 lengths of texts
    qint64 count = 0;     // always messages.size()

    // Adds the message at the end; false (and nothing changed) when it would break a bound.
    bool append(SpeechSocket::Message message);
    // The next frame: a text message alone, or up to 6,400 bytes of audio gathered from the front (a longer
    // message is cut and its rest stays first). A text never merges with audio nor overtakes it. None when
    // empty.
    std::optional<SpeechSocket::Message> trim();
};
