// The settings profile's model without the account: value texts, keys, catalogs, operations and writing.
#include "PersonalizationFixture.h"
#include "SyncTestSupport.h"

#include "core/AppState.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSyncState.h"
#include "platform/Defaults.h"
#include "sync/AccountDataSync.h"
#include "sync/AccountDataSyncValues.h"

#include <QSignalSpy>

using namespace Qt::Literals::StringLiterals;
using Texts = AccountDataSync::Texts;

namespace {

// The parse result is unwrapped without a check, so the text must be valid JSON.
Json::Value json(const char* text) {
    return Json::parse(QByteArray(text)).value();
}

// The marker is not valid JSON, so a value that has no text cannot be mistaken for one that does.
QString textOf(const Json::Value& value) {
    return AccountDataSync::valueText(value).value_or(u"<none>"_s);
}

// Pins the whole table of defaults: a key added, dropped or given another default fails here until
// the golden table is changed with it.
TEST(SettingsProfileValues, TheDefaultsTableHasItsGoldenTexts) {
    const Texts& defaults = AccountDataSync::defaultProfile();
    EXPECT_EQ(defaults.size(), 35);
    // Each value is JSON text, not the bare setting: a string keeps its quotes, so the empty
    // microphone id is two quote characters, and an empty list is "[]".
    const Texts golden{
        {u"language"_s, uR"("system")"_s},
        {u"speakLanguages"_s, u"[]"_s},
        {u"translateTargets"_s, uR"(["English"])"_s},
        {u"sounds"_s, u"true"_s},
        {u"traditionalChinese"_s, u"false"_s},
        {u"britishEnglish"_s, u"false"_s},
        {u"strength"_s, uR"("standard")"_s},
        {u"learnFromEdits"_s, u"true"_s},
        {u"haptics"_s, u"true"_s},
        {u"translate"_s, u"false"_s},
        {u"keyboardHeight"_s, u"290"_s},
        {u"candidateSize"_s, u"18"_s},
        {u"keyBubbles"_s, u"true"_s},
        {u"hapticStrength"_s, u"1"_s},
        {u"autoCorrect"_s, u"true"_s},
        {u"autoCapitalize"_s, u"true"_s},
        {u"spaceChineseEnglish"_s, u"false"_s},
        {u"spaceChineseNumbers"_s, u"false"_s},
        {u"typingKeyboards"_s, uR"(["en"])"_s},
        {u"recentSymbols"_s, u"[]"_s},
        {u"appearance"_s, uR"("system")"_s},
        {u"saveHistory"_s, u"true"_s},
        {u"syncHistory"_s, u"false"_s},
        {u"aiHistory"_s, u"false"_s},
        {u"historyDays"_s, u"0"_s},
        {u"shareFlagged"_s, u"false"_s},
        {u"mac.commands"_s, u"false"_s},
        {u"mac.keepRecordings"_s, u"false"_s},
        {u"mac.showInDock"_s, u"false"_s},
        {u"mac.micUID"_s, uR"("")"_s},
        {u"mac.categoryStyles"_s, u"{}"_s},
        {u"mac.customApps"_s, u"[]"_s},
        {u"mac.voiceCommands"_s, u"[]"_s},
        {u"mac.translateShortcuts"_s, u"[]"_s},
        {u"mac.dictateShortcuts"_s, u"[]"_s},
    };
    EXPECT_EQ(defaults, golden);
}

// The same value must give the same bytes however it was written. Object keys are sorted at each
// level, whole numbers lose their fraction (30.0 becomes 30, -0.0 becomes 0), slashes are escaped,
// and é stays as it is while a newline becomes \n.
TEST(SettingsProfileValues, ValueTextsAreByteExact) {
    const struct {
        const char* json;
        QString text;
    } cases[] = {
        {R"("a/b")", uR"("a\/b")"_s},
        {R"({"b": 1, "a": [1.0, 2.5, -0.0]})", uR"({"a":[1,2.5,0],"b":1})"_s},
        {"30.0", u"30"_s},
        {"1e300", u"1e+300"_s},
        {"-7", u"-7"_s},
        {"0.1", u"0.1"_s},
        {"true", u"true"_s},
        {"null", u"null"_s},
        {R"({"url": "https://x/y", "z": {"b": "é", "a": "\n"}})",
         uR"({"url":"https:\/\/x\/y","z":{"a":"\n","b":"é"}})"_s},
        {R"([{"keys": [56.0, 63]}])", uR"([{"keys":[56,63]}])"_s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textOf(json(c.json)), c.text) << c.json;
    }
    // What the writer cannot write is left out.
    EXPECT_FALSE(AccountDataSync::valueText(Json::Value(std::numeric_limits<double>::infinity())));
    // The bytes 0xff and 0xfe never occur in UTF-8, so this string has no JSON text. The binary
    // value below has none either, as JSON has no such type.
    EXPECT_FALSE(AccountDataSync::valueText(Json::Value(std::string("\xff\xfe"))));
    EXPECT_FALSE(AccountDataSync::valueText(Json::Value::binary({1, 2})));
}

// A fragment is a bare value outside any object or array. The text "null" decodes to a real null
// value, which differs from the empty result for text that cannot be read.
TEST(SettingsProfileValues, ValueTextsDecodeAsFragments) {
    EXPECT_EQ(AccountDataSync::decodeValue(u"30"_s), Json::Value(30));
    EXPECT_EQ(AccountDataSync::decodeValue(uR"("a\/b")"_s), Json::Value("a/b"));
    EXPECT_EQ(AccountDataSync::decodeValue(u"null"_s), Json::Value(nullptr));
    // Covers empty text, a bare word, a list cut short, two values in one text and 600 unclosed
    // brackets. The failure message shows at most 20 characters, which keeps the last one
    // readable.
    for (const QString& bad : {u""_s, u"nope"_s, u"[1,"_s, u"1 2"_s, QString(600, u'[')}) {
        EXPECT_FALSE(AccountDataSync::decodeValue(bad)) << bad.left(20).toStdString();
    }
}

// A profile survives encoding and decoding, and two empty maps are a valid empty profile. A
// missing map is not read as an empty one.
TEST(SettingsProfileValues, AStoredProfileNeedsBothMaps) {
    const AccountDataSync::Profile profile{{{u"language"_s, uR"("ja")"_s}}, {{u"saveHistory"_s, u"false"_s}}};
    EXPECT_EQ(AccountDataSync::Profile::decode(profile.encoded()), profile);
    EXPECT_EQ(AccountDataSync::Profile::decode(R"({"values":{},"confirmed":{}})"),
              AccountDataSync::Profile());
    // Beyond a missing map, this tries a list in place of a map, a number in place of a value's
    // text, a list at the top and text that is no JSON. Each must throw, so that no half-read
    // profile comes back.
    for (const char* bad : {R"({"values":{}})", R"({"confirmed":{}})", R"({"values":[],"confirmed":{}})",
                            R"({"values":{"a":1},"confirmed":{}})", "[]", "not json"}) {
        EXPECT_THROW(AccountDataSync::Profile::decode(bad), Json::DecodeError) << bad;
    }
}

// Keys are judged for the platform "mac", so the "ios." ones are refused, and case counts. The
// group copy of the shortcuts catalog travels only with its ".v2" ending, while the catalog's own
// key travels only without it.
TEST(SettingsProfileValues, OnlyTheTableTheSharedCatalogsAndThisPlatformsCopiesTravel) {
    const struct {
        const char* key;
        bool synced;
    } cases[] = {
        {"language", true},
        {"keyboardHeight", true},
        {"mac.dictateShortcuts", true},
        {"terminal.toolbar", true},
        {"shortcuts.catalog", true},
        {"mac.group.terminal.toolbar", true},
        {"mac.group.shortcuts.catalog.v2", true},
        {"mac.group.shortcuts.catalog", false},
        {"mac.group.other", false},
        {"ios.group.terminal.toolbar", false},
        {"ios.dictateShortcuts", false},
        {"Language", false},
        {"personalization.profile", false},
        {"shortcuts.catalog.v2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AccountDataSync::isSyncedKey(QString::fromUtf8(c.key), u"mac"_s), c.synced) << c.key;
    }
}

// The toolbar says "side" in the suite and "sideKey" in the profile. The catalog's hidden entries
// are named by detail in the suite and by id in the profile, so converting them needs the
// shortcuts list of the same object.
TEST(SettingsProfileValues, CatalogsConvertBetweenTheSuiteAndTheProfile) {
    const QString toolbar = AccountDataSync::toolbarKey;
    const QString catalog = AccountDataSync::catalogKey;
    const char* shortcuts = R"("shortcuts":[
        {"group":"git","id":"g1","detail":"git status"},
        {"group":"git","id":"g2","detail":"git status"},
        {"group":"git","id":"g3","detail":7},
        {"group":"npm","id":"n1","detail":"npm test"}])";
    // Builds a catalog around the fixed shortcuts, so that a case varies only in its hidden
    // entries.
    const auto withHidden = [&](const char* hidden) {
        return json((std::string("{") + shortcuts + R"(,"legacyGroupHidden":)" + hidden + "}").c_str());
    };
    // The flag gives the direction, true being towards the profile. "git status" belongs to g1 and
    // g2 and becomes g1; on the way back g3 stays, because its detail is the number 7. Lookups
    // stay within a group, so g1 under "other" finds nothing. A renamed key replaces one already
    // there: "sideKey" right wins over "side" old.
    const struct {
        Json::Value value;
        QString key;
        bool toProfile;
        Json::Value expected;
    } cases[] = {
        {json(R"({"side":"left","x":1})"), toolbar, true, json(R"({"sideKey":"left","x":1})")},
        {json(R"({"x":1})"), toolbar, true, json(R"({"x":1})")},
        {json(R"({"sideKey":"right","side":"old"})"), toolbar, false, json(R"({"side":"right"})")},
        {json(R"("side")"), toolbar, true, json(R"("side")")},
        // detail -> id; the first match wins; no match and a match whose id is no text stay.
        {withHidden(R"({"git":["git status","none"],"npm":["npm test"]})"), catalog, true,
         withHidden(R"({"git":["g1","none"],"npm":["n1"]})")},
        {withHidden(R"({"git":["g3"]})"), catalog, false, withHidden(R"({"git":["g3"]})")},
        {withHidden(R"({"git":["g1"],"other":["g1"]})"), catalog, false,
         withHidden(R"({"git":["git status"],"other":["g1"]})")},
        // Not an object of text lists: unchanged.
        {withHidden(R"({"git":[1]})"), catalog, true, withHidden(R"({"git":[1]})")},
        {json(R"({"legacyGroupHidden":{"git":["x"]},"shortcuts":{}})"), catalog, true,
         json(R"({"legacyGroupHidden":{"git":["x"]},"shortcuts":{}})")},
        {json(R"({"side":"left"})"), u"other"_s, true, json(R"({"side":"left"})")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AccountDataSync::convertCatalog(c.value, c.key, c.toProfile), c.expected) << c.value.dump();
    }
}

