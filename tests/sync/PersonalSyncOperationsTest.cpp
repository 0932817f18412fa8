/*
 * Checks how local operations are sealed for the wire, how wire operations are validated and
 * opened again, and how a state's lists are put in order before a push. The table test breaks one
 * valid operation in one place at a time. The fixture tests seal operations under the fixture's
 * key, place them in the pending, dirty and quarantine lists of a state in memory, and pass that
 * state to precheck, sealDirty or localOperations. Those functions edit the state in place, so a
 * test fills the lists first and reads the same object afterwards.
 */
#include "SyncTestSupport.h"

#include "base/Crypto.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalStorage.h"
#include "sync/PersonalSyncOperations.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// An entity must be exactly 64 characters and lower-case: validation refuses this string cut to 63
// characters, and 64 capital letters.
const QString entity = QString(64, u'a');

// Passes validation as it stands, so a test that edits one field knows which rule decided. The
// 28-byte payload is the shortest accepted, since 27 bytes are refused. It encodes to 40
// characters ending in two padding signs, which the case without padding relies on.
PersonalOperation wire(const QString& id = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s) {
    return {id,
            PersonalCategory::Words,
            entity,
            u"set"_s,
            0,
            42,
            u"device-b"_s,
            QString::fromLatin1(QByteArray(28, 'x').toBase64()),
            std::nullopt};
}

using OperationsTest = SyncFixture;

TEST(OperationContextTest, JoinsTheOperationPartsInOrder) {
    PersonalOperation operation = wire();
    // Comparing the whole string pins order and separators as well as values. Payload and seq take
    // no part in the context.
    EXPECT_EQ(PersonalSync::operationContext(u"kid"_s, operation),
              "velmora.personalization.v1|kid|0f8fad5b-d9cb-469f-a165-70867728950e|words|" + entity.toUtf8() +
                  "|set|0|42|device-b");
    // The context is built without a range check: validateRemote refuses a negative generation,
    // yet here it is written out as it is.
    operation.generation = -3;
    EXPECT_TRUE(PersonalSync::operationContext(u"kid"_s, operation).endsWith("|set|-3|42|device-b"));
}

TEST(ValidateRemoteTest, ClassifiesEachWireRule) {
    struct Case {
        const char* name;
        std::function<void(PersonalOperation&)> edit;
        bool invalid;
    };
    // Limits are tested from both sides: generation 9007199254740991 passes and 9007199254740992
    // fails. That is the range in which a double, and so a JSON number, holds integers exactly. A
    // payload is accepted up to 65536 characters of Base64 text, which decode to 49152 bytes.
    const QList<Case> cases = {
        {"valid", [](auto&) {}, false},
        {"upper-case id", [](auto& o) { o.id = o.id.toUpper(); }, true},
        {"id without dashes", [](auto& o) { o.id.remove(u'-'); }, true},
        {"short entity", [](auto& o) { o.entity.chop(1); }, true},
        {"upper-case entity", [](auto& o) { o.entity = QString(64, u'A'); }, true},
        {"unknown kind", [](auto& o) { o.kind = u"merge"_s; }, true},
        {"negative generation", [](auto& o) { o.generation = -1; }, true},
        {"generation 2^53-1", [](auto& o) { o.generation = 9007199254740991; }, false},
        {"generation 2^53", [](auto& o) { o.generation = 9007199254740992; }, true},
        {"clock 2^53", [](auto& o) { o.clock = 9007199254740992; }, true},
        {"27-byte box", [](auto& o) { o.payload = QString::fromLatin1(QByteArray(27, 'x').toBase64()); },
         true},
        {"not Base64", [](auto& o) { o.payload = u"!!!!"_s; }, true},
        {"Base64 without padding",
         [](auto& o) {
             // Without the two padding signs 38 characters remain, and 37 after the chop. No
             // Base64 text has a length of one more than a multiple of four.
             o.payload.remove(u'=');
             o.payload.chop(1);
         },
         true},
        {"65,536 bytes", [](auto& o) { o.payload = QString(65536, u'A'); }, false},
        {"65,537 bytes", [](auto& o) { o.payload = QString(65537, u'A'); }, true},
    };
    for (const Case& c : cases) {
        PersonalOperation operation = wire();
        c.edit(operation);
        const auto check = PersonalSync::validateRemote(operation, u"device-a"_s);
        EXPECT_EQ(check.invalid, c.invalid) << c.name;
        // Whether an operation comes from another device is reported apart from whether it is
        // valid, so an invalid one still says so.
        EXPECT_TRUE(check.otherDevice) << c.name;
    }
    EXPECT_FALSE(PersonalSync::validateRemote(wire(), u"device-b"_s).otherDevice);
}

