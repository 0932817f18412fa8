/*
 * Checks how a StyleLearner keeps edits, rules and counts: their encoded form, the start-up copy
 * of a legacy file, and the projection of synced data. Operations are folded into the owner's
 * repository. applySynced() then turns rule records into rules and merges the owner's local copy,
 * and reloadLearningHistory() migrates that copy once and reads edits, consumed marks and counters
 * back. Both do their work on the learner's queue and publish on the main thread, and a result is
 * dropped if the revision or the active owner has changed meanwhile. Tests therefore settle
 * between a call and its check, or leave that out on purpose to let one call overtake another.
 */
#include "learning/StyleLearner.h"
#include "base/AtomicFile.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "core/AuthKeychain.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSync.h"
#include "personal/PersonalSyncState.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <random>

using namespace Qt::Literals::StringLiterals;

namespace {

using Edit = StyleLearner::Edit;
using Rule = StyleLearner::Rule;
using Learned = StyleLearner::Saved;

const QString local = u"local"_s;
const QString account = u"acct-1"_s;

// A date of 0 stands for "not given" and becomes 1000 + n, so an edit dated exactly 0 cannot be
// made here. There is no identifier, so the learner derives one from the content.
Edit edit(int n, double date = 0) {
    return Edit{u"from "_s + QString::number(n), u"to "_s + QString::number(n), date ? date : 1000.0 + n,
                std::nullopt};
}

// Dates rise with the index, so the list is already in the order the learner sorts by, and
// base.edits[i] can be compared with the i-th result.
QList<Edit> edits(int count) {
    QList<Edit> list;
    for (int i = 0; i < count; ++i) {
        list.append(edit(i));
    }
    return list;
}

// Each call draws a random identifier, so two rules with the same text are not equal. Tests
// compare either the very rule they saved or just the texts.
Rule rule(const QString& text, bool on = true) {
    return Rule{QUuid::createUuid(), text, on};
}

void writeStoreFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    // ASSERT_TRUE needs a function returning void and leaves only this helper. The test that
    // called it goes on, already marked as failed.
    ASSERT_TRUE(AtomicFile::write(path, bytes));
}

// Each field carries the same version data, and the entity stays unset because turning a record
// into a rule depends on its category and fields.
PersonalRecord expressionRecord(const PersonalValues& values) {
    PersonalRecord made;
    made.category = PersonalCategory::Expression;
    for (auto it = values.begin(); it != values.end(); ++it) {
        made.fields.insert(it.key(), PersonalField{it.value(), 1, u"op"_s});
    }
    return made;
}

PersonalRecord ruleRecord(const QString& text, const std::optional<PersonalValue>& enabled = std::nullopt,
                          const std::optional<QString>& id = std::nullopt) {
    PersonalValues values{{u"type"_s, PersonalValue::string(u"rule"_s)},
                          {u"text"_s, PersonalValue::string(text)}};
    // Given as a PersonalValue and not as a bool, so a test can also pass a value of the wrong
    // type. An empty optional leaves the field out.
    if (enabled) {
        values.insert(u"enabled"_s, *enabled);
    }
    if (id) {
        values.insert(u"id"_s, PersonalValue::string(*id));
    }
    return expressionRecord(values);
}

// An operation as another device (or this one, earlier) would have written it.
PersonalLocalOperation operation(PersonalCategory category, const QString& entityKey, const QString& kind,
                                 const PersonalValues& fields, const QString& device = u"other-device"_s) {
    PersonalLocalOperation made;
    made.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    made.category = category;
    // The entity is derived from the category and the key, so two operations with the same key
    // concern one record, whichever device wrote them.
    made.entity = PersonalStorage::entityID(category, entityKey);
    made.kind = kind;
    made.clock = 1;
    made.deviceId = device;
    made.fields = fields;
    return made;
}

// The time is in milliseconds since 1970, as the history stores it, whereas Edit::date counts
// seconds since 2001.
PersonalLocalOperation historyEdit(const QString& id, const QString& from, const QString& to, qint64 ms) {
    return operation(PersonalCategory::LearningHistory, u"edit\t"_s + id, PersonalKinds::set,
                     {{u"type"_s, PersonalValue::string(u"edit"_s)},
                      {u"id"_s, PersonalValue::string(id)},
                      {u"from"_s, PersonalValue::string(from)},
                      {u"to"_s, PersonalValue::string(to)},
                      {u"date"_s, PersonalValue::number(ms)}});
}

PersonalLocalOperation consumedMark(const QString& id, const std::optional<PersonalValue>& done) {
    PersonalValues fields{{u"type"_s, PersonalValue::string(u"consumed"_s)},
                          {u"id"_s, PersonalValue::string(id)}};
    // Three different inputs are possible: no field, a boolean, or a value of another type. Only a
    // boolean true marks the edit as consumed.
    if (done) {
        fields.insert(u"done"_s, *done);
    }
    return operation(PersonalCategory::LearningHistory, u"consumed\t"_s + id, PersonalKinds::set, fields);
}

// The name is the entity key, so the devices write shares of one counter. Shares from different
// devices are added up, which is why the device can be chosen.
PersonalLocalOperation counter(const QString& name, qint64 count, const QString& device = u"other-device"_s) {
    return operation(PersonalCategory::LearningHistory, name, u"counter"_s,
                     {{u"type"_s, PersonalValue::string(name)}, {u"count"_s, PersonalValue::number(count)}},
                     device);
}