// The group copy comes first although "appearance" sorts before it; the rest follow in key order.
// That places the plain toolbar after its group copy. The language entry is dropped because its
// text is not JSON.
TEST(SettingsProfileValues, PreparedValuesPutTheSuiteCopiesFirst) {
    const Texts texts{{u"terminal.toolbar"_s, uR"({"sideKey":"left"})"_s},
                      {u"mac.group.terminal.toolbar"_s, uR"({"side":"right"})"_s},
                      {u"appearance"_s, uR"("dark")"_s},
                      {u"language"_s, u"not json"_s},
                      {u"mac.voiceCommands"_s, u"[]"_s},
                      {u"mac.dictateShortcuts"_s, uR"([{"keys":[999,63]}])"_s},
                      {u"mac.translateShortcuts"_s, uR"("no list")"_s}};
    const QList<AccountDataSync::PreparedValue> prepared = AccountDataSync::prepareValues(texts);
    QStringList keys;
    for (const auto& value : prepared) {
        keys << value.key;
    }
    EXPECT_EQ(keys,
              (QStringList{u"mac.group.terminal.toolbar"_s, u"appearance"_s, u"mac.dictateShortcuts"_s,
                           u"mac.translateShortcuts"_s, u"mac.voiceCommands"_s, u"terminal.toolbar"_s}));
    // The group copy is in the suite's form already and keeps its "side". The plain toolbar, at
    // index 5, is converted from "sideKey", so both end up as data of the same form.
    EXPECT_EQ(prepared[0].groupData, QByteArray(R"({"side":"right"})"));
    EXPECT_EQ(prepared[5].groupData, QByteArray(R"({"side":"left"})"));
    ASSERT_TRUE(prepared[2].shortcuts);
    // Key numbers are not limited at this step: 999 is kept as given. They are compared as a set,
    // so their order does not matter.
    EXPECT_EQ(prepared[2].shortcuts->value(0).keys, (QSet<quint16>{999, 63}));
    EXPECT_FALSE(prepared[3].shortcuts); // stays a plain value, skipped when written
    // An empty list still counts as command rules. It is a value of its own, different from having
    // no rules parsed at all.
    ASSERT_TRUE(prepared[4].commandRules);
    EXPECT_TRUE(prepared[4].commandRules->isEmpty());
}

