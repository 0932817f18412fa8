/*
 * Checks how a dictionary store picks the words it shows: from a legacy file, from a per-owner
 * view file read at an owner switch, or from a projection of synced records. The legacy read and
 * the projections run on the store's queue and post their results back, so the tests drain the
 * queue and the event loop before judging the outcome. Session, active owner and files on disk are
 * shared state, so they are set before the call that depends on them. Further tests cover queued
 * edits, the term lists built from the words, and damaged files.
 */
#include "learning/DictionaryStore.h"
#include "base/AtomicFile.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AuthKeychain.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;

namespace {

using Word = DictionaryStore::Word;

// Word dates count seconds from 2001 while record dates and clocks count milliseconds from 1970,
// so a record value of 1000 becomes 1.0 - 978307200 on a word.
constexpr double secondsFrom1970To2001 = 978307200.0;

// Gives a new random id on each call, so a test that compares words has to keep the object it
// wrote rather than build a second one with the same text.
Word word(const QString& text, bool automatic = false, double added = 100.0) {
    return Word{QUuid::createUuid(), text, automatic, added};
}

QList<Word> words(int count, bool automatic = false, const QString& prefix = u"word"_s) {
    QList<Word> list;
    for (int i = 0; i < count; ++i) {
        list.append(word(prefix + QString::number(i), automatic));
    }
    return list;
}

// Clocks pair with fields in the iteration order of the container, which need not be the order
// written at the call. A field with no clock in the list gets 0.
PersonalRecord record(const PersonalValues& values, const QList<qint64>& clocks = {}) {
    PersonalRecord made;
    made.category = PersonalCategory::Words;
    int i = 0;
    for (auto it = values.begin(); it != values.end(); ++it, ++i) {
        made.fields.insert(it.key(), PersonalField{it.value(), clocks.value(i, 0), u"op"_s});
    }
    return made;
}

PersonalRecord textRecord(const QString& text) {
    return record({{u"type"_s, PersonalValue::string(u"word"_s)}, {u"text"_s, PersonalValue::string(text)}});
}

// Keeps the set-id and sticky bits as well, so 0600 matches just a file with none of them set. A
// failed stat gives -1, which equals no mode and fails the comparison.
int mode(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Creates the parent directory first, because view files live in a subdirectory that a new home
// may lack. A failed assertion leaves this helper but not the calling test.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(AtomicFile::write(path, bytes));
}

class DictionaryStoreTest : public ::testing::Test {
protected:
    // Lets the store's queue and the results it posted back run.
    static void settle(DictionaryStore& store) {
        // The drain comes first so that finished work has posted its result before the events are
        // processed. A delivered result may queue more work, which the further rounds pick up.
        for (int i = 0; i < 3; ++i) {
            store.io().drain();
            QCoreApplication::processEvents();
        }
    }

    // A store whose legacy read has finished.
    std::unique_ptr<DictionaryStore> makeStore() {
        // Construction starts the legacy read, so session, active owner and files must be in place
        // before this call.
        auto store = std::make_unique<DictionaryStore>();
        settle(*store);
        return store;
    }

    // Applies a projection and waits for it; true when its completion ran.
    static bool project(DictionaryStore& store, const QList<PersonalRecord>& records, bool loaded,
                        const std::optional<QString>& owner = std::nullopt) {
        // The callback writes to this local by reference, so the store has to be settled before
        // the function returns.
        bool completed = false;
        store.applySynced(records, loaded, owner, [&] { completed = true; });
        settle(store);
        return completed;
    }

    TempHome home;
    InMemoryKeychain keychain;
};

} // namespace

