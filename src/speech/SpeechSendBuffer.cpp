/*
 * Keeps a bounded queue whose byte and message totals change together with the list, so append can
 * test both bounds without walking it.
 */
#include "speech/SpeechSendBuffer.h"

bool SpeechSendBuffer::append(SpeechSocket::Message message) {
    const qint64 size = message.size();
    if (byteCount + size > maxBytes || count >= maxCount) {
        return false;
    }
    messages.append(std::move(message));
    byteCount += size;
    ++count;
    return true;
}

std::optional<SpeechSocket::Message> SpeechSendBuffer::trim() {
    if (messages.isEmpty()) {
        return std::nullopt;
    }
    if (messages.first().isText()) {
        SpeechSocket::Message text = messages.takeFirst();
        --count;
        byteCount -= text.size();
        return text;
    }
    QByteArray frame;
    while (!messages.isEmpty() && frame.size() < frameBytes && !messages.first().isText()) {
        QByteArray data = messages.takeFirst().data;
        --count;
        const qsizetype taken = std::min<qsizetype>(frameBytes - frame.size(), data.size());
        frame.append(data.constData(), taken);
        byteCount -= taken;
        // A first message of 10,000 bytes fills the 6,400-byte frame and its other 3,600 go back
        // to the front. The count taken off above is restored, while byteCount has lost only the
        // bytes sent.
        if (taken < data.size()) {
            messages.prepend(SpeechSocket::Message::fromBinary(data.mid(taken)));
            ++count;
            break;
        }
    }
    return SpeechSocket::Message::fromBinary(std::move(frame));
}