// ---- Operations

class SettingsOperations : public PersonalizationTest {
protected:
    // Makes this owner the active one before a test records anything. The base fixture is complete
    // by now, so the temporary home is already in place.
    SettingsOperations() { PersonalStorage::setActiveOwner(owner); }

    // kind, generation, key and value of the operations queued from `from` on.
    static QStringList sent(const PersonalSyncState& state, qsizetype from = 0) {
        // Writes each operation as one line that can be compared, with "-" for a field it lacks. A
        // delete has no fields and reads "delete 0 -=- -".
        QStringList out;
        for (qsizetype i = from; i < state.dirty.size(); ++i) {
            const PersonalLocalOperation& operation = state.dirty[i];
            const auto field = [&](const QString& name) {
                // A field that is present must hold text, because the result is dereferenced
                // without a check.
                return operation.fields.contains(name) ? *operation.fields.value(name).stringValue() : u"-"_s;
            };
            out << u"%1 %2 %3=%4 %5"_s.arg(operation.kind)
                       .arg(operation.generation)
                       .arg(field(u"key"_s), field(u"value"_s), field(u"platform"_s));
        }
        return out;
    }

    // Hides the global constant of the same name within this fixture. As a member it is set before
    // the constructor body uses it.
    const QString owner = u"acct-1"_s;
};

