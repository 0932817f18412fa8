/*
 * Pins down the limits, rounding and clamping of five speech helpers with Google Test, using fixed
 * inputs instead of a socket, clock or microphone. Each test builds its own values, so their order
 * does not matter. Two small helpers make the data: one fills bytes with a letter that shows where
 * a piece came from, the other writes 16-bit samples. Sizes follow one rate: 6,400 bytes are 200
 * ms and 800 samples are 50 ms, so one millisecond is 32 bytes.
 */
#include "speech/SpeechSendBuffer.h"
#include "speech/SpeechFinalizationTiming.h"
#include "speech/SpeechUtteranceStats.h"
#include "speech/VoiceRelayRoute.h"
#include "speech/VoicedAudio.h"

#include <gtest/gtest.h>

#include <QtEndian>

using namespace Qt::Literals::StringLiterals;
using Message = SpeechSocket::Message;

namespace {

QByteArray bytes(qsizetype size, char fill = 'a') {
    return QByteArray(size, fill);
}

TEST(SpeechSendBufferTest, KeepsWithinItsBounds) {
    SpeechSendBuffer buffer;
    EXPECT_FALSE(buffer.trim());
    EXPECT_EQ(buffer.byteCount, 0);
    EXPECT_EQ(buffer.count, 0);

    // The byte limit is inclusive: one message may fill it exactly, after which a single byte,
    // binary or text, is refused. A refused append leaves count at 1.
    EXPECT_TRUE(buffer.append(Message::fromBinary(bytes(SpeechSendBuffer::maxBytes))));
    EXPECT_FALSE(buffer.append(Message::fromBinary(bytes(1))));
    EXPECT_FALSE(buffer.append(Message::fromText(u"x"_s)));
    EXPECT_EQ(buffer.count, 1);

    SpeechSendBuffer many;
    for (int i = 0; i < SpeechSendBuffer::maxCount; ++i) {
        ASSERT_TRUE(many.append(Message::fromBinary(bytes(1))));
    }
    EXPECT_FALSE(many.append(Message::fromBinary(bytes(1))));
    EXPECT_EQ(many.byteCount, SpeechSendBuffer::maxCount);

    // A text counts its UTF-8 bytes.
    SpeechSendBuffer text;
    EXPECT_TRUE(text.append(Message::fromText(u"中文"_s)));
    EXPECT_EQ(text.byteCount, 6);
}

TEST(SpeechSendBufferTest, TrimsFramesOfAtMost200MsAndNeverMergesAControlMessage) {
    SpeechSendBuffer large;
    // 10,000 bytes are cut at 6,400, and the fill changes exactly there, so a cut at any other
    // byte fails the comparison. The remaining 3,600 stay at the front as one message, which is
    // why count is still 1 after the first trim.
    large.append(Message::fromBinary(bytes(6'400, 'a') + bytes(3'600, 'b')));
    EXPECT_EQ(large.trim(), Message::fromBinary(bytes(6'400, 'a')));
    EXPECT_EQ(large.count, 1);
    EXPECT_EQ(large.byteCount, 3'600);
    EXPECT_EQ(large.trim(), Message::fromBinary(bytes(3'600, 'b')));
    EXPECT_EQ(large.count, 0);
    EXPECT_EQ(large.byteCount, 0);

    SpeechSendBuffer three;
    for (char fill : {'a', 'b', 'c'}) {
        three.append(Message::fromBinary(bytes(3'200, fill)));
    }
    EXPECT_EQ(three.trim(), Message::fromBinary(bytes(3'200, 'a') + bytes(3'200, 'b')));
    EXPECT_EQ(three.messages, QList<Message>{Message::fromBinary(bytes(3'200, 'c'))});
    EXPECT_EQ(three.byteCount, 3'200);

    const Message finalize = Message::fromText(u"{\"type\":\"finalize\"}"_s);
    SpeechSendBuffer mixed;
    mixed.append(Message::fromBinary(bytes(1'000)));
    mixed.append(finalize);
    mixed.append(Message::fromBinary(bytes(5'000, 'z')));
    mixed.append(Message::fromBinary(bytes(5'000, 'y')));
    // The first frame stops at 1,000 bytes although 5,400 more would fit, because the text comes
    // next and must leave alone and in its place. Audio after it joins again: 5,000 z and 1,400 y
    // make 6,400, and 3,600 y remain.
    EXPECT_EQ(mixed.trim(), Message::fromBinary(bytes(1'000)));
    EXPECT_EQ(mixed.trim(), finalize);
    EXPECT_EQ(mixed.trim(), Message::fromBinary(bytes(5'000, 'z') + bytes(1'400, 'y')));
    EXPECT_EQ(mixed.trim(), Message::fromBinary(bytes(3'600, 'y')));
    EXPECT_FALSE(mixed.trim());
    EXPECT_EQ(mixed.count, 0);
    EXPECT_EQ(mixed.byteCount, 0);
}

TEST(SpeechFinalizationTimingTest, ReportsWholeMillisecondsFromTheRequest) {
    SpeechFinalizationTiming timing;
    timing.sentAt = 1.0;
    timing.acknowledgedAt = 2.0;
    EXPECT_TRUE(timing.diagnosticFields().isEmpty()); // no start, nothing

    // Times are in seconds and exact in binary, so no rounding error blurs the results: 10.125 -
    // 10.0 gives 125 ms. The acknowledgement comes 62.5 ms after the start and is reported as 62.
    timing.startedAt = 10.0;
    timing.sentAt = 10.125;
    timing.sendCompletedAt = 10.25;
    timing.acknowledgedAt = 10.0625; // before the send: that span is 0, not negative
    timing.wokeAt = 10.5;
    timing.wakeReason = u"ack"_s;
    const QVariantMap expected{{u"request_to_send_ms"_s, 125}, {u"request_to_send_complete_ms"_s, 250},
                               {u"request_to_ack_ms"_s, 62},   {u"request_to_wake_ms"_s, 500},
                               {u"send_to_ack_ms"_s, 0},       {u"wake_reason"_s, u"ack"_s}};
    EXPECT_EQ(timing.diagnosticFields(), expected);

    SpeechFinalizationTiming started;
    started.startedAt = 3.0;
    started.wokeAt = 2.0;
    EXPECT_EQ(started.diagnosticFields(), (QVariantMap{{u"request_to_wake_ms"_s, 0}}));
}

TEST(SpeechUtteranceStatsTest, ClampsWhatItReports) {
    // Each number is held to its range: -5 becomes 0, 5,000,000 becomes 3,600,000, and reconnects
    // of 80 and -2 become 50 and 0. An absent time leaves out its key, while -1 is reported as 0.
    EXPECT_EQ(SpeechUtteranceStats::diagnosticFields(-5, u"ok"_s, std::nullopt, std::nullopt, 80),
              (QVariantMap{{u"duration_ms"_s, 0}, {u"code"_s, u"ok"_s}, {u"reconnects"_s, 50}}));
    EXPECT_EQ(SpeechUtteranceStats::diagnosticFields(5'000'000, u"failed"_s, -1, 4'000'000, -2),
              (QVariantMap{{u"duration_ms"_s, 3'600'000},
                           {u"code"_s, u"failed"_s},
                           {u"reconnects"_s, 0},
                           {u"connect_ms"_s, 0},
                           {u"first_text_ms"_s, 3'600'000}}));
    SpeechUtteranceStats a;
    SpeechUtteranceStats b;
    EXPECT_EQ(a, b);
    b.connectMs = 0;
    EXPECT_NE(a, b); // absent equals only absent
}

TEST(VoiceRelayRouteTest, NeedsARelayATicketAndNoFailure) {
    const QUrl relay(u"wss://relay.velmora.app/v1/voice/x"_s);
    EXPECT_TRUE(VoiceRelayRoute::canUseRelay(relay, u"t"_s, false));
    EXPECT_FALSE(VoiceRelayRoute::canUseRelay(relay, u"t"_s, true));
    EXPECT_FALSE(VoiceRelayRoute::canUseRelay(relay, u""_s, false));
    EXPECT_FALSE(VoiceRelayRoute::canUseRelay(relay, std::nullopt, false));
    EXPECT_FALSE(VoiceRelayRoute::canUseRelay(std::nullopt, u"t"_s, false));
}

// PCM of `count` samples of `value` each.
QByteArray samples(qsizetype count, qint16 value) {
    QByteArray pcm(count * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < count; ++i) {
        qToLittleEndian<qint16>(value, pcm.data() + 2 * i);
    }
    return pcm;
}

TEST(VoicedAudioTest, MeasuresVoicedWindowsOf50Ms) {
    using namespace VoicedAudio;
    EXPECT_EQ(voicedMilliseconds({}, 0), 0);
    EXPECT_EQ(lastVoicedMillisecond({}), -1);
    EXPECT_EQ(voicedMilliseconds(QByteArray(1, '\x7f'), 0), 0);
    EXPECT_EQ(lastVoicedMillisecond(QByteArray(1, '\x7f')), -1);

    // 1,000 loud samples: a full window and a short one, both voiced.
    const QByteArray loud = samples(1'000, 8'000);
    // An offset counts from the start of the window it falls in: 49 still takes in the first
    // window, 50 only the second. The short window of 200 samples counts as a full 50 ms, and a
    // negative offset acts like 0.
    const struct {
        qint64 offset;
        qint64 voiced;
    } offsets[] = {{0, 100}, {49, 100}, {50, 50}, {99, 50}, {100, 0}, {-30, 100}, {1'000'000, 0}};
    for (const auto& c : offsets) {
        EXPECT_EQ(voicedMilliseconds(loud, c.offset), c.voiced) << c.offset;
    }
    // The end of the last voiced window, not of the audio: 1,000 samples last 62.5 ms, yet the
    // result is 100.
    EXPECT_EQ(lastVoicedMillisecond(loud), 100);

    // Only the third window is voiced; negative samples count by their square.
    const QByteArray third = samples(1'600, 0) + samples(800, -8'000) + samples(800, 0);
    // 1,600 silent samples fill 0 to 100 ms, so the voiced window ends at 150, and counting from
    // there finds only silence.
    EXPECT_EQ(lastVoicedMillisecond(third), 150);
    EXPECT_EQ(voicedMilliseconds(third, 0), 50);
    EXPECT_EQ(voicedMilliseconds(third, 150), 0);

    // The threshold: 328 / 32768 is just above 0.01, 327 / 32768 just below.
    EXPECT_EQ(voicedMilliseconds(samples(800, 328), 0), 50);
    EXPECT_EQ(voicedMilliseconds(samples(800, 327), 0), 0);
    // An odd last byte is ignored.
    EXPECT_EQ(voicedMilliseconds(samples(800, 328) + QByteArray(1, '\x7f'), 0), 50);
}

} // namespace