// Folds the operations into the owner's repository, as a sync run that pulled them would.
PersonalSyncState fold(const QString& owner, const QList<PersonalLocalOperation>& operations) {
    return PersonalStorage::withLearningLock(owner, [&] {
        // Runs inside the learning lock, so no load on the learner's queue can change the
        // repository between reading and writing it. The state after the folding is returned.
        return PersonalSync::mutateRepository(owner, [&](PersonalSyncState& state) {
            for (const PersonalLocalOperation& op : operations) {
                PersonalProjection::fold(op, state);
            }
        });
    });
}

PersonalSyncState repository(const QString& owner) {
    // Folding an empty list changes nothing and returns the current state, which makes it a plain
    // read.
    return fold(owner, {});
}

QList<PersonalLocalOperation> dirtyOfType(const PersonalSyncState& state, const QString& type) {
    QList<PersonalLocalOperation> found;
    // The migration's own operations show up here, while those that fold() brings in do not. A
    // test can thus tell what this device wrote from what was already in the repository.
    for (const PersonalLocalOperation& op : state.dirty) {
        if (op.category == PersonalCategory::LearningHistory &&
            op.fields.value(u"type"_s).stringValue() == type) {
            found.append(op);
        }
    }
    return found;
}

// Each test gets an empty home and keychain. The learner's start-up work is asynchronous, so how a
// test builds it decides whether that work is already over.
class StyleLearnerTest : public ::testing::Test {
protected:
    // Lets the queue and what it posted back run.
    static void settle(StyleLearner& learner) {
        // Repeated because the queue posts results to the main thread, and handling them there can
        // start new work on the queue.
        for (int i = 0; i < 3; ++i) {
            learner.io().drain();
            QCoreApplication::processEvents();
        }
    }

    std::unique_ptr<StyleLearner> makeLearner() {
        auto learner = std::make_unique<StyleLearner>();
        // Lets the start-up read of the legacy file finish, so it cannot interfere with what the
        // test does next. A test about that very overlap builds a StyleLearner directly.
        settle(*learner);
        return learner;
    }

    // Writes the owner's sealed copy behind the learner's back, to prepare what the next
    // projection or load will find.
    static void saveLocal(const QString& owner, const Learned& saved) {
        PersonalSealedFile::save(saved, StyleLearner::localFileName, owner);
    }
    static std::optional<Learned> loadLocal(const QString& owner) {
        return PersonalSealedFile::load<Learned>(StyleLearner::localFileName, owner);
    }

    // One projection as the account binding makes it: rules, then the history.
    static void project(StyleLearner& learner, const QList<PersonalRecord>& records = {}) {
        learner.applySynced(records);
        learner.reloadLearningHistory();
        settle(learner);
    }

    // Just the texts, in the order shown, because the identifiers of rules made here are random.
    static QStringList ruleTexts(const StyleLearner& learner) {
        QStringList texts;
        for (const Rule& r : learner.rules()) {
            texts.append(r.text);
        }
        return texts;
    }

    TempHome home;
    InMemoryKeychain keychain;
};

} // namespace

// ---- Stored form and identity

TEST(StyleLearnerSaved, RoundTripsAndRefusesDamagedValues) {
    // The values cover less usual forms: a negative fractional date, an identifier given with the
    // edit, and a rule that is off. The numbers are sinceLearn, observed and edited, in that
    // order.
    const Learned saved{{edit(1), Edit{u"a"_s, u"b"_s, -12.5, u"given-id"_s}},
                        {rule(u"Short sentences"_s), rule(u"No emoji"_s, false)},
                        2,
                        7,
                        3};
    const QByteArray bytes = saved.encoded();
    EXPECT_EQ(Learned::decode(bytes), saved);
    // QUuid prints lower-case letters, so the upper-case form in the file has to be produced on
    // purpose.
    EXPECT_TRUE(bytes.contains(saved.rules[0].id.toString(QUuid::WithoutBraces).toUpper().toUtf8()));

    const QByteArray rules =
        R"("rules":[{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","text":"t","on":true}])";
    // Puts the pieces together so that each case can spoil the edits or the counts while the rest
    // stays valid.
    const auto file = [&](const QByteArray& edits, const QByteArray& tail) -> QByteArray {
        return "{\"edits\":[" + edits + "]," + rules + "," + tail + "}";
    };
    const QByteArray counts = R"("sinceLearn":1,"observed":2,"edited":3)";
    const QByteArray goodEdit = R"({"from":"a","to":"b","date":10})";

    // Anything that is not the whole value fails; an edit beyond 64-bit milliseconds is only left out.
    struct Case {
        const char* name;
        QByteArray bytes;
        int edits; // -1: fails to decode
    };
    // The out-of-range row has two edits and expects 1: the one dated 1e300 is left out and the
    // other stays. The same 1e300 in a count fails the whole value, and a count of 1.5 is refused,
    // not rounded. A rule identifier may be in lower case but not in braces.
    const Case cases[] = {
        {"valid", file(goodEdit, counts), 1},
        {"lower-case rule id", QByteArray(file(goodEdit, counts)).replace("6F9619FF", "6f9619ff"), 1},
        {"optional uuid", file(R"({"from":"a","to":"b","date":10,"uuid":"u"})", counts), 1},
        {"date out of range", file(goodEdit + R"(,{"from":"x","to":"y","date":1e300})", counts), 1},
        {"empty", "", -1},
        {"truncated", file(goodEdit, counts).left(30), -1},
        {"not an object", "[]", -1},
        {"missing edited", file(goodEdit, R"("sinceLearn":1,"observed":2)"), -1},
        {"fractional count", file(goodEdit, R"("sinceLearn":1.5,"observed":2,"edited":3)"), -1},
        {"count out of range", file(goodEdit, R"("sinceLearn":1,"observed":1e300,"edited":3)"), -1},
        {"date as text", file(R"({"from":"a","to":"b","date":"10"})", counts), -1},
        {"edit without to", file(R"({"from":"a","date":10})", counts), -1},
        {"braced rule id", QByteArray(file(goodEdit, counts)).replace("\"6F9619FF", "\"{6F9619FF"), -1},
        {"rule without on", QByteArray(file(goodEdit, counts)).replace(",\"on\":true", ""), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.edits < 0) {
            // Decoding reports failure by throwing, so a refused file is never mistaken for an
            // empty one.
            EXPECT_THROW(Learned::decode(c.bytes), std::exception);
        } else {
            EXPECT_EQ(Learned::decode(c.bytes).edits.size(), c.edits);
        }
    }
}

