/*
 * Checks the time budget of a cleanup, the race between the work and that budget, the text a round
 * composes, the rounding of elapsed times and the flags taken from health answers. The race tests
 * run on a TestClock: time moves only through advance(), and processEvents() then lets the woken
 * coroutines continue, so each advance is followed by event processing. Tasks start running when
 * they are called, which means a race is already waiting on the clock before the first advance.
 * The health test works on a process-wide state object, so it sets the flags before each case and
 * puts them back at the end.
 */
#include "cleanup/CleanupBudget.h"
#include "base/Cancellation.h"
#include "cleanup/CleanupRecoveryProtocolState.h"
#include "cleanup/CleanupRound.h"
#include "cleanup/CleanupSpeculation.h"
#include "net/HttpSession.h"
#include "support/TestClock.h"
#include "support/WaitForTask.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>

using namespace Qt::Literals::StringLiterals;

namespace {

// Each 'a' is one UTF-16 unit, so the count is exactly the length the budget is worked out from.
QString units(int count) {
    return QString(count, u'a');
}

// Gives 0 for a task that ends with a text. Exceptions of other types pass through and fail the
// calling test.
qint64 transferCodeOf(QCoro::Task<QString>&& task) {
    try {
        waitForTask(std::move(task));
    } catch (const HttpTransferError& error) {
        return error.code();
    }
    return 0;
}

// Runs until `stop` is cancelled, then ends with "late".
QCoro::Task<QString> untilCancelled(std::stop_token stop, bool* sawCancel) {
    QObject context;
    // The stop is polled, not awaited: after a cancellation the clock must move another 10 ms
    // before this loop ends and the flag is set.
    while (!stop.stop_requested()) {
        co_await Clock::current().sleep(10, &context);
    }
    *sawCancel = true;
    co_return u"late"_s;
}

} // namespace

TEST(CleanupBudget, TheBudgetGrowsWithTheTextsUtf16Length) {
    // The cases sit on both sides of each step: up to 30 units give 3 s, 31 to 100 give 4 s, and
    // 101 gives 5 s.
    const struct {
        QString text;
        qint64 budget;
    } cases[] = {
        {u""_s, 3000},
        {units(30), 3000},
        {units(31), 4000},
        {units(100), 4000},
        {units(101), 5000},
        {QString(u"👍"_s).repeated(15), 3000}, // two units each
        {QString(u"👍"_s).repeated(16), 4000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CleanupBudget::milliseconds(c.text), c.budget) << c.text.size();
    }
}

TEST(CleanupBudget, EventFieldsCountWholeMillisecondsSinceTheStop) {
    const struct {
        double seconds;
        // Fractions are cut off, not rounded (2.9999 s gives 2999), and a negative time counts as
        // 0.
        qint64 ms;
    } cases[] = {{0.0004, 0}, {2.9999, 2999}, {-1.5, 0}, {1.0, 1000}};
    for (const auto& c : cases) {
        EXPECT_EQ(CleanupBudget::eventFields(units(31), c.seconds),
                  (QVariantMap{{u"input_chars"_s, qint64(31)},
                               {u"budget_ms"_s, qint64(4000)},
                               {u"stop_to_request_ms"_s, c.ms}}))
            << c.seconds;
        EXPECT_EQ(CleanupBudget::fallbackEventFields(units(31), c.seconds).value(u"stop_to_fallback_ms"_s),
                  c.ms);
    }
}

TEST(CleanupBudget, AGateOpensOnce) {
    CleanupBudget::Gate gate;
    EXPECT_TRUE(gate.take());
    EXPECT_FALSE(gate.take());
    EXPECT_FALSE(gate.take());
}

TEST(CleanupBudget, TheOperationGetsWhatIsLeftAndItsOutcomeWins) {
    // No remaining time can be negative here, so -1 would show that the operation was never
    // called.
    double given = -1;
    const auto operation = [&given](double remaining, std::stop_token) -> QCoro::Task<QString> {
        given = remaining;
        co_return u"cleaned"_s;
    };
    // Five units have a budget of 3 s; 1.25 s are spent, so 1.75 s are left.
    EXPECT_EQ(waitForTask(CleanupBudget::run(u"short"_s, 1.25, operation)), u"cleaned"_s);
    EXPECT_DOUBLE_EQ(given, 1.75);
    // The negative elapsed time counts as none: the work gets the full 5 s, not 9.
    EXPECT_EQ(waitForTask(CleanupBudget::run(units(101), -4.0, operation)), u"cleaned"_s); // clock went back
    EXPECT_DOUBLE_EQ(given, 5.0);

    const auto failing = [](double, std::stop_token) -> QCoro::Task<QString> {
        throw HttpTransferError(HttpTransferError::NetworkConnectionLost);
        // Never reached, but it makes the lambda a coroutine, so the throw ends the task instead
        // of escaping from the call.
        co_return QString();
    };
    EXPECT_EQ(transferCodeOf(CleanupBudget::run(u"short"_s, 0, failing)),
              HttpTransferError::NetworkConnectionLost);
}