// The generation tells a revived setting from its deleted past: a change to a deleted record
// becomes a "reset" one generation higher, while a change to a live or new one is a "set" at the
// current generation.
TEST_F(SettingsOperations, KindsGenerationsAndPlatforms) {
    PersonalSyncState state;
    // A record deleted on another device at generation 2.
    PersonalLocalOperation deleted;
    // The same object serves for two remote operations: a reset that creates the record at
    // generation 2, then, under a new id, a delete at that generation. Folding changes the record
    // but queues nothing, so the queue read below starts with the local changes.
    deleted.id = u"remote-1"_s;
    deleted.category = PersonalCategory::Settings;
    deleted.entity = PersonalStorage::entityID(PersonalCategory::Settings, u"appearance"_s);
    deleted.kind = u"reset"_s;
    deleted.generation = 2;
    deleted.clock = 1;
    deleted.deviceId = u"other"_s;
    PersonalProjection::fold(deleted, state);
    deleted.id = u"remote-2"_s;
    deleted.kind = u"delete"_s;
    PersonalProjection::fold(deleted, state);

    // Each entry tries one rule: "appearance" revives the deleted record, "mac.dictateShortcuts"
    // belongs to the platform, "macintosh" lacks the dot after "mac" and so goes to all, and the
    // text "null" is a value to set, not a removal. The last argument lists the keys to remove.
    AccountDataSync::recordSettingsChanges(state, owner,
                                           {{u"appearance"_s, uR"("dark")"_s},
                                            {u"mac.dictateShortcuts"_s, u"[]"_s},
                                            {u"macintosh"_s, u"1"_s},
                                            {u"speakLanguages"_s, u"null"_s}},
                                           u"mac"_s, {u"terminal.toolbar"_s});
    // The changes come in key order and the removals after them. The deleted generation 2 gives
    // reset 3, and keys without a record start at 0.
    EXPECT_EQ(sent(state), (QStringList{u"reset 3 appearance=\"dark\" all"_s,
                                        u"set 0 mac.dictateShortcuts=[] mac"_s, u"set 0 macintosh=1 all"_s,
                                        u"set 0 speakLanguages=null all"_s, u"delete 0 -=- -"_s}));
    // The entity alone tells which setting is deleted.
    EXPECT_TRUE(state.dirty.last().fields.isEmpty());
    // Recording also updates the local record at once: it is live again at generation 3 before
    // anything is sent.
    const PersonalRecord* record = state.findRecord(PersonalRecord::key(
        PersonalCategory::Settings, PersonalStorage::entityID(PersonalCategory::Settings, u"appearance"_s)));
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->deleted);
    EXPECT_EQ(record->generation, 3);

    // Ids are distinct, clocks grow, and the deleted record now takes a set at its generation.
    QSet<QString> ids;
    // Comparing neighbours is enough to show that the clocks rise strictly through the whole
    // queue.
    for (qsizetype i = 0; i < state.dirty.size(); ++i) {
        ids.insert(state.dirty[i].id);
        if (i > 0) {
            EXPECT_GT(state.dirty[i].clock, state.dirty[i - 1].clock);
        }
    }
    EXPECT_EQ(ids.size(), state.dirty.size());
    // The record is live at generation 3 now, so this is a set at 3 and not another reset. Reading
    // from index 5 skips the five operations queued above.
    AccountDataSync::exportSettingsOperations(state, owner, {{u"Appearance"_s, uR"("light")"_s}}, u"mac"_s);
    EXPECT_EQ(sent(state, 5), QStringList{u"set 3 Appearance=\"light\" all"_s});
    EXPECT_EQ(state.dirty.last().entity, record->entity); // keys differing in case share one record
}