// Damages a valid encoding 3,000 times at random. Decoding may refuse the bytes with an exception,
// but whatever it accepts must survive being stored and read again.
TEST(StyleLearnerSaved, HostileBytesNeverCrashTheDecoder) {
    const QByteArray valid =
        Learned{{edit(1), Edit{u"\u05e9\u05dc\u05d5\u05dd \U0001F600"_s, u"x\u0301"_s, -5, u"id"_s}},
                {rule(u"r"_s)},
                3,
                4,
                5}
            .encoded();
    // A fixed seed gives the same sequence in each run, so a failing round can be repeated.
    std::mt19937 random(28);
    int decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        QByteArray bytes = valid;
        const int changes = 1 + int(random() % 4);
        // Removals can empty the array before the changes are done. The check keeps the modulo
        // below from dividing by zero.
        for (int i = 0; i < changes && !bytes.isEmpty(); ++i) {
            const qsizetype at = qsizetype(random() % quint32(bytes.size()));
            switch (random() % 3) {
            case 0:
                bytes[at] = char(random() % 256);
                break;
            case 1:
                // Between 1 and 8 bytes. QByteArray::remove() cuts the length off at the end of
                // the array, so no bounds check is needed.
                bytes.remove(at, 1 + qsizetype(random() % 8));
                break;
            default:
                // Inserts a single character picked from the literal, index 0 to 13. JSON
                // punctuation and digits more often lead to bytes that still parse but mean
                // something else.
                bytes.insert(at, "[{\"1e999,:\\u0000"[random() % 14]);
                break;
            }
        }
        try {
            const Learned saved = Learned::decode(bytes);
            ++decoded;
            EXPECT_EQ(Learned::decode(saved.encoded()), saved); // what decodes can be stored again
        } catch (const std::exception&) {
        }
    }
    // If each round had been refused, the round-trip check above would never have run.
    EXPECT_GT(decoded, 0);
}

TEST(StyleLearnerEdits, AreIdentifiedAndOrderedByDateThenIdentifier) {
    // 2023-11-14T22:13:20.500Z as seconds since 2001; the identifier hashes the milliseconds since 1970.
    const Edit e{u"teh"_s, u"the"_s, 1700000000.5 - 978307200.0, std::nullopt};
    // Adding the 978,307,200 seconds between 1970 and 2001 gives 1,700,000,000.5 s, which is
    // 1,700,000,000,500 ms.
    EXPECT_EQ(StyleLearner::editMs(e), 1700000000500);
    // The identifier is the hex SHA-256 of milliseconds, from and to, joined by tabs. Devices that
    // hold the same edit thus arrive at the same identifier without exchanging it.
    EXPECT_EQ(StyleLearner::editID(e),
              QString::fromLatin1(
                  QCryptographicHash::hash("1700000000500\tteh\tthe", QCryptographicHash::Sha256).toHex()));
    // An identifier that came with the edit is used exactly as given, with no hashing and no
    // change of case.
    EXPECT_EQ(StyleLearner::editID(Edit{u"a"_s, u"b"_s, 0, u"Given"_s}), u"Given"_s);
    // The date lies 0.0015 s before 1970, or -1.5 ms. Cutting towards zero gives -1 where rounding
    // down would give -2, and a different number would change the derived identifier.
    EXPECT_EQ(*StyleLearner::editMs(Edit{u"a"_s, u"b"_s, -978307200.0 - 0.0015, std::nullopt}),
              -1); // toward zero
    // A time that does not fit into 64-bit milliseconds has no value, so the caller must test the
    // optional before using it.
    EXPECT_FALSE(StyleLearner::editMs(Edit{u"a"_s, u"b"_s, 1e300, std::nullopt}));

    const Edit later{u"x"_s, u"y"_s, 20, u"a"_s};
    const Edit sameDateB{u"x"_s, u"y"_s, 10, u"b"_s};
    const Edit sameDateA{u"x"_s, u"y"_s, 10, u"a"_s};
    QList<Edit> list = {later, sameDateB, sameDateA};
    // The input is in the reverse order. The two edits dated 10 are separated by their
    // identifiers, which keeps the order the same on each device.
    std::sort(list.begin(), list.end(), StyleLearner::editPrecedes);
    EXPECT_EQ(list, (QList<Edit>{sameDateA, sameDateB, later}));
}