TEST_F(OperationsTest, ASealedOperationOpensOnlyWithItsKeyAndContext) {
    const PersonalLocalOperation made = local(u"café"_s);
    const PersonalOperation sealed = PersonalSync::sealOperation(made, key);
    EXPECT_FALSE(PersonalSync::validateRemote(sealed, session.deviceID).invalid);
    EXPECT_FALSE(sealed.seq);
    EXPECT_EQ(PersonalSync::openOperation(sealed, key), made.fields);

    PersonalOperation tampered = sealed;
    // The payload stays untouched. Opening rebuilds the context from the operation's own fields,
    // so a change to a field outside the sealed box is enough to make it fail.
    tampered.clock += 1;
    EXPECT_ANY_THROW(PersonalSync::openOperation(tampered, key)) << "the context binds the clock";
    EXPECT_ANY_THROW(PersonalSync::openOperation(sealed, Crypto::sha256("another key")));
    tampered = sealed;
    // The line break falls between two complete groups of four, where a lenient decoder would skip
    // it and return the same bytes.
    tampered.payload.insert(4, u'\n');
    EXPECT_EQ(failureOf([&] { PersonalSync::openOperation(tampered, key); }),
              PersonalCrypto::Failure::Kind::Payload)
        << "Base64 is strict";
}

TEST_F(OperationsTest, PrecheckQuarantinesAndRebinds) {
    PersonalSyncState state;
    PersonalOperation bad = PersonalSync::sealOperation(local(u"bad"_s), key);
    bad.id = bad.id.toUpper();
    PersonalLocalOperation counter = local(u"counted"_s);
    counter.kind = u"counter"_s;
    // Set before sealing, so the context matches and this operation can be opened and issued again
    // for the present device.
    counter.deviceId = u"old-device"_s;
    counter.fields = {{u"count"_s, PersonalValue::number(3)}};
    const PersonalOperation foreign = PersonalSync::sealOperation(counter, key);
    const PersonalOperation mine = PersonalSync::sealOperation(local(u"mine"_s), key);
    // Wrong in its key and, after the next line, in its context too. It cannot be opened, so there
    // are no fields to issue again and it can only be set aside.
    PersonalOperation unopenable = PersonalSync::sealOperation(local(u"lost"_s), Crypto::sha256("other key"));
    unopenable.deviceId = u"old-device"_s;
    state.pending = {bad, foreign, mine, unopenable};
    state.quarantine = {bad}; // already set aside once: kept once

    PersonalLocalOperation dirtyCounter = counter;
    dirtyCounter.id = newId();
    PersonalLocalOperation dirtyNamed = dirtyCounter;
    dirtyNamed.id = newId();
    dirtyNamed.fields.insert(u"counterDeviceId"_s, PersonalValue::string(u"kept"_s));
    state.dirty = {dirtyCounter, dirtyNamed};

    // The second count is the rebound ones: the two dirty operations take over the session's
    // device id, and the foreign counter is opened and added to dirty as a third.
    const auto counts = PersonalSync::precheck(state, key, session.deviceID, owner);
    EXPECT_EQ(counts, (PersonalSync::IsolationCounts{2, 3}));
    EXPECT_EQ(state.pending, QList<PersonalOperation>{mine});
    // The foreign operation is in the quarantine as well as in dirty: the sealed original is set
    // aside while its content goes on under a new id.
    EXPECT_EQ(state.quarantine, (QList<PersonalOperation>{bad, foreign, unopenable}));
    ASSERT_EQ(state.dirty.size(), 3);
    // Rebinding changes the operation's device id, so the device that did the counting is written
    // into the fields. A name already there is not overwritten, as the next entry shows.
    EXPECT_EQ(state.dirty.at(0).fields.value(u"counterDeviceId"_s), PersonalValue::string(u"old-device"_s));
    EXPECT_EQ(state.dirty.at(0).id, dirtyCounter.id) << "a dirty operation keeps its id";
    EXPECT_EQ(state.dirty.at(1).fields.value(u"counterDeviceId"_s), PersonalValue::string(u"kept"_s));
    const PersonalLocalOperation& rebound = state.dirty.at(2);
    EXPECT_NE(rebound.id, foreign.id);
    EXPECT_GT(rebound.clock, foreign.clock);
    EXPECT_EQ(rebound.fields.value(u"counterDeviceId"_s), PersonalValue::string(u"old-device"_s));
    for (const auto& operation : state.dirty) {
        EXPECT_EQ(operation.deviceId, session.deviceID);
    }
}