// Either a session in the keychain or an active personal owner is enough to hide the legacy words,
// even though the file is there and readable.
TEST_F(DictionaryStoreTest, LegacyWordsShowOnlyOnADeviceNobodySignedInOn) {
    struct Case {
        const char* name;
        bool signedIn;
        std::optional<QString> activeOwner;
        bool shown;
    };
    const Case cases[] = {
        {"fresh install", false, std::nullopt, true},
        {"signed in", true, std::nullopt, false},
        {"another personal owner", false, u"acct-1"_s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own home and keychain, so a session or active owner set by one does
        // not decide the next.
        TempHome caseHome;
        InMemoryKeychain caseKeychain;
        const QList<Word> legacy = {word(u"Velmora"_s), word(u"Kubernetes"_s, true)};
        writeFile(DictionaryStore::legacyFile(), DictionaryStore::encodeWords(legacy));
        if (c.signedIn) {
            AuthKeychain::replace(u"session"_s, u"token"_s);
        }
        if (c.activeOwner) {
            PersonalStorage::setActiveOwner(c.activeOwner);
        }
        const auto store = makeStore();
        EXPECT_EQ(store->words(), c.shown ? legacy : QList<Word>{});
        EXPECT_TRUE(store->isLoading()); // until the first projection
    }
}

// Without the drop, the late result would put "old" back into the list after the new load had
// begun.
TEST_F(DictionaryStoreTest, ALegacyResultOvertakenByALoadIsDropped) {
    writeFile(DictionaryStore::legacyFile(), DictionaryStore::encodeWords({word(u"old"_s)}));
    DictionaryStore store;
    store.beginLoading(); // before the legacy read comes back
    settle(store);
    EXPECT_TRUE(store.words().isEmpty());
}

// No settle follows the switch: the view has to be read within switchOwner itself, so that the
// list does not pass through an empty loading state.
TEST_F(DictionaryStoreTest, SwitchingToAnOwnerWithAViewShowsItAtOnce) {
    const QList<Word> view = {word(u"one"_s), word(u"two"_s), word(u"three"_s)};
    writeFile(DictionaryStore::viewFile(u"acct-1"_s), DictionaryStore::encodeWords(view));
    const auto store = makeStore();

    store->switchOwner(u"acct-1"_s);

    // In the same turn, before any queued work ran.
    EXPECT_EQ(store->words(), view);
    EXPECT_FALSE(store->isLoading());
    EXPECT_TRUE(store->loadingError().isEmpty());
}

// A missing view means nothing is known yet about the owner, which differs from a view holding an
// empty list. Switching must not create the file, or a later switch would find an empty view
// instead of none.
TEST_F(DictionaryStoreTest, SwitchingToAnOwnerWithoutViewOrRowsStaysLoading) {
    const auto store = makeStore();
    store->switchOwner(u"acct-2"_s);
    settle(*store);
    EXPECT_TRUE(store->words().isEmpty());
    EXPECT_TRUE(store->isLoading());
    EXPECT_FALSE(QFile::exists(DictionaryStore::viewFile(u"acct-2"_s)));
}

// A loaded projection settles what the owner has, so even an empty one is saved as a list and ends
// the loading state.
TEST_F(DictionaryStoreTest, ALoadedEmptyProjectionWritesAnEmptyPrivateView) {
    const auto store = makeStore();
    EXPECT_TRUE(project(*store, {}, true, u"local"_s));

    // Named by the SHA-256 of the five bytes "local".
    const QString view =
        Paths::appSupport() + u"/dict-view/"_s +
        QString::fromLatin1(QCryptographicHash::hash("local", QCryptographicHash::Sha256).toHex()) +
        u".json"_s;
    ASSERT_TRUE(QFile::exists(view));
    // An unreadable file yields "missing", which fails the comparison instead of passing for empty
    // content.
    EXPECT_EQ(AtomicFile::read(view).value_or("missing"), "[]");
    EXPECT_EQ(mode(view), 0600);
    EXPECT_EQ(mode(QFileInfo(view).absolutePath()), 0700);
    EXPECT_TRUE(store->words().isEmpty());
    EXPECT_FALSE(store->isLoading());
}

// Records match shown words by a key that ignores case and outer blanks. "Velmora" and " velmora "
// share one, so a match takes its date, 200, from the second word and its id from the first.
TEST_F(DictionaryStoreTest, ProjectionsCarryDatesAndIdsOverFromShownWords) {
    const QUuid firstId = QUuid::createUuid();
    const QUuid secondId = QUuid::createUuid();
    const QUuid recordId = QUuid::createUuid();
    // Two shown words with one key: the earlier date and the first id carry over.
    const QList<Word> shown = {Word{firstId, u"Velmora"_s, false, 500.0},
                               Word{secondId, u" velmora "_s, false, 200.0},
                               Word{QUuid::createUuid(), u"Qt"_s, false, 42.0}};
    writeFile(DictionaryStore::viewFile(u"acct-1"_s), DictionaryStore::encodeWords(shown));

    struct Case {
        const char* name;
        PersonalRecord record;
        std::optional<double> added; // none: carried over from the shown word
        std::optional<QUuid> id;
    };
    const auto text = [](const QString& t) {
        return PersonalValue::string(t);
    };
    // A date of zero or less counts as unset: -5 falls back to the shown 200, while 1000 ms is 1 s
    // after 1970. The record without "added" or a shown match takes its smallest nonzero clock, so
    // 0, 700 and 300 give 300 ms, which is 0.3 - 978307200 in seconds from 2001.
    const Case cases[] = {
        {"clocks 0, 700 and 300 give 0.3 s after 1970",
         record({{u"text"_s, text(u"fresh"_s)},
                 {u"type"_s, text(u"word"_s)},
                 {u"auto"_s, PersonalValue::boolean(true)}},
                {0, 700, 300}),
         0.3 - secondsFrom1970To2001, std::nullopt},
        {"\"added\" 0 with a shown key keeps the earlier shown date",
         record({{u"text"_s, text(u"VELMORA"_s)}, {u"added"_s, PersonalValue::number(0)}}), 200.0, firstId},
        {"\"added\" 0 without a shown key is the distant past",
         record({{u"text"_s, text(u"nobody"_s)}, {u"added"_s, PersonalValue::number(0)}}),
         DictionaryStore::distantPast, std::nullopt},
        {"a positive \"added\" wins",
         record({{u"text"_s, text(u"Qt"_s)}, {u"added"_s, PersonalValue::number(1000)}}),
         1.0 - secondsFrom1970To2001, std::nullopt},
        {"a valid id wins over the carried one",
         record({{u"text"_s, text(u"Velmora"_s)},
                 {u"id"_s, text(recordId.toString(QUuid::WithoutBraces))},
                 {u"added"_s, PersonalValue::number(-5)}}),
         200.0, recordId},
        {"an invalid id keeps the shown word's id",
         record({{u"text"_s, text(u"velmora"_s)},
                 {u"id"_s, text(u"not-a-uuid"_s)},
                 {u"added"_s, PersonalValue::number(0)}}),
         200.0, firstId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto store = makeStore();
        store->switchOwner(u"acct-1"_s);
        ASSERT_EQ(store->words().size(), 3);
        // The projection names acct-1, and a result is dropped when a different owner is active on
        // its arrival, so the two have to agree here.
        PersonalStorage::setActiveOwner(u"acct-1"_s);
        ASSERT_TRUE(project(*store, {c.record}, true, u"acct-1"_s));
        // The projection replaces the three shown words; they serve as a source of dates and ids
        // but do not stay in the list.
        ASSERT_EQ(store->words().size(), 1);
        const Word got = store->words().first();
        if (c.added) {
            EXPECT_DOUBLE_EQ(got.added, *c.added);
        }
        if (c.id) {
            EXPECT_EQ(got.id, *c.id);
        }
        // The loaded projection overwrote the view with its single word. Clearing the active owner
        // and putting the three words back gives the next case the same start, which the size
        // check after the switch relies on.
        PersonalStorage::setActiveOwner(std::nullopt);
        writeFile(DictionaryStore::viewFile(u"acct-1"_s), DictionaryStore::encodeWords(shown));
    }
}

// A missing text and an empty text differ: the first drops the record, the second makes a word.
// Five records therefore give three words, and got[2] is the fifth record.
TEST_F(DictionaryStoreTest, RecordsBecomeWordsInOrderWithTheirFields) {
    const auto store = makeStore();
    const QList<PersonalRecord> records = {
        textRecord(u"  spaced  "_s),
        record({{u"type"_s, PersonalValue::string(u"word"_s)}}), // no text: skipped
        record({{u"text"_s, PersonalValue::number(3)}}),         // not a text: skipped
        textRecord(QString()),                                   // an empty text is a word
        record({{u"text"_s, PersonalValue::string(u"auto"_s)}, {u"auto"_s, PersonalValue::boolean(true)}}),
    };
    ASSERT_TRUE(project(*store, records, true, u"local"_s));
    const QList<Word> got = store->words();
    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(got[0].text, u"  spaced  "_s);
    EXPECT_EQ(got[1].text, QString());
    EXPECT_TRUE(got[2].automatic);
    EXPECT_FALSE(got[0].automatic);
    // The view holds the same list, upper-case ids included.
    const QByteArray view = AtomicFile::read(DictionaryStore::viewFile(u"local"_s)).value_or(QByteArray());
    EXPECT_EQ(DictionaryStore::decodeWords(view), got);
    // QUuid::toString writes lower-case digits, hence the conversion before the search.
    EXPECT_TRUE(view.contains(got[0].id.toString(QUuid::WithoutBraces).toUpper().toUtf8()));
}

TEST_F(DictionaryStoreTest, AnUnloadedEmptyProjectionKeepsTheShownWords) {
    const QList<Word> view = words(3);
    writeFile(DictionaryStore::viewFile(u"local"_s), DictionaryStore::encodeWords(view));
    const auto store = makeStore();
    store->switchOwner(u"local"_s);
    // A failure leaves the view file alone, so switching to the same owner again still shows its
    // three words.
    store->failLoading(u"x"_s);
    store->switchOwner(u"local"_s);
    ASSERT_EQ(store->words(), view);
    // beginLoading empties the list and the switch refills it from the view file, so the
    // projection below meets words that came from disk, not from records.
    store->beginLoading();
    store->switchOwner(u"local"_s);

    // An empty list that is not loaded says nothing about the owner's real words, so it must
    // neither clear the list nor put the store back into loading.
    EXPECT_TRUE(project(*store, {}, false));
    EXPECT_EQ(store->words(), view);
    EXPECT_FALSE(store->isLoading());

    // A projection that is not loaded yet shows its words and keeps loading.
    EXPECT_TRUE(project(*store, {textRecord(u"a"_s)}, false));
    EXPECT_EQ(store->words().size(), 1);
    EXPECT_TRUE(store->isLoading());
}

// A failure and a new load treat the list differently: failLoading leaves the words in place
// beside the message, while beginLoading removes both.
TEST_F(DictionaryStoreTest, FailLoadingShowsTheMessageUntilTheNextProjection) {
    const auto store = makeStore();
    ASSERT_TRUE(project(*store, {textRecord(u"kept"_s)}, true, u"local"_s));
    const QString message = u"Personal data could not be opened. Existing data was preserved."_s;

    store->failLoading(message);
    EXPECT_EQ(store->loadingError(), message);
    EXPECT_FALSE(store->isLoading());
    EXPECT_EQ(store->words().size(), 1);

    EXPECT_TRUE(project(*store, {textRecord(u"kept"_s), textRecord(u"new"_s)}, true, u"local"_s));
    EXPECT_TRUE(store->loadingError().isEmpty());
    EXPECT_EQ(store->words().size(), 2);

    store->failLoading(message);
    store->beginLoading();
    EXPECT_TRUE(store->loadingError().isEmpty());
    EXPECT_TRUE(store->isLoading());
    EXPECT_TRUE(store->words().isEmpty());
}

// The completion stands for an accepted projection, so a caller must not count on it running: a
// dropped result is silent and leaves the list as it was.
TEST_F(DictionaryStoreTest, StaleProjectionsAreDroppedWithoutTheirCompletion) {
    const auto store = makeStore();
    bool completed = false;
    store->applySynced({textRecord(u"stale"_s)}, true, u"local"_s, [&] { completed = true; });
    store->beginLoading(); // a newer load renews the ticket
    settle(*store);
    EXPECT_FALSE(completed);
    EXPECT_TRUE(store->words().isEmpty());

    // A change of the active owner while projecting drops the result too.
    store->applySynced({textRecord(u"other"_s)}, true, u"local"_s, [&] { completed = true; });
    // The work was started for "local", but acct-9 is active on delivery, so applying it would put
    // one owner's words into another's list.
    PersonalStorage::setActiveOwner(u"acct-9"_s);
    settle(*store);
    EXPECT_FALSE(completed);
    EXPECT_TRUE(store->words().isEmpty());
}

// An edit belongs to the owner key in force when it is queued, not when it is replayed. Replay
// needs a loaded projection, a ready hook and a matching key; until the first two hold, edits stay
// queued.
TEST_F(DictionaryStoreTest, QueuedEditsReplayOnlyForTheCurrentOwnerKey) {
    const auto store = makeStore();
    bool ready = false;
    DictionaryStore::setReadyForChanges([&] { return ready; });
    QStringList ran;
    store->queueEdit([&] { ran << u"local-1"_s; });
    AuthKeychain::replace(u"session"_s, u"token"_s);
    Defaults::standard().set(u"email"_s, u"User@Example.com"_s);
    store->queueEdit([&] { ran << u"user"_s; });
    AuthKeychain::replace(u"session"_s, std::nullopt);
    store->queueEdit([&] { ran << u"local-2"_s; });

    project(*store, {}, false);
    EXPECT_TRUE(ran.isEmpty()); // not loaded
    project(*store, {}, true);
    EXPECT_TRUE(ran.isEmpty()); // personal data cannot take changes yet
    ready = true;
    project(*store, {}, true);
    // Signing out again restored the earlier key, so the edits from both signed-out spells run, in
    // the order they were queued.
    EXPECT_EQ(ran, (QStringList{u"local-1"_s, u"local-2"_s}));
    ran.clear();
    project(*store, {}, true);
    EXPECT_TRUE(ran.isEmpty()); // taken out once

    // Pruned when a new owner's data begins to load.
    store->queueEdit([&] { ran << u"dropped"_s; });
    // The same session and email return, yet the earlier "user" edit does not run below: the
    // replay for the signed-out owner had taken it out of the queue without running it.
    AuthKeychain::replace(u"session"_s, u"token"_s);
    store->queueEdit([&] { ran << u"kept"_s; });
    store->beginLoading();
    project(*store, {}, true);
    EXPECT_EQ(ran, QStringList{u"kept"_s});
    // The hook is static and captures the local flag by reference, so it has to be cleared before
    // the test returns.
    DictionaryStore::setReadyForChanges({});
}

// Speech terms are 8 built-in terms, up to 100 manual words and 130 built-in names: 8 + 0 + 130 =
// 138 for an empty dictionary, 8 + 100 + 130 = 238 for a full one. Retry terms leave out the
// names, giving 8 and 108.
TEST_F(DictionaryStoreTest, TermListsFollowTheWords) {
    struct Case {
        const char* name;
        QList<Word> words;
        qsizetype manual, speech, retry;
    };
    QList<Word> mixed = words(150, false, u"user"_s);
    mixed += words(20, true, u"found"_s);
    // Puts found10 at index 3 and user3 at index 160. Discovered words must be filtered out before
    // the cut to 100, as cutting first would leave 99 manual terms.
    std::swap(mixed[3], mixed[160]); // a discovered word among the first 100
    const Case cases[] = {
        {"empty dictionary", {}, 0, 138, 8},
        {"100 manual words", words(100), 100, 238, 108},
        {"150 user and 20 discovered words", mixed, 100, 238, 108},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome caseHome;
        InMemoryKeychain caseKeychain;
        writeFile(DictionaryStore::viewFile(u"local"_s), DictionaryStore::encodeWords(c.words));
        const auto store = makeStore();
        store->switchOwner(u"local"_s);
        const QStringList manual = store->manualTerms();
        EXPECT_EQ(manual.size(), c.manual);
        EXPECT_EQ(store->speechContextTerms().size(), c.speech);
        EXPECT_EQ(store->retryContextTerms().size(), c.retry);
        for (const QString& term : manual) {
            EXPECT_FALSE(term.startsWith(u"found"_s));
        }
        EXPECT_EQ(store->speechContextTerms().mid(0, 8), DictionaryStore::builtinTerms);
        // Manual words follow the 8 terms directly, which leaves the names for the end of the
        // list.
        EXPECT_EQ(store->speechContextTerms().mid(8, manual.size()), manual);
    }
    EXPECT_EQ(DictionaryStore::builtinNames.size(), 130);
    // Pins one entry by position, since the count alone would not notice a reordered list.
    EXPECT_EQ(DictionaryStore::builtinNames[123], u"Sparkle"_s); // entry 124
    EXPECT_EQ(DictionaryStore::builtinTerms.size(), 8);
}

// The lists are joined without trimming or removing repeats: one "npm" from the dictionary and two
// built in give 3, and "Claude Code", which the dictionary lacks, gives 2.
TEST_F(DictionaryStoreTest, TermsKeepDuplicatesAndBlanks) {
    writeFile(DictionaryStore::viewFile(u"local"_s),
              DictionaryStore::encodeWords({word(u"npm"_s), word(u" spaced "_s)}));
    const auto store = makeStore();
    store->switchOwner(u"local"_s);
    EXPECT_EQ(store->speechContextTerms().count(u"npm"_s), 3);
    EXPECT_EQ(store->speechContextTerms().count(u"Claude Code"_s), 2);
    EXPECT_TRUE(store->retryContextTerms().contains(u" spaced "_s));

    // 250 and 120 cap what a long dictionary adds.
    writeFile(DictionaryStore::viewFile(u"big"_s), DictionaryStore::encodeWords(words(100)));
    // The view is read at the switch, so a file written after the store was built still counts.
    store->switchOwner(u"big"_s);
    EXPECT_LE(store->speechContextTerms().size(), 250);
}

// A refused file is left byte for byte as it was, so whatever could still be recovered from it is
// not lost.
TEST_F(DictionaryStoreTest, DamagedFilesReadAsNoWordsAndStay) {
    const QByteArray valid = DictionaryStore::encodeWords({word(u"ok"_s)});
    // Blanks after the array keep the JSON valid, so the length alone can be the reason to refuse
    // this input.
    QByteArray huge(int(DictionaryStore::maxFileBytes) + 1024, ' ');
    huge.prepend(valid);
    struct Case {
        const char* name;
        QByteArray bytes;
        int words;
    };
    // The braces case is stricter than QUuid, which accepts that form itself. Letter case is
    // looser: ids are written in upper case but read in either.
    const Case cases[] = {
        {"empty", "", 0},
        {"truncated", valid.left(valid.size() - 3), 0},
        {"not JSON", "<plist/>", 0},
        {"not an array", R"({"id":"x"})", 0},
        {"wrong types", R"([{"id":"7D444840-9DC0-11D1-B245-5FFDCE74FAD2","text":1,"auto":false,"added":1}])",
         0},
        {"missing key", R"([{"id":"7D444840-9DC0-11D1-B245-5FFDCE74FAD2","text":"a","auto":false}])", 0},
        {"not a UUID",
         R"([{"id":"{7D444840-9DC0-11D1-B245-5FFDCE74FAD2}","text":"a","auto":false,"added":1}])", 0},
        {"too large", huge, 0},
        {"lower-case UUID is read",
         R"([{"id":"7d444840-9dc0-11d1-b245-5ffdce74fad2","text":"a","auto":true,"added":1.5}])", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome caseHome;
        InMemoryKeychain caseKeychain;
        // The same bytes go to both places, since the legacy read at construction and the view
        // read at the switch must judge them alike.
        writeFile(DictionaryStore::legacyFile(), c.bytes);
        writeFile(DictionaryStore::viewFile(u"acct-1"_s), c.bytes);
        const auto store = makeStore();
        EXPECT_EQ(store->words().size(), c.words);
        store->switchOwner(u"acct-1"_s);
        settle(*store);
        EXPECT_EQ(store->words().size(), c.words);
        EXPECT_EQ(AtomicFile::read(DictionaryStore::legacyFile()), c.bytes);
        EXPECT_EQ(AtomicFile::read(DictionaryStore::viewFile(u"acct-1"_s)), c.bytes);
    }
}