// ---- Start-up

TEST_F(StyleLearnerTest, TheLegacyFileIsCopiedOnceAndShownOnlyToADeviceNobodySignedInOn) {
    struct Case {
        const char* name;
        bool signedIn;
        bool existingCopy;
        bool shown;
    };
    // Two independent decisions: an existing copy prevents the copying, and a session prevents the
    // showing. In the last case the old copy stays on disk while the legacy content is shown.
    const Case cases[] = {
        {"fresh install", false, false, true},
        {"signed in at start", true, false, false},
        {"copy already there", false, true, true},
    };
    Learned legacy{edits(70), {rule(u"Be brief"_s)}, 4, 11, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome caseHome;
        InMemoryKeychain caseKeychain;
        // Written after the case's home exists, because the path of the legacy file lies inside
        // it.
        writeStoreFile(StyleLearner::legacyFile(), legacy.encoded());
        const Learned existing{{edit(1)}, {}, 0, 1, 1};
        if (c.existingCopy) {
            saveLocal(local, existing);
        }
        if (c.signedIn) {
            AuthKeychain::replace(u"session"_s, u"token"_s);
        }
        const auto learner = makeLearner();

        EXPECT_EQ(*loadLocal(local), c.existingCopy ? existing : legacy);
        // Of 70 edits the first 10 are not shown, which leaves the newest 60, the same limit as
        // StyleLearner::maxEdits. The copy on disk keeps all 70.
        EXPECT_EQ(learner->edits(), c.shown ? legacy.edits.mid(10) : QList<Edit>{});
        EXPECT_EQ(learner->rules(), c.shown ? legacy.rules : QList<Rule>{});
        EXPECT_EQ(learner->sinceLearn(), c.shown ? 4 : 0);
        EXPECT_EQ(learner->observedCount(), c.shown ? 11 : 0);
        EXPECT_EQ(learner->editedCount(), c.shown ? 9 : 0);
        EXPECT_EQ(AtomicFile::read(StyleLearner::legacyFile()), legacy.encoded()); // never changed
    }
}

TEST_F(StyleLearnerTest, ADamagedLegacyFileReadsAsEmptyAndADamagedCopyIsKept) {
    // A valid encoding to cut in half. The empty byte array further down is no content of its own
    // but marks the size case.
    const QByteArray valid = Learned{edits(2), {rule(u"r"_s)}, 1, 1, 1}.encoded();
    for (const auto& [name, bytes] :
         {std::pair{"truncated", valid.left(valid.size() / 2)}, std::pair{"not JSON", QByteArray("learning")},
          std::pair{"over the size limit", QByteArray()}}) {
        SCOPED_TRACE(name);
        TempHome caseHome;
        writeStoreFile(StyleLearner::legacyFile(), bytes);
        if (bytes.isEmpty()) {
            QFile file(StyleLearner::legacyFile());
            // One byte above the limit, the smallest size that is refused.
            ASSERT_TRUE(file.resize(StyleLearner::maxFileBytes + 1)); // sparse: nothing is written
        }
        const auto learner = makeLearner();
        // A copy is written even when the legacy file cannot be read, and it is empty.
        EXPECT_EQ(*loadLocal(local), Learned{});
        EXPECT_TRUE(learner->rules().isEmpty());
        // The damaged file keeps its size, so start-up neither repairs nor truncates it.
        EXPECT_EQ(QFileInfo(StyleLearner::legacyFile()).size(),
                  bytes.isEmpty() ? StyleLearner::maxFileBytes + 1 : bytes.size());
    }

    // A copy that does not open is not replaced by the legacy data.
    TempHome second;
    writeStoreFile(StyleLearner::legacyFile(), Learned{edits(3), {}, 0, 0, 0}.encoded());
    saveLocal(local, Learned{{edit(9)}, {}, 0, 0, 0});
    const QString sealed =
        PersonalStorage::folder(local) + u'/' + PersonalSealedFile::fileName(StyleLearner::localFileName);
    QByteArray bytes = *AtomicFile::read(sealed);
    // Flipping a single bit is enough for the sealed file not to open, and its length stays the
    // same.
    bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 1);
    writeStoreFile(sealed, bytes);
    const auto again = makeLearner();
    EXPECT_EQ(AtomicFile::read(sealed), bytes);
}

TEST_F(StyleLearnerTest, ALegacyResultOvertakenByAProjectionIsDropped) {
    writeStoreFile(StyleLearner::legacyFile(), Learned{edits(3), {rule(u"legacy"_s)}, 0, 5, 5}.encoded());
    // Built without makeLearner(), so the legacy read is still under way when the next two calls
    // overtake it.
    StyleLearner learner;
    learner.applySynced({});   // before the legacy read comes back
    learner.abandonLearning(); // and the projection is dropped too
    settle(learner);
    EXPECT_TRUE(learner.rules().isEmpty());
    EXPECT_EQ(learner.observedCount(), 0);
    // Making the copy does not depend on the revision; only showing the result does.
    EXPECT_EQ(loadLocal(local)->rules.size(), 1); // the copy is made all the same
}