TEST_F(OperationsTest, SealDirtySealsEnabledCategoriesInClockOrderOnce) {
    PersonalSyncState state;
    // A category has to be listed as true to be sealed; Frequency, which is not listed, is treated
    // like one that is off.
    state.policy = {{u"words"_s, true}, {u"settings"_s, false}};
    const auto late = local(u"late"_s, 300);
    const auto early = local(u"early"_s, 100);
    const auto twice = local(u"twice"_s, 200);
    const auto off = local(u"off"_s, 50, PersonalCategory::Settings);
    const auto unlisted = local(u"unlisted"_s, 60, PersonalCategory::Frequency);
    // Both pending and dirty hold this operation. It must leave dirty without gaining a second
    // pending entry.
    state.pending = {PersonalSync::sealOperation(twice, key)};
    state.dirty = {late, off, twice, early, unlisted};
    PersonalSync::sealDirty(state, key);
    QStringList pendingIds;
    for (const auto& operation : state.pending) {
        pendingIds.append(operation.id);
    }
    // New operations go behind those already pending, so 200 stays in front of 100 and 300.
    // Sorting applies to the newly sealed ones.
    EXPECT_EQ(pendingIds, (QStringList{twice.id, early.id, late.id}));
    EXPECT_EQ(state.dirty, (QList<PersonalLocalOperation>{off, unlisted}));
}

TEST_F(OperationsTest, StartingOverIssuesEveryLiveRecordAgain) {
    PersonalSyncState state;
    const auto fold = [&](PersonalLocalOperation operation) {
        PersonalProjection::fold(operation, state);
    };
    auto plain = local(u"plain"_s, 10);
    fold(plain);
    auto reset = local(u"reset"_s, 11);
    reset.kind = u"reset"_s;
    reset.generation = 3;
    fold(reset);
    // Same text as the first operation, and so the same entity: both fold into one record, which
    // later has to yield two operations.
    auto counted = local(u"plain"_s, 12);
    counted.kind = u"counter"_s;
    counted.fields = {{u"count"_s, PersonalValue::number(4)},
                      {u"counterDeviceId"_s, PersonalValue::string(u"dev-x"_s)}};
    fold(counted);
    auto gone = local(u"gone"_s, 13);
    gone.kind = u"delete"_s;
    fold(gone);
    state.cursor = u"7"_s;
    state.revision = 9;
    state.pending = {PersonalSync::sealOperation(local(u"x"_s), key)};

    PersonalSync::localOperations(state);
    EXPECT_FALSE(state.cursor);
    EXPECT_EQ(state.revision, 0);
    EXPECT_TRUE(state.pending.isEmpty());
    // The policy is rebuilt with an entry for each of seven categories, all off, so nothing is
    // sealed until a policy enables it.
    EXPECT_EQ(state.policy.size(), 7);
    EXPECT_FALSE(std::any_of(state.policy.begin(), state.policy.end(), [](bool on) { return on; }));
    QMap<QString, QStringList> kindsByEntity;
    for (const auto& operation : state.dirty) {
        kindsByEntity[operation.entity].append(operation.kind + u':' + QString::number(operation.generation));
        EXPECT_EQ(operation.deviceId, PersonalStorage::deviceID());
    }
    // A record with both fields and a count takes a set and a counter to express. The reset below
    // keeps its generation of 3.
    EXPECT_EQ(kindsByEntity.value(plain.entity), (QStringList{u"set:0"_s, u"counter:0"_s}));
    EXPECT_EQ(kindsByEntity.value(reset.entity), QStringList{u"reset:3"_s});
    EXPECT_FALSE(kindsByEntity.contains(gone.entity)) << "a deleted record issues nothing";
}

} // namespace
