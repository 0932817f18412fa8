/*
 * Passes one word operation in each direction between two devices of one account. The parent test
 * uploads its word first and then starts the child test, which pulls that word, appends its own
 * and uploads it. Only after the child has exited does the parent sync again to receive B's word.
 * The backend address and the sync key reach the child through environment variables, so the child
 * test has no use outside such a run.
 */
#include "SyncTestSupport.h"

#include "backend/Backend.h"
#include "base/NotificationCenter.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "support/ChildProcess.h"
#include "support/StandInBackend.h"
#include "sync/PersonalSyncRun.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// The parent registers token-b for this id and the child stores it as its device id, so the
// backend and the child agree on who B is.
const QString deviceB = u"5b3c6f52-8d0e-4b4e-9a57-3f2f0c1d2e3f"_s;

// Looks only at the text field, not at the category or the deleted flag, so a match says no more
// than that some record holds the text.
bool holdsWord(const PersonalSyncState& state, const QString& text) {
    return std::any_of(state.records.begin(), state.records.end(), [&](const PersonalRecord& record) {
        return record.values().value(u"text"_s) == PersonalValue::string(text);
    });
}

// Device A in this process, device B in a child process with a home and keychain of its own; both reach one
// stand-in backend over loopback.
class TwoDevicesTest : public SyncFixture {
public:
    TwoDevicesTest() {
        PersonalSync::setTransport(std::nullopt);
        backend.serveAsBackend();
        server.install(backend);
        server.addToken(u"token-b"_s, owner, deviceB);
    }
    StandInBackend backend;
};

TEST_F(TwoDevicesTest, AnOperationOfOneDeviceIsFoldedOnTheOther) {
    queue(local(u"from A"_s));
    PersonalSync::run(session);
    // One logged operation shows that A's upload has finished before B starts, so a word missing
    // in the child cannot be due to A.
    ASSERT_EQ(server.log(owner).size(), 1);

    const ChildRun child = runTestInChild(u"TwoDevicesChild.DeviceB"_s,
                                          {{u"VELMORA_BACKEND_URL"_s, backend.baseUrl().toString()},
                                           {u"TEST_SYNC_KEY"_s, PersonalStorage::hex(key)}});
    ASSERT_EQ(child.exitCode, 0) << child.output.toStdString();

    const PersonalSyncState state = PersonalSync::run(session);
    EXPECT_TRUE(holdsWord(state, u"from A"_s));
    EXPECT_TRUE(holdsWord(state, u"from B"_s)) << "B's operation came back to A";
    EXPECT_TRUE(state.quarantine.isEmpty());
}

TEST(TwoDevicesChild, DeviceB) {
    if (!isChildRun()) {
        GTEST_SKIP() << "run by TwoDevicesTest";
    }
    TempHome home;
    InMemoryKeychain keychain;
    const QString owner = u"acct-1"_s;
    // Has to be stored before openSession, which takes the session's device id from it; the
    // assertion below checks that.
    PersonalKeychain::set(u"device-id"_s, deviceB);
    PersonalStorage::setActiveOwner(owner);
    PersonalKeychain::set(u"sync."_s + owner, qEnvironmentVariable("TEST_SYNC_KEY"));
    const PersonalSyncSession session = PersonalSync::openSession(owner, u"token-b"_s);
    ASSERT_EQ(session.deviceID, deviceB);

    PersonalSyncState state = PersonalSync::run(session);
    EXPECT_TRUE(holdsWord(state, u"from A"_s));
    EXPECT_TRUE(state.quarantine.isEmpty());

    const PersonalLocalOperation mine{newId(),
                                      PersonalCategory::Words,
                                      PersonalStorage::entityID(PersonalCategory::Words, u"word\tfrom B"_s),
                                      u"set"_s,
                                      0,
                                      PersonalStorage::nextClock(0, owner),
                                      deviceB,
                                      {{u"text"_s, PersonalValue::string(u"from B"_s)}}};
    PersonalInbox::append(mine, owner);
    state = PersonalSync::run(session);
    EXPECT_TRUE(state.pending.isEmpty());
    EXPECT_TRUE(holdsWord(state, u"from B"_s));
}

} // namespace