// ---- Rules

TEST_F(StyleLearnerTest, TheFirstProjectionRefillsFromTheOwnersCopyEvenForLocal) {
    // The legacy file and the copy saved further down differ in rule, edits and counts, so the
    // checks can tell which of them is shown.
    writeStoreFile(StyleLearner::legacyFile(), Learned{edits(2), {rule(u"legacy"_s)}, 1, 5, 5}.encoded());
    const auto learner = makeLearner();
    ASSERT_EQ(learner->observedCount(), 5);
    const QUuid before = learner->revision();
    saveLocal(local, Learned{{edit(7)}, {rule(u"copy"_s)}, 1, 2, 3});

    QSignalSpy cleared(learner.get(), &StyleLearner::observedCountChanged);
    learner->applySynced({});
    // No settling before this check: the old content disappears inside the call itself, before the
    // copy has been read.
    EXPECT_EQ(learner->observedCount(), 0); // cleared at once
    EXPECT_NE(learner->revision(), before);
    settle(*learner);
    EXPECT_EQ(ruleTexts(*learner), QStringList{u"copy"_s});
    EXPECT_EQ(learner->edits(), QList<Edit>{edit(7)});
    EXPECT_EQ(learner->observedCount(), 2);
    EXPECT_EQ(learner->editedCount(), 3);
    // One signal for 5 to 0 when the content is cleared, and one for 0 to 2 when the copy arrives.
    EXPECT_EQ(cleared.count(), 2);
}