// A setting is recorded only when its value changed: one its record holds already is left alone, by either
// entry, while a changed value, a revived deleted one and a removal are still recorded.
TEST_F(SettingsOperations, AValueTheRecordHoldsIsNotRecordedAgain) {
    PersonalSyncState state;
    // Queues one operation for each of the two new settings; the later index arguments count from
    // these two.
    AccountDataSync::recordSettingsChanges(
        state, owner, {{u"syncHistory"_s, u"true"_s}, {u"appearance"_s, uR"("dark")"_s}}, u"mac"_s, {});
    ASSERT_EQ(state.dirty.size(), 2);
    // The second value goes through the other entry than the one that recorded it, so both must
    // compare with the record. The queue stays at two.
    AccountDataSync::exportSettingsOperations(state, owner, {{u"syncHistory"_s, u"true"_s}}, u"mac"_s);
    AccountDataSync::recordSettingsChanges(state, owner, {{u"appearance"_s, uR"("dark")"_s}}, u"mac"_s, {});
    EXPECT_EQ(state.dirty.size(), 2);

    // The value differs from the record, so it is queued as the third operation, at index 2, with
    // the generation still 0.
    AccountDataSync::exportSettingsOperations(state, owner, {{u"syncHistory"_s, u"false"_s}}, u"mac"_s);
    EXPECT_EQ(sent(state, 2), QStringList{u"set 0 syncHistory=false all"_s});
    AccountDataSync::recordSettingsChanges(state, owner, {}, u"mac"_s, {u"appearance"_s});
    // The text is the one recorded before the removal, yet it is queued: a deleted record does not
    // count as holding its value. The delete was at generation 0, so the reset is at 1.
    AccountDataSync::recordSettingsChanges(state, owner, {{u"appearance"_s, uR"("dark")"_s}}, u"mac"_s, {});
    EXPECT_EQ(sent(state, 3), (QStringList{u"delete 0 -=- -"_s, u"reset 1 appearance=\"dark\" all"_s}));
}

// An empty change is a quiet no-op for the active owner, while a change for another owner fails
// with an Account failure through either entry.
TEST_F(SettingsOperations, NothingIsRecordedForAnotherOwnerOrAnEmptyChange) {
    PersonalSyncState state;
    AccountDataSync::recordSettingsChanges(state, owner, {}, u"mac"_s, {});
    EXPECT_TRUE(state.dirty.isEmpty());
    EXPECT_EQ(failureOf([&] {
                  // The call has both a change and a removal, so the owner must be checked before
                  // either is applied.
                  AccountDataSync::recordSettingsChanges(state, u"acct-2"_s, {{u"language"_s, u"1"_s}},
                                                         u"mac"_s, {u"sounds"_s});
              }),
              PersonalCrypto::Failure::Kind::Account);
    EXPECT_EQ(failureOf([&] {
                  AccountDataSync::exportSettingsOperations(state, u"acct-2"_s, {{u"language"_s, u"1"_s}},
                                                            u"mac"_s);
              }),
              PersonalCrypto::Failure::Kind::Account);
    // Queue and records are both still empty, so a refused call leaves nothing half done.
    EXPECT_TRUE(state.dirty.isEmpty());
    EXPECT_TRUE(state.records.isEmpty());
}

} // namespace