TEST(CleanupBudget, ABudgetUsedUpFailsAtOnceWithoutStartingTheWork) {
    bool started = false;
    const auto operation = [&started](double, std::stop_token) -> QCoro::Task<QString> {
        started = true;
        co_return u"x"_s;
    };
    // Exactly 3 s of 3 s spent already counts as used up; the next case is past its 4 s.
    EXPECT_EQ(transferCodeOf(CleanupBudget::run(units(30), 3.0, operation)), HttpTransferError::TimedOut);
    EXPECT_EQ(transferCodeOf(CleanupBudget::run(units(31), 4.5, operation)), HttpTransferError::TimedOut);
    EXPECT_FALSE(started);
}

TEST(CleanupBudget, WhenTheBudgetRunsOutTheWorkIsCancelledAndItsLateTextDropped) {
    TestClock clock;
    bool sawCancel = false;
    const auto operation = [&sawCancel](double, std::stop_token stop) {
        return untilCancelled(std::move(stop), &sawCancel);
    };
    // Empty while the race runs, 0 if it ended with a text, otherwise the error's code.
    std::optional<qint64> code;
    // The lambda object is gone after this statement while its coroutine is still suspended, so
    // everything it needs comes in as parameters, not captures.
    QCoro::Task<void> racing = [](QCoro::Task<QString> task,
                                  std::optional<qint64>& code) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
            code = 0;
        } catch (const HttpTransferError& error) {
            code = error.code();
        }
    }(CleanupBudget::run(u"short"_s, 1.0, operation), code);
    // 1 s of the 3 s is spent, so 2000 ms are left; this stops 10 ms short.
    clock.advance(1990);
    QCoreApplication::processEvents();
    EXPECT_FALSE(code.has_value());
    clock.advance(10);
    // The end may take several turns of the event loop to arrive; the limit turns a hang into a
    // failed check.
    for (int i = 0; i < 100 && !code; ++i) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(code, HttpTransferError::TimedOut);
    clock.advance(10); // the work sees its cancellation and ends with a text nobody takes
    QCoreApplication::processEvents();
    EXPECT_TRUE(sawCancel);
}

