/*
 * Feeds scripted key events to an EscInterceptor and tells apart those that come back as callbacks
 * from those that reach the focused application. setActive(true) asks the key input to withhold
 * Esc, Return and keypad Enter; a withheld key raises escs or enters, while a passed one lands in
 * keys.delivered as its code with true for down and false for up. The counters move once settle()
 * has run the event loop, so it comes before a raised count is expected.
 */
#include "desktop/EscInterceptor.h"

#include "base/AtomicFile.h"
#include "base/SupportDiagnostics.h"
#include "support/ScriptedKeyInput.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr quint16 esc = 53;
constexpr quint16 returnKey = 36;
constexpr quint16 keypadEnter = 76;

using Delivered = QList<std::pair<quint16, bool>>;

class EscInterceptorTest : public ::testing::Test {
protected:
    EscInterceptorTest() {
        interceptor.onEsc = [this] {
            ++escs;
        };
        interceptor.onEnter = [this] {
            ++enters;
        };
    }
    // The callbacks are queued, never called from inside the key event.
    void settle() { QCoreApplication::processEvents(); }

    TempHome home;
    ScriptedKeyInput keys;
    // The initialiser uses keys, so keys has to stay declared above it.
    EscInterceptor interceptor{keys};
    int escs = 0;
    int enters = 0;
};

} // namespace

TEST_F(EscInterceptorTest, BusyItTakesEscAndReturnFromTheFocusedApplication) {
    interceptor.setActive(true);
    EXPECT_EQ(keys.interceptedKeys(), (QList<quint16>{esc, returnKey, keypadEnter}));
    keys.tap(esc);
    EXPECT_EQ(escs, 0);
    settle();
    EXPECT_EQ(escs, 1);

    // Return held down: one send, the auto-repeats are dropped; keypad Enter is Return.
    keys.press(returnKey);
    keys.repeat(returnKey);
    keys.repeat(returnKey);
    keys.release(returnKey);
    keys.tap(keypadEnter);
    settle();
    EXPECT_EQ(enters, 2);

    // Esc's repeats each cancel.
    keys.press(esc);
    keys.repeat(esc);
    keys.release(esc);
    settle();
    // One from the tap at the start, one from this press and one from its repeat.
    EXPECT_EQ(escs, 3);

    // Other keys pass unchanged.
    for (quint16 other : {quint16(0), quint16(49), quint16(48)}) {
        keys.tap(other);
    }
    EXPECT_EQ(keys.delivered,
              (Delivered{{0, true}, {0, false}, {49, true}, {49, false}, {48, true}, {48, false}}));
}

TEST_F(EscInterceptorTest, IdleTheKeysPass) {
    keys.tap(esc);
    interceptor.setActive(true);
    interceptor.setActive(false);
    EXPECT_FALSE(keys.intercepting());
    // The Esc above came before any activation, this Return comes after one has ended: both have
    // to pass.
    keys.tap(returnKey);
    settle();
    EXPECT_EQ(escs + enters, 0);
    EXPECT_EQ(keys.delivered, (Delivered{{esc, true}, {esc, false}, {returnKey, true}, {returnKey, false}}));

    // Setting the same state again changes nothing.
    interceptor.setActive(false);
    EXPECT_EQ(keys.interceptStarts, 1);
}

TEST_F(EscInterceptorTest, UnsetCallbacksStillTakeTheKey) {
    interceptor.onEsc = nullptr;
    interceptor.setActive(true);
    // Being active decides that the key is withheld, not having a callback to run.
    keys.tap(esc);
    settle();
    EXPECT_TRUE(keys.delivered.isEmpty());
}

TEST_F(EscInterceptorTest, ARefusedGrabIsLoggedAndRetriedAtTheNextRound) {
    keys.interceptFailure = u"another application holds the keys"_s;
    interceptor.setActive(true);
    EXPECT_EQ(interceptor.failureReason(), u"another application holds the keys"_s);
    keys.tap(esc);
    settle();
    EXPECT_EQ(escs, 0);
    EXPECT_EQ(keys.delivered, (Delivered{{esc, true}, {esc, false}}));
    // Flushed before the read, so that the entry is in the file when it is counted.
    SupportDiagnostics::flush();
    const QByteArray log = AtomicFile::read(SupportDiagnostics::logFileURL()).value_or(QByteArray());
    EXPECT_EQ(log.count(R"("event":"diagnostic","message":"esc tap create failed")"), 1) << log.constData();

    // Going off and on is the next round. With the refusal cleared in between, the grab succeeds
    // and the old reason is gone.
    interceptor.setActive(false);
    keys.interceptFailure.reset();
    interceptor.setActive(true);
    EXPECT_EQ(interceptor.failureReason(), std::nullopt);
    keys.tap(esc);
    settle();
    EXPECT_EQ(escs, 1);
}
