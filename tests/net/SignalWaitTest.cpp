#include "net/SignalWait.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QCoreApplication>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace {

class Emitter : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void changed();
};

// The waiting coroutine records its outcome and how often it resumed.
struct Outcome {
    std::optional<bool> cameIn;
    int resumptions = 0;
};

QCoro::Task<void> waitOnce(Emitter* emitter, std::chrono::milliseconds timeout, Outcome& outcome) {
    auto changed = signalWithin(emitter, &Emitter::changed, timeout);
    const bool cameIn = co_await changed;
    outcome.cameIn = cameIn;
    ++outcome.resumptions;
}

// A wait inside a loop, as its users write it: each round makes a fresh wait on the same sender.
QCoro::Task<void> waitTwice(Emitter* emitter, Outcome& outcome) {
    for (int i = 0; i < 2; ++i) {
        auto changed = signalWithin(emitter, &Emitter::changed, 30'000ms);
        outcome.cameIn = co_await changed;
        ++outcome.resumptions;
    }
}

bool settles(const Outcome& outcome) {
    return QTest::qWaitFor([&] { return outcome.cameIn.has_value(); }, 30'000);
}

} // namespace

TEST(SignalWait, ResolvesOnceForEmissionsQueuedTogether) {
    // Several emissions before the waiter runs again: the first resumes it, the rest must reach nothing of the
    // finished wait (the sanitizers see any call into its freed frame).
    Emitter emitter;
    Outcome outcome;
    QCoro::Task<void> task = waitOnce(&emitter, 30'000ms, outcome);
    Q_EMIT emitter.changed();
    Q_EMIT emitter.changed();
    Q_EMIT emitter.changed();
    ASSERT_TRUE(settles(outcome));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(outcome.cameIn, true);
    EXPECT_EQ(outcome.resumptions, 1);

    // The next wait on the same sender is not woken by what was queued for the last one.
    Outcome second;
    QCoro::Task<void> loop = waitTwice(&emitter, second);
    Q_EMIT emitter.changed();
    Q_EMIT emitter.changed();
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.resumptions >= 1; }, 30'000));
    QCoreApplication::processEvents();
    EXPECT_EQ(second.resumptions, 1) << "the second emission was queued for the first wait only";
    Q_EMIT emitter.changed();
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.resumptions == 2; }, 30'000));
    EXPECT_EQ(second.cameIn, true);
}

TEST(SignalWait, EndsFalseWhenTheTimeRunsOutOrTheSenderGoes) {
    Emitter emitter;
    Outcome timedOut;
    QCoro::Task<void> first = waitOnce(&emitter, 1ms, timedOut);
    ASSERT_TRUE(settles(timedOut));
    EXPECT_EQ(timedOut.cameIn, false);

    auto going = std::make_unique<Emitter>();
    Outcome senderGone;
    QCoro::Task<void> second = waitOnce(going.get(), 30'000ms, senderGone);
    going.reset();
    ASSERT_TRUE(settles(senderGone));
    EXPECT_EQ(senderGone.cameIn, false);

    // A sender already gone resolves at once.
    Outcome never;
    QCoro::Task<void> third = waitOnce(nullptr, 30'000ms, never);
    EXPECT_EQ(never.cameIn, false);
}

#include "SignalWaitTest.moc"
