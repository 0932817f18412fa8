/*
 * Runs the maintenance loop under a hand-moved clock and counts what each pass does: preparing
 * speech access, starting history sync, checking the binding and, on every twelfth pass, sending
 * usage. The fixture puts counting hooks in place of the account services and listens for the end
 * of each pass. Tests store a token, start the loop, wait for the first pass, which needs no clock
 * movement, and then advance time for the later ones.
 */
#include "AccountTestSupport.h"

#include "backend/AccountServices.h"
#include "backend/MaintenanceLoop.h"
#include "backend/Usage.h"
#include "platform/Defaults.h"
#include "support/TestClock.h"

#include <QCoroTask>
#include <QCoroTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

class MaintenanceLoopTest : public AccountTest {
protected:
    MaintenanceLoopTest() {
        using namespace Backend::AccountServices;
        setPrepareSpeechAccess([this]() -> QCoro::Task<void> {
            ++prepared;
            co_return;
        });
        setStartHistorySync([this] { ++historySyncs; });
        setVerifyBinding([this] { ++bindingChecks; });
        backend.on("POST", u"v1/usage"_s, object({}));
    }
    ~MaintenanceLoopTest() override {
        using namespace Backend::AccountServices;
        // The hooks are shared beyond this object and capture it, so they must be cleared before
        // its members are destroyed.
        setPrepareSpeechAccess({});
        setStartHistorySync({});
        setVerifyBinding({});
    }

    // Lets the loop finish the pass that falls due within `ms`.
    void pass(qint64 ms = Backend::MaintenanceLoop::periodMs) {
        // The count is taken before the clock moves, because the pass may already finish inside
        // advance(). A timeout is not reported here, so callers check the count themselves.
        const int before = finished;
        clock.advance(ms);
        waitUntil([&] { return finished > before; }, 30'000);
    }

    TestClock clock;
    Backend::MaintenanceLoop loop;
    int prepared = 0;
    int historySyncs = 0;
    int bindingChecks = 0;
    int finished = 0;
    // Must stay below loop and finished: members are initialised in order, and the connection
    // needs the loop to exist. Passes are counted whatever their result.
    QMetaObject::Connection counter =
        QObject::connect(&loop, &Backend::MaintenanceLoop::passFinished, [this](bool) { ++finished; });
};

TEST_F(MaintenanceLoopTest, FlushesUsageOnEveryTwelfthPass) {
    storeSession(u"tok"_s, u"ada@example.com"_s, u"acct"_s);
    loop.start();
    ASSERT_TRUE(waitUntil([&] { return finished == 1; }));
    QList<int> flushedOnPass;
    // The first pass ran above as number 0, so n = 11 is the twelfth pass and n = 23 the
    // twenty-fourth.
    for (int n = 1; n < 24; ++n) {
        Backend::recordDictationUsage(100, false);
        const int before = backend.requestCount();
        pass();
        ASSERT_EQ(finished, n + 1);
        if (backend.requestCount() > before) {
            flushedOnPass.append(n);
        }
    }
    EXPECT_EQ(flushedOnPass, (QList<int>{11, 23}));
    EXPECT_EQ(loop.passCount(), 24);
    EXPECT_EQ(prepared, 24);
    EXPECT_EQ(historySyncs, 24);
    // Lets binding checks that are still queued run before they are counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(bindingChecks, 24);
    // The first flush carries the eleven dictations recorded before it.
    EXPECT_EQ(backend.requests(u"v1/usage"_s).value(0).json().value(u"dictations"_s).toInteger(), 11);
}

TEST_F(MaintenanceLoopTest, APassWithoutATokenDoesNothing) {
    loop.start();
    ASSERT_TRUE(waitUntil([&] { return finished == 1; }));
    pass();
    EXPECT_EQ(finished, 2);
    // A pass that finds no token still signals its end, but passCount() leaves it out.
    EXPECT_EQ(loop.passCount(), 0);
    EXPECT_EQ(prepared, 0);
    EXPECT_EQ(historySyncs, 0);
    // An invite token is enough.
    Defaults::standard().set(u"invite"_s, u"inv"_s);
    pass();
    EXPECT_EQ(prepared, 1);
}

TEST_F(MaintenanceLoopTest, ALaterStartWakesTheLoopForAnImmediatePass) {
    storeSession(u"tok"_s);
    loop.start();
    ASSERT_TRUE(waitUntil([&] { return finished == 1; }));
    clock.advance(100'000);
    loop.start();
    ASSERT_TRUE(waitUntil([&] { return finished == 2; }));
    // The next pass is a whole period after the wake, not after the first pass.
    clock.advance(200'000);
    QCoreApplication::processEvents();
    EXPECT_EQ(finished, 2);
    pass(100'000);
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(prepared, 3);
}

TEST_F(MaintenanceLoopTest, AWakeDuringAPassRunsOneMoreAfterIt) {
    storeSession(u"tok"_s);
    bool release = false;
    Backend::AccountServices::setPrepareSpeechAccess([&]() -> QCoro::Task<void> {
        ++prepared;
        while (!release) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        }
    });
    loop.start();
    // Both of these starts come while the first pass is held open by the hook. They merge into one
    // extra pass, giving two in all and not three.
    loop.start();
    loop.start();
    release = true;
    ASSERT_TRUE(waitUntil([&] { return finished == 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(prepared, 2);
}

} // namespace