TEST_F(StyleLearnerTest, RuleRecordsBecomeRules) {
    const QString fixedId = u"6F9619FF-8B86-D011-B42D-00C04FC964FF"_s;
    struct Case {
        const char* name;
        PersonalRecord record;
        bool isRule;
        bool on;
        bool stableId;
    };
    // Only a boolean false turns a rule off; the number 0 does not. A record without a usable
    // identifier still becomes a rule, but one whose text is not a string or whose type is not
    // "rule" does not.
    const Case cases[] = {
        {"enabled true", ruleRecord(u"r"_s, PersonalValue::boolean(true), fixedId), true, true, true},
        {"enabled false", ruleRecord(u"r"_s, PersonalValue::boolean(false), fixedId), true, false, true},
        {"enabled missing", ruleRecord(u"r"_s, std::nullopt, fixedId), true, true, true},
        {"enabled a number", ruleRecord(u"r"_s, PersonalValue::number(0), fixedId), true, true, true},
        {"lower-case id", ruleRecord(u"r"_s, std::nullopt, fixedId.toLower()), true, true, true},
        {"id not a UUID", ruleRecord(u"r"_s, std::nullopt, u"rule-1"_s), true, true, false},
        {"no id", ruleRecord(u"r"_s), true, true, false},
        {"text a number",
         expressionRecord(
             {{u"type"_s, PersonalValue::string(u"rule"_s)}, {u"text"_s, PersonalValue::number(1)}}),
         false, false, false},
        {"another type",
         expressionRecord(
             {{u"type"_s, PersonalValue::string(u"tone"_s)}, {u"text"_s, PersonalValue::string(u"r"_s)}}),
         false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Rule> first = StyleLearner::ruleFromRecord(c.record);
        ASSERT_EQ(first.has_value(), c.isRule);
        if (!first) {
            continue;
        }
        EXPECT_EQ(first->text, u"r"_s);
        EXPECT_EQ(first->on, c.on);
        // The same record is converted twice. An identifier from the record is equal both times,
        // while one made up for the occasion differs.
        EXPECT_EQ(StyleLearner::ruleFromRecord(c.record)->id == first->id, c.stableId);
        if (c.stableId) {
            // QUuid compares the value and not the spelling, so the lower-case identifier counts
            // as the same one.
            EXPECT_EQ(first->id, QUuid::fromString(fixedId));
        }
    }
}

TEST_F(StyleLearnerTest, LocalRulesAreShownAfterSyncedOnesUnlessTheAccountKnowsThem) {
    PersonalStorage::setActiveOwner(account);
    // "Caf\u00e9" locally and "Cafe\u0301" synced are one text; "gone" was deleted on another device.
    saveLocal(account,
              Learned{{}, {rule(u"Caf\u00e9 style"_s), rule(u"gone"_s), rule(u"only here"_s)}, 0, 0, 0});
    PersonalLocalOperation created = operation(
        PersonalCategory::Expression, u"rule\tgone"_s, PersonalKinds::set,
        {{u"type"_s, PersonalValue::string(u"rule"_s)}, {u"text"_s, PersonalValue::string(u"gone"_s)}});
    // The deletion keeps the entity of the creation but has its own identifier, because an
    // operation identifier stands for one operation.
    PersonalLocalOperation deleted = created;
    deleted.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    deleted.kind = PersonalKinds::remove;
    deleted.fields.clear();
    // After both operations the account has a trace of the rule but no live record. The learner
    // must read that trace to know that the local "gone" was deleted elsewhere and is not new.
    fold(account, {created, deleted});

    const auto learner = makeLearner();
    learner->applySynced({ruleRecord(u"Cafe\u0301 style"_s), ruleRecord(u"synced"_s)});
    settle(*learner);
    // The synced spelling wins where two texts are canonically equivalent, the deleted rule stays
    // away, and the purely local one comes last.
    EXPECT_EQ(ruleTexts(*learner), (QStringList{u"Cafe\u0301 style"_s, u"synced"_s, u"only here"_s}));

    // Without a local copy and without records nothing is shown.
    PersonalStorage::setActiveOwner(u"acct-2"_s);
    learner->applySynced({});
    settle(*learner);
    EXPECT_TRUE(learner->rules().isEmpty());
}

// A projection remembers the revision and the owner it started with. If either has changed when it
// comes back, what is shown stays as it was.
TEST_F(StyleLearnerTest, ANewRevisionDropsTheProjectionInFlight) {
    const auto learner = makeLearner();
    learner->applySynced({ruleRecord(u"first"_s)});
    settle(*learner);
    ASSERT_EQ(ruleTexts(*learner), QStringList{u"first"_s});

    learner->applySynced({ruleRecord(u"first"_s), ruleRecord(u"second"_s)});
    // Called while the projection is still on its way. It changes the revision, so "second" never
    // appears and "first" is not cleared either.
    learner->abandonLearning();
    settle(*learner);
    EXPECT_EQ(ruleTexts(*learner), QStringList{u"first"_s});
    EXPECT_FALSE(learner->learning());

    // A projection that returns after the owner changed is dropped as well.
    learner->applySynced({ruleRecord(u"third"_s)});
    // Changes the owner between the start of the projection and its return, so rules meant for one
    // owner cannot show up for another.
    PersonalStorage::setActiveOwner(account);
    settle(*learner);
    EXPECT_EQ(ruleTexts(*learner), QStringList{u"first"_s});
}

// ---- Learning history

TEST_F(StyleLearnerTest, TheMigrationMarksAllButTheLastSinceLearnEditsConsumed) {
    struct Case {
        qint64 sinceLearn;
        int consumed;
    };
    // The number consumed is 5 less sinceLearn, held between 0 and 5. With 2, the first three
    // edits are consumed and the last two stay pending; -1 acts like 0, and 7 acts like 5.
    const Case cases[] = {{2, 3}, {0, 5}, {-1, 5}, {5, 0}, {7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sinceLearn);
        TempHome caseHome;
        InMemoryKeychain caseKeychain;
        PersonalStorage::setActiveOwner(account);
        const Learned base{edits(5), {}, c.sinceLearn, 0, 0};
        saveLocal(account, base);
        const auto learner = makeLearner();
        project(*learner);

        const PersonalSyncState state = repository(account);
        const auto editOps = dirtyOfType(state, u"edit"_s);
        const auto consumedOps = dirtyOfType(state, u"consumed"_s);
        // Consumed edits are written to the history as well. The mark is a separate operation and
        // does not replace the edit.
        ASSERT_EQ(editOps.size(), 5);
        ASSERT_EQ(consumedOps.size(), c.consumed);
        EXPECT_TRUE(dirtyOfType(state, u"observed"_s).isEmpty()); // a count of 0 writes nothing
        // The marks come oldest first, so the i-th one must name the i-th edit of the base.
        for (int i = 0; i < c.consumed; ++i) {
            EXPECT_EQ(consumedOps[i].fields.value(u"id"_s),
                      PersonalValue::string(StyleLearner::editID(base.edits[i])));
        }
        const PersonalLocalOperation& first = editOps.first();
        EXPECT_EQ(first.kind, PersonalKinds::set);
        EXPECT_EQ(first.generation, 0);
        EXPECT_EQ(first.id, first.id.toLower());
        EXPECT_EQ(first.deviceId, PersonalStorage::deviceID());
        EXPECT_EQ(first.entity, PersonalStorage::entityID(PersonalCategory::LearningHistory,
                                                          u"edit\t"_s + StyleLearner::editID(base.edits[0])));
        EXPECT_EQ(first.fields.value(u"date"_s), PersonalValue::number(*StyleLearner::editMs(base.edits[0])));

        // A file of its own records that this owner has been migrated, and later loads look at it
        // before they write anything.
        EXPECT_EQ(PersonalSealedFile::load<bool>(StyleLearner::migratedFileName, account), true);
        // Counted again from the history, which also puts a count right that lay outside the
        // range: -1 becomes 0 and 7 becomes 5.
        EXPECT_EQ(learner->sinceLearn(), 5 - c.consumed);
        QList<Edit> readBack; // as the history gives them: with their identifiers
        for (const Edit& e : base.edits) {
            readBack.append(Edit{e.from, e.to, e.date, StyleLearner::editID(e)});
        }
        EXPECT_EQ(learner->edits(), readBack);
        EXPECT_FALSE(learner->storageFailed());
        // The copy now mirrors the history.
        EXPECT_EQ(loadLocal(account)->sinceLearn, 5 - c.consumed);
    }
}

// Entities the history already has are left alone, so a second device that migrates the same data
// neither doubles an edit nor adds its old count to a counter.
TEST_F(StyleLearnerTest, TheMigrationRunsOnceAndNeverWritesAnEntityTwice) {
    PersonalStorage::setActiveOwner(account);
    const Learned base{edits(2), {}, 0, 4, 6};
    // Another device already counted "observed" and holds the first edit.
    fold(account, {counter(u"observed"_s, 10), historyEdit(StyleLearner::editID(base.edits[0]), u"from 0"_s,
                                                           u"to 0"_s, *StyleLearner::editMs(base.edits[0]))});
    saveLocal(account, base);
    // Set up before the learner exists, so a notification posted during its first load is counted
    // too.
    QSignalSpy changed(&NotificationCenter::instance(), &NotificationCenter::posted);
    const auto learner = makeLearner();
    project(*learner);

    PersonalSyncState state = repository(account);
    // The first edit was already there under the same derived identifier, so only the second is
    // written.
    EXPECT_EQ(dirtyOfType(state, u"edit"_s).size(), 1);
    // With sinceLearn at 0 both edits count as consumed, including the one that came from the
    // other device.
    EXPECT_EQ(dirtyOfType(state, u"consumed"_s).size(), 2);
    EXPECT_TRUE(dirtyOfType(state, u"observed"_s).isEmpty());
    // No device had counted "edited" yet, so the base's 6 becomes this device's share, whereas
    // "observed" already existed and its 4 is not added.
    ASSERT_EQ(dirtyOfType(state, u"edited"_s).size(), 1);
    EXPECT_EQ(learner->observedCount(), 10); // the record's total, not the base's 4
    EXPECT_EQ(learner->editedCount(), 6);
    EXPECT_EQ(learner->sinceLearn(), 0);
    EXPECT_GE(changed.count(), 1);

    // Migrated: later loads add nothing, whatever the local copy holds.
    saveLocal(account, Learned{edits(4), {}, 4, 100, 100});
    const qsizetype dirty = state.dirty.size();
    project(*learner);
    // The repository holds exactly as many operations as before, although the copy now has more
    // edits and higher counts.
    EXPECT_EQ(repository(account).dirty.size(), dirty);
}

TEST_F(StyleLearnerTest, TheHistoryIsReadBackFromTheRecords) {
    PersonalStorage::setActiveOwner(account);
    // Marked as migrated beforehand, so the load writes nothing itself and what it shows comes
    // from the operations below.
    PersonalSealedFile::save(true, StyleLearner::migratedFileName, account);
    QList<PersonalLocalOperation> ops;
    for (int i = 0; i < 100; ++i) {
        // Padding to three digits makes the order of the identifiers agree with the order of the
        // dates, which lie one second apart.
        ops.append(
            historyEdit(u"e%1"_s.arg(i, 3, 10, QChar(u'0')), u"f"_s, u"t"_s, 1'700'000'000'000 + i * 1000));
    }
    // Equal dates fall back to the identifier; consumption needs "done" to be true.
    ops.append(historyEdit(u"z-late"_s, u"f"_s, u"t"_s, 1'800'000'000'000));
    // Added after "z-late" although it sorts before it, so an order of arrival would be noticed.
    ops.append(historyEdit(u"a-late"_s, u"f"_s, u"t"_s, 1'800'000'000'000));
    ops.append(consumedMark(u"e000"_s, PersonalValue::boolean(true)));
    ops.append(consumedMark(u"e001"_s, PersonalValue::boolean(false)));
    ops.append(consumedMark(u"e002"_s, std::nullopt));
    ops.append(consumedMark(u"e003"_s, PersonalValue::string(u"true"_s)));
    // Malformed edits are skipped.
    ops.append(operation(PersonalCategory::LearningHistory, u"edit\tbad"_s, PersonalKinds::set,
                         {{u"type"_s, PersonalValue::string(u"edit"_s)},
                          {u"id"_s, PersonalValue::string(u"bad"_s)},
                          {u"from"_s, PersonalValue::string(u"f"_s)},
                          {u"to"_s, PersonalValue::string(u"t"_s)},
                          {u"date"_s, PersonalValue::string(u"today"_s)}}));
    // Counter shares: out of range ones are skipped, the total stops at the limit.
    ops.append(counter(u"edited"_s, 3, u"a"_s));
    // Only the 3 from the first device is within range. A negative share and one above the limit
    // are left out whole, not clamped, so "edited" stays at 3.
    ops.append(counter(u"edited"_s, -5, u"b"_s));
    ops.append(counter(u"edited"_s, StyleLearner::counterLimit + 1, u"c"_s));
    ops.append(counter(u"observed"_s, StyleLearner::counterLimit, u"a"_s));
    // The limit plus 7 would exceed the limit, so the total stays there.
    ops.append(counter(u"observed"_s, 7, u"b"_s));
    fold(account, ops);

    const auto learner = makeLearner();
    project(*learner);
    ASSERT_EQ(learner->edits().size(), StyleLearner::maxEdits);
    EXPECT_EQ(learner->edits().last().uuid, u"z-late"_s);
    EXPECT_EQ(learner->edits()[StyleLearner::maxEdits - 2].uuid, u"a-late"_s);
    // 102 valid edits and a window of 60 leave out the first 42, so e000 to e041 are gone.
    EXPECT_EQ(learner->edits().first().uuid, u"e042"_s);
    // The entry for e042 is 1,700,000,042,000 ms after 1970. Divided by 1,000 and less the offset
    // to 2001, it is a date as Edit holds it.
    EXPECT_EQ(learner->edits().first().date, 1'700'000'042.0 - 978307200.0);
    // Counts the whole history and not the window of shown edits, so it can exceed maxEdits.
    EXPECT_EQ(learner->sinceLearn(), 101); // all 102 synchronised edits but e000
    EXPECT_EQ(learner->editedCount(), 3);
    EXPECT_EQ(learner->observedCount(), StyleLearner::counterLimit);
    EXPECT_FALSE(learner->learning());
}

// An edit that exists only in the local copy is not shown and not written to the history once the
// owner is migrated. The load reacts by taking a new revision, which also ends learning that was
// based on the old edits.
TEST_F(StyleLearnerTest, LocalEditsMissingFromTheHistoryMakeEveryLoadStale) {
    PersonalStorage::setActiveOwner(account);
    // With the migration marked as done, the edit saved in the loop is not carried over into the
    // history.
    PersonalSealedFile::save(true, StyleLearner::migratedFileName, account);
    const auto learner = makeLearner();
    project(*learner);
    // Two rounds, because the reaction has to come each time the copy and the history differ, not
    // just the first time.
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        // Rewritten from the history by every load; put back the edit the history lacks.
        saveLocal(account, Learned{{edit(1)}, {}, 1, 0, 0});
        const QUuid before = learner->revision();
        learner->reloadLearningHistory();
        settle(*learner);
        EXPECT_NE(learner->revision(), before);
        EXPECT_TRUE(learner->edits().isEmpty());
    }
    const QUuid settled = learner->revision();
    learner->reloadLearningHistory(); // the copy now mirrors the history: nothing is missing
    settle(*learner);
    // The revision stands still when there is nothing to correct; otherwise each reload would
    // throw away work in progress.
    EXPECT_EQ(learner->revision(), settled);
}

// A migration that fails leaves no half-finished trace: no operations, no mark that it is done,
// and what was shown before stays.
TEST_F(StyleLearnerTest, AFailedMigrationSetsStorageFailedAndShowsNothingNew) {
    PersonalStorage::setActiveOwner(account);
    saveLocal(account, Learned{edits(3), {}, 1, 2, 2});
    const auto learner = makeLearner();
    learner->applySynced({});
    settle(*learner);
    // Taken after the rules projection, which has filled the learner from the local copy, so there
    // is something a failed load could wrongly clear.
    const QList<Edit> shown = learner->edits();

    // Makes the learner's next load fail, without touching any file.
    PersonalStorage::injectProcessKind(PersonalStorage::ProcessKind::AppExtension);
    learner->reloadLearningHistory();
    settle(*learner);
    // The kind is process-wide, so it is put back before the repository is used again and before
    // other tests run.
    PersonalStorage::injectProcessKind(std::nullopt);
    EXPECT_TRUE(learner->storageFailed());
    EXPECT_EQ(learner->edits(), shown);
    // Tests for no stored value at all, not for a stored false. Without the mark the next load
    // tries the migration again.
    EXPECT_FALSE(PersonalSealedFile::load<bool>(StyleLearner::migratedFileName, account));
    EXPECT_TRUE(repository(account).dirty.isEmpty());

    // The next successful load clears it.
    learner->reloadLearningHistory();
    settle(*learner);
    EXPECT_FALSE(learner->storageFailed());
    // The retry worked from the untouched copy: of 3 edits, 2 are consumed and 1 stays pending.
    EXPECT_EQ(learner->sinceLearn(), 1);
}

TEST_F(StyleLearnerTest, ALoadOvertakenByANewerOnePublishesNothing) {
    PersonalStorage::setActiveOwner(account);
    saveLocal(account, Learned{edits(3), {}, 1, 2, 2});
    const auto learner = makeLearner();
    learner->applySynced({});
    settle(*learner);

    // A failing load whose ticket is replaced before it reports: not even storageFailed.
    PersonalStorage::injectProcessKind(PersonalStorage::ProcessKind::AppExtension);
    learner->reloadLearningHistory();
    // Runs the failing load but not the event loop, so its result is already posted and not yet
    // delivered when the next load replaces it.
    learner->io().drain();
    PersonalStorage::injectProcessKind(std::nullopt);
    // Starts after the failure has happened on the queue and before it is delivered, so a report
    // that slips through would be counted.
    QSignalSpy failed(learner.get(), &StyleLearner::storageFailedChanged);
    learner->reloadLearningHistory();
    settle(*learner);
    EXPECT_EQ(failed.count(), 0);
    EXPECT_EQ(learner->sinceLearn(), 1);

    // A successful load overtaken by a revision change publishes nothing either.
    PersonalSealedFile::save(Learned{}, StyleLearner::localFileName, account);
    // This edit has no consumed mark, so a load that was published would raise sinceLearn from 1
    // to 2.
    fold(account, {historyEdit(u"new"_s, u"a"_s, u"b"_s, 1)});
    const qint64 pending = learner->sinceLearn();
    learner->reloadLearningHistory();
    // Changes the revision while the load is under way. The load succeeds, but its result belongs
    // to the old revision and is dropped.
    learner->abandonLearning();
    settle(*learner);
    EXPECT_EQ(learner->sinceLearn(), pending);
}