TEST(CleanupBudget, CancellingEndsTheRaceAtOnceAndCancelsTheWork) {
    TestClock clock;
    bool sawCancel = false;
    const auto operation = [&sawCancel](double, std::stop_token stop) {
        return untilCancelled(std::move(stop), &sawCancel);
    };
    // Covers a token stopped before the race starts and one stopped while it runs. The work is
    // started, and sees its cancellation, in both.
    for (const bool before : {false, true}) {
        sawCancel = false;
        std::stop_source cancel;
        if (before) {
            cancel.request_stop();
        }
        // Empty while running, true for a CancellationError, false for a text or another error.
        std::optional<bool> cancelled;
        QCoro::Task<void> racing = [](QCoro::Task<QString> task,
                                      std::optional<bool>& cancelled) -> QCoro::Task<void> {
            try {
                co_await std::move(task);
                cancelled = false;
            } catch (const CancellationError&) {
                cancelled = true;
            } catch (...) {
                cancelled = false;
            }
        }(CleanupBudget::run(u"short"_s, 1.0, operation, cancel.get_token()), cancelled);
        clock.advance(100);
        QCoreApplication::processEvents();
        EXPECT_EQ(cancelled.has_value(), before) << before;
        cancel.request_stop(); // long before the budget's 2 s left
        for (int i = 0; i < 100 && !cancelled; ++i) {
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(cancelled, true) << before;
        clock.advance(10);
        QCoreApplication::processEvents();
        EXPECT_TRUE(sawCancel) << before;
        clock.advance(5000); // the budget's timer finds the race over
        QCoreApplication::processEvents();
        EXPECT_EQ(cancelled, true) << before;
    }
}

TEST(CleanupRound, AFreshRoundGivesTheTranscriptBack) {
    const CleanupRound round;
    for (const QString& transcript : {u""_s, u"hello"_s, u"你好，世界 👍🏽"_s}) {
        EXPECT_EQ(round.composeText(transcript), transcript);
        EXPECT_EQ(round.strippingInstructions(transcript), transcript);
    }
    EXPECT_EQ(round, CleanupRound());
    EXPECT_EQ(round.nextID, 1);
}

TEST(CleanupRound, InstructionsEndTheComposedTextAndLeaveTheRawText) {
    CleanupRound round;
    round.prefix = u">"_s;
    round.instructionFrom = 2;
    // The text is cut at position 2, leaving "ab", and the prefix goes in front; stripping makes
    // the same cut without the prefix.
    EXPECT_EQ(round.composeText(u"abcd"_s), u">ab"_s);
    EXPECT_EQ(round.strippingInstructions(u"abcd"_s), u"ab"_s);
    round.consumed = 3; // past the instruction: only the prefix
    EXPECT_EQ(round.composeText(u"abcd"_s), u">"_s);

    CleanupRound ranges;
    // The end of a range is exclusive: {1, 2} removes only "b" and {3, 4} only "d".
    ranges.instructionRanges = {{1, 2}, {3, 4}};
    EXPECT_EQ(ranges.strippingInstructions(u"abcde"_s), u"ace"_s);
    // {3, 9} ends past the five characters, {-1, 1} starts before the text and {3, 2} is reversed,
    // so only "b" goes.
    ranges.instructionRanges = {{1, 2}, {3, 9}, {-1, 1}, {3, 2}}; // the misfits are skipped
    EXPECT_EQ(ranges.strippingInstructions(u"abcde"_s), u"acde"_s);
    ranges.instructionRanges = {{0, 1}};
    EXPECT_EQ(ranges.strippingInstructions(u"👍🏽ab"_s), u"ab"_s); // positions count characters
    // Overlapping ranges go highest start first, each on what the one before left.
    ranges.instructionRanges = {{2, 6}, {4, 8}};
    // {4, 8} leaves "abcdij"; {2, 6} then removes "cdij" from that, not from the original text.
    EXPECT_EQ(ranges.strippingInstructions(u"abcdefghij"_s), u"ab"_s);
}

TEST(CleanupSpeculation, ElapsedMillisecondsRoundHalfAwayFromZero) {
    EXPECT_EQ(CleanupSpeculation::elapsedMilliseconds(10.0, 10.0004), 0);
    // 0.0625 is exact in binary, so this is a true half: 62.5 ms becomes 63, where rounding to
    // even would give 62.
    EXPECT_EQ(CleanupSpeculation::elapsedMilliseconds(10.0, 10.0625), 63);
    // A clock that went back gives 0, while a missing start gives no value at all.
    EXPECT_EQ(CleanupSpeculation::elapsedMilliseconds(10.0, 9.0), 0);
    EXPECT_EQ(CleanupSpeculation::elapsedMilliseconds(std::nullopt, 9.0), std::nullopt);

    CleanupSpeculation::Outcome outcome;
    EXPECT_FALSE(outcome.value());
    outcome.setValue(true);
    EXPECT_TRUE(outcome.value());
}

TEST(CleanupRecoveryProtocolState, HealthAnswersSetTheServerFlags) {
    struct Flags {
        QString selected;
        bool speculative;
        bool shortLocal;
        bool operator==(const Flags&) const = default;
    };
    // A JSON object with status 200 sets all three flags, and a field that is missing or not a
    // boolean counts as off. Any other answer, a 204 included, leaves the local switch as it was.
    const struct {
        std::optional<QByteArray> body;
        int status;
        Flags after; // starting from "1", off, on
    } cases[] = {
        {R"({"cleanup_recovery_v2": true, "cleanup_speculative": true, "cleanup_short_local": true})",
         200,
         {u"2"_s, true, true}},
        {R"({"cleanup_recovery_v2": 1, "cleanup_speculative": "true"})", 200, {u"1"_s, false, false}},
        {R"({})", 200, {u"1"_s, false, false}},
        {R"([true])", 200, {u"1"_s, false, true}},
        {"not json", 200, {u"1"_s, false, true}},
        {R"({"cleanup_recovery_v2": true, "cleanup_speculative": true, "cleanup_short_local": false})",
         503,
         {u"1"_s, false, true}},
        {R"({"cleanup_speculative": true})", 204, {u"1"_s, false, true}},
        {std::nullopt, 0, {u"1"_s, false, true}}, // transport failure
    };
    CleanupRecoveryProtocolState& state = CleanupRecoveryProtocolState::shared();
    for (const auto& c : cases) {
        // The fields left out here switch protocol 2 and speculation off, which clears what the
        // case before has set.
        state.update(QByteArray(R"({"cleanup_short_local": true})"), 200); // the initial flags
        ASSERT_EQ((Flags{state.selected(), state.speculativeOn(), state.shortLocalOn()}),
                  (Flags{u"1"_s, false, true}));
        state.update(c.body, c.status);
        EXPECT_EQ((Flags{state.selected(), state.speculativeOn(), state.shortLocalOn()}), c.after)
            << c.body.value_or("(none)").toStdString() << " " << c.status;
    }
    // A failed check after a good one switches speculation and protocol 2 off and keeps the local switch.
    state.update(QByteArray(R"({"cleanup_recovery_v2": true, "cleanup_speculative": true})"), 200);
    // The good answer had no local field, so that switch was already off and must stay off.
    state.update(std::nullopt, 0);
    EXPECT_EQ((Flags{state.selected(), state.speculativeOn(), state.shortLocalOn()}),
              (Flags{u"1"_s, false, false}));
    // The state outlives this test, so later tests in the process get the initial flags again.
    state.update(QByteArray(R"({"cleanup_short_local": true})"), 200);
}
