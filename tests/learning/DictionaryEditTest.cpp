/*
 * Drives the dictionary's edits as a user would cause them: adding, renaming, deleting with undo
 * and redo, restoring and pasting lines. show() feeds a known list in as synced records, the test
 * edits it, and the visible words, the blocklist and the number of sync requests are compared. The
 * readiness gate, the recorders and the sync hook are static, so the fixture installs or clears
 * them around each test. Time comes from a test clock, which lets the delay before a sync be
 * stepped through.
 */
#include "backend/AccountServices.h"
#include "base/SerialQueue.h"
#include "learning/ContextualCorrectionStore.h"
#include "learning/DictionaryStore.h"
#include "learning/DictionaryUndo.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalSealedFile.h"
#include "platform/Defaults.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace Qt::Literals::StringLiterals;

namespace {

using Word = DictionaryStore::Word;

// An undo history as a window keeps it: registering outside a step starts a new undo, registering while an
// undo runs gives its redo and while a redo runs the next undo.
class RecordingUndo : public DictionaryUndo {
public:
    struct Step {
        QString name;
        std::function<void()> run;
    };

    // The two flags tell where a step belongs. While an undo runs, the step is its redo; otherwise
    // it goes on the undo list, both for a fresh edit and for a running redo.
    void registerStep(const QString& actionName, std::function<void()> step) override {
        Step made{actionName, std::move(step)};
        if (m_inUndo) {
            redoSteps.append(std::move(made));
        } else {
            undoSteps.append(std::move(made));
            // A fresh edit makes the remaining redos meaningless. A step registered by a running
            // redo must leave them alone, as they are still to come.
            if (!m_inRedo) {
                redoSteps.clear();
            }
        }
    }
    bool undo() { return run(undoSteps, m_inUndo); }
    bool redo() { return run(redoSteps, m_inRedo); }

    QList<Step> undoSteps;
    QList<Step> redoSteps;

private:
    // Returns whether there was a step to run, not whether the step achieved anything. The step
    // leaves the list before it runs because running it may register a new step, and the flag is
    // raised only for that time.
    static bool run(QList<Step>& steps, bool& flag) {
        if (steps.isEmpty()) {
            return false;
        }
        const Step step = steps.takeLast();
        flag = true;
        step.run();
        flag = false;
        return true;
    }
    bool m_inUndo = false;
    bool m_inRedo = false;
};

// addedMs serves twice: as the value of the added field and as the number stored with each of the
// four fields.
PersonalRecord wordRecord(const QString& text, qint64 addedMs, bool automatic = false) {
    PersonalRecord made;
    made.category = PersonalCategory::Words;
    const auto field = [&](const QString& name, const PersonalValue& value) {
        made.fields.insert(name, PersonalField{value, addedMs, u"op"_s});
    };
    field(u"type"_s, PersonalValue::string(u"word"_s));
    field(u"text"_s, PersonalValue::string(text));
    field(u"added"_s, PersonalValue::number(addedMs));
    field(u"auto"_s, PersonalValue::boolean(automatic));
    return made;
}

QStringList texts(const QList<Word>& words) {
    QStringList out;
    for (const Word& word : words) {
        out << word.text;
    }
    return out;
}

// A missing file reads as an empty set, so an empty result does not say whether a blocklist was
// ever written.
QSet<QString> blocklist() {
    return PersonalSealedFile::load<QSet<QString>>(ContextualCorrectionStore::blocklistFileName)
        .value_or(QSet<QString>{});
}

class DictionaryEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda reads the member when the store asks, so a test closes and opens the gate
        // just by assigning ready.
        DictionaryStore::setReadyForChanges([this] { return ready; });
        Backend::AccountServices::setVerifyBinding([this] { ++syncRequests; });
        store = std::make_unique<DictionaryStore>();
        settle();
    }
    void TearDown() override {
        // The store goes before its hooks. These are static and would otherwise carry over to the
        // next test, still pointing at this fixture or at locals of the test body.
        store.reset();
        DictionaryStore::setReadyForChanges({});
        DictionaryStore::setChangeRecorder({});
        DictionaryStore::setWordBatchRecorder({});
        Backend::AccountServices::setVerifyBinding({});
    }

    // Work on the queue can post events to this thread, and handling those can queue more work.
    // Three rounds let such a chain run out before a test looks at the result.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            store->io().drain();
            QCoreApplication::processEvents();
        }
    }

    // Shows the given texts, first newest: "a" added at 3000 ms, "b" at 2000 ms...
    void show(const QStringList& list) {
        QList<PersonalRecord> records;
        // Each text is one second older than the one before it. With three texts they get 4000,
        // 3000 and 2000 ms, so sorting newest first gives back the order of the list.
        qint64 added = 1'000 * (list.size() + 1);
        for (const QString& text : list) {
            records.append(wordRecord(text, added));
            added -= 1'000;
        }
        store->applySynced(records, true, u"local"_s);
        settle();
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(texts(store->words()), list);
        // Forgets requests caused by the setup, so that a test counts only those of its own edits.
        syncRequests = 0;
    }

    // Compares texts exactly, including case. Texts that are not listed are skipped silently, so
    // the result can be smaller than asked for or empty.
    QSet<QUuid> idsOf(const QStringList& wanted) const {
        QSet<QUuid> ids;
        for (const Word& word : store->words()) {
            if (wanted.contains(word.text)) {
                ids.insert(word.id);
            }
        }
        return ids;
    }

    TempHome home;
    InMemoryKeychain keychain;
    TestClock clock;
    bool ready = true;
    int syncRequests = 0;
    std::unique_ptr<DictionaryStore> store;
};

} // namespace

TEST_F(DictionaryEditTest, AddChecksTheTextAndPutsTheWordFirst) {
    const QString sixty(60, u'x');
    struct Case {
        const char* name;
        QString text;
        bool added;
        QString shown; // the first word afterwards
    };
    // The limit of sixty counts characters as a reader sees them. The thumb with its skin tone is
    // 4 UTF-16 units, so sixty of them are 240 units and still fit. Trimming comes before the
    // check for duplicates, which ignores case.
    const Case cases[] = {
        {"duplicate ignoring case, between blanks", u"  Foo \n"_s, false, u"foo"_s},
        {"blank", u" \n\t "_s, false, u"foo"_s},
        {"sixty characters", sixty, true, sixty},
        {"sixty-one characters", sixty + u"y"_s, false, u"foo"_s},
        {"sixty emoji are sixty characters", QString(u"👍🏽"_s).repeated(60), true,
         QString(u"👍🏽"_s).repeated(60)},
        {"trimmed", u"\t Kubernetes \n"_s, true, u"Kubernetes"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shows the same two words again for each case, so a word added in one round does not turn
        // up in the next.
        show({u"foo"_s, u"bar"_s});
        EXPECT_EQ(store->add(c.text), c.added);
        EXPECT_EQ(store->words().first().text, c.shown);
        EXPECT_EQ(store->words().size(), c.added ? 3 : 2);
        if (c.added) {
            EXPECT_FALSE(store->words().first().automatic);
        }
    }
}

TEST_F(DictionaryEditTest, AddingABlockedWordTakesItOffTheBlocklist) {
    show({u"foo"_s});
    // The blocklist holds the lower-case form, and adding Velmora has to find it there. The other
    // entry must stay.
    PersonalSealedFile::save(QSet<QString>{u"velmora"_s, u"other"_s},
                             ContextualCorrectionStore::blocklistFileName);
    ASSERT_TRUE(store->add(u"Velmora"_s));
    EXPECT_EQ(texts(store->words()), (QStringList{u"Velmora"_s, u"foo"_s}));
    EXPECT_EQ(blocklist(), QSet<QString>{u"other"_s});
}

TEST_F(DictionaryEditTest, RenameReplacesTheWordInOneStepOrNotAtAll) {
    struct Case {
        const char* name;
        QString from;
        QString to;
        QStringList after;
    };
    // A word may take its own text in another case, but not the text of a different word ignoring
    // case. A successful rename puts the word first: baz moves from the end to the front as Qux.
    const Case cases[] = {
        {"letter case only", u"Foo"_s, u"foo"_s, {u"foo"_s, u"bar"_s, u"baz"_s}},
        {"new text, trimmed", u"baz"_s, u" Qux \n"_s, {u"Qux"_s, u"Foo"_s, u"bar"_s}},
        {"another word's text ignoring case", u"Foo"_s, u"BAR"_s, {u"Foo"_s, u"bar"_s, u"baz"_s}},
        {"the same text", u"Foo"_s, u"Foo "_s, {u"Foo"_s, u"bar"_s, u"baz"_s}},
        {"blank", u"Foo"_s, u"  "_s, {u"Foo"_s, u"bar"_s, u"baz"_s}},
        {"sixty-one characters keeps the word", u"bar"_s, QString(61, u'x'), {u"Foo"_s, u"bar"_s, u"baz"_s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        show({u"Foo"_s, u"bar"_s, u"baz"_s});
        // Copied because the rename replaces the list's content, and a reference into it could
        // dangle. The case must name a listed word, since the search result is used unchecked.
        const Word before = *std::find_if(store->words().cbegin(), store->words().cend(),
                                          [&](const Word& w) { return w.text == c.from; });
        store->rename(before.id, c.to);
        EXPECT_EQ(texts(store->words()), c.after);
        // The first text is still Foo exactly in the cases where the rename was refused, so this
        // picks the successful ones.
        if (c.after.first() != u"Foo"_s) {
            EXPECT_NE(store->words().first().id, before.id); // a new word of the user's own
            EXPECT_FALSE(store->words().first().automatic);
        }
    }
}

TEST_F(DictionaryEditTest, RemoveBlocksTheWordsAndKeepsTheOrder) {
    show({u"one"_s, u"Two"_s, u"three"_s, u"four"_s});
    // An id that is not listed removes nothing and reports false.
    EXPECT_FALSE(store->remove({QUuid::createUuid()}));
    EXPECT_TRUE(store->remove(idsOf({u"Two"_s, u"four"_s})));
    EXPECT_EQ(texts(store->words()), (QStringList{u"one"_s, u"three"_s}));
    // Removed words are blocked in lower case: Two goes in as two.
    EXPECT_EQ(blocklist(), (QSet<QString>{u"two"_s, u"four"_s}));
}

TEST_F(DictionaryEditTest, RestoreSkipsListedTextsButUnblocksThem) {
    show({u"one"_s, u"two"_s});
    PersonalSealedFile::save(QSet<QString>{u"one"_s, u"gone"_s},
                             ContextualCorrectionStore::blocklistFileName);
    // ONE equals the listed one apart from case, so it is not added a second time, yet its entry
    // leaves the blocklist. The date 1e9 of the second word is later than that of the shown words,
    // which puts it first.
    const Word again{QUuid::createUuid(), u"ONE"_s, false, 99.0};
    const Word gone{QUuid::createUuid(), u"gone"_s, true, 1e9};
    EXPECT_TRUE(store->restore({again, gone}));
    EXPECT_EQ(texts(store->words()), (QStringList{u"gone"_s, u"one"_s, u"two"_s})); // newest first
    EXPECT_EQ(store->words().first(), gone);                                        // id, flag and date kept
    EXPECT_TRUE(blocklist().isEmpty());
}

TEST_F(DictionaryEditTest, DeleteUndoAndRedoAlternateWithTheirActionName) {
    show({u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s});
    const QList<Word> before = store->words();
    RecordingUndo undo;
    // The deleted words are not adjacent, so the undo has to sort them back between a and d and
    // cannot just insert a block.
    store->deleteWords(idsOf({u"b"_s, u"c"_s, u"e"_s}), &undo);
    EXPECT_EQ(texts(store->words()), (QStringList{u"a"_s, u"d"_s}));
    ASSERT_EQ(undo.undoSteps.size(), 1);
    EXPECT_EQ(undo.undoSteps.first().name, u"Delete Words"_s);

    // The second round runs on the steps that the first one registered, which shows that undo and
    // redo keep producing each other.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(undo.undo());
        EXPECT_EQ(store->words(), before); // ids and dates back, sorted newest first
        ASSERT_EQ(undo.redoSteps.size(), 1);
        EXPECT_EQ(undo.redoSteps.first().name, u"Delete Words"_s);
        ASSERT_TRUE(undo.redo());
        EXPECT_EQ(texts(store->words()), (QStringList{u"a"_s, u"d"_s}));
        ASSERT_EQ(undo.undoSteps.size(), 1);
    }

    // One word: the singular name. A removal of nothing registers nothing.
    RecordingUndo single;
    store->deleteWords(idsOf({u"a"_s}), &single);
    ASSERT_EQ(single.undoSteps.size(), 1);
    EXPECT_EQ(single.undoSteps.first().name, u"Delete Word"_s);
    store->deleteWords({QUuid::createUuid()}, &single);
    EXPECT_EQ(single.undoSteps.size(), 1);
}

TEST_F(DictionaryEditTest, AFailedStepEndsTheUndoChain) {
    show({u"a"_s, u"b"_s});
    RecordingUndo undo;
    store->deleteWords(idsOf({u"a"_s}), &undo);
    bool refuse = true;
    // Installed after the deletion, so that one still goes through and leaves an undo step. From
    // here on the recorder refuses each change while refuse is set.
    DictionaryStore::setChangeRecorder([&](const QList<Word>&, const QList<Word>&) { return !refuse; });
    // True only because there was a step to run. The restore within it is refused, and without a
    // restored word no redo is registered.
    ASSERT_TRUE(undo.undo());
    EXPECT_EQ(texts(store->words()), QStringList{u"b"_s}); // the change was refused
    EXPECT_TRUE(undo.redoSteps.isEmpty());                 // and nothing is left to redo

    // A refused edit changes nothing and says so.
    EXPECT_FALSE(store->add(u"new"_s));
    EXPECT_FALSE(store->remove(idsOf({u"b"_s})));
    EXPECT_EQ(texts(store->words()), QStringList{u"b"_s});
    refuse = false;
    EXPECT_TRUE(store->add(u"new"_s));
}

TEST_F(DictionaryEditTest, TheRecorderSeesTheNewAndTheCurrentList) {
    show({u"a"_s, u"b"_s});
    QStringList seen;
    // The recorder is asked before the change takes effect: next is the proposed list and current
    // the one still shown. Returning true lets the edit through.
    DictionaryStore::setChangeRecorder([&](const QList<Word>& next, const QList<Word>& current) {
        seen << texts(next).join(u',') + u" <- "_s + texts(current).join(u',');
        return true;
    });
    store->remove(idsOf({u"a"_s}));
    store->add(u"c"_s);
    // Removing a from a,b proposes b; adding c then proposes c,b, while b alone is still current.
    EXPECT_EQ(seen, (QStringList{u"b <- a,b"_s, u"c,b <- b"_s}));
}

TEST_F(DictionaryEditTest, EditsWaitForPersonalDataAndComeBackWithoutUndo) {
    show({u"a"_s, u"b"_s, u"c"_s});
    ready = false;
    RecordingUndo undo;
    store->deleteWords(idsOf({u"a"_s}), &undo);
    store->rename(*idsOf({u"b"_s}).begin(), u"B2"_s);
    store->addLines(u"x\ny"_s);
    // False means not added now. The word is kept all the same and appears after the replay below.
    EXPECT_FALSE(store->add(u"z"_s));
    EXPECT_EQ(texts(store->words()), (QStringList{u"a"_s, u"b"_s, u"c"_s}));

    // The next loaded projection replays them in order, through the gate again.
    ready = true;
    const QList<Word> shown = store->words();
    QList<PersonalRecord> same;
    for (const Word& word : shown) {
        // Turns a word's date back into the milliseconds of a record. Dates of words count seconds
        // from a start that lies 978307200 seconds after the records' zero, so the word shown with
        // 4000 ms has the date 4 - 978307200 and comes back as 4000.
        same.append(wordRecord(word.text, qint64((word.added + 978307200.0) * 1000)));
    }
    store->applySynced(same, true, u"local"_s);
    settle();
    // Step by step: deleting a leaves b,c; the rename gives B2,c; the lines x and y go in front
    // one after the other, giving y,x,B2,c; z comes last and so stands first.
    EXPECT_EQ(texts(store->words()), (QStringList{u"z"_s, u"y"_s, u"x"_s, u"B2"_s, u"c"_s}));
    // The deletion was given an undo history when it was requested, but its replay registers
    // nothing there.
    EXPECT_TRUE(undo.undoSteps.isEmpty());
}

TEST_F(DictionaryEditTest, AddLinesSkipsWhatAddWouldRefuse) {
    show({u"Existing"_s});
    QStringList lines;
    for (int i = 0; i < 10'000; ++i) {
        lines << u"word %1"_s.arg(i % 5'000); // every line twice
    }
    // Only the last of these five is new. Its blanks and the carriage return are trimmed, while
    // the others are empty, blank, a duplicate ignoring case, or one character too long.
    lines << u""_s << u"   "_s << u"EXISTING"_s << QString(61, u'x') << u"  last \r"_s;
    store->addLines(lines.join(u'\n'));
    const QList<Word> words = store->words();
    // 5,000 distinct lines, the word already shown and "last" make 5,002.
    ASSERT_EQ(words.size(), 5'002);
    EXPECT_EQ(words.first().text, u"last"_s); // each line first in turn
    EXPECT_EQ(words.at(1).text, u"word 4999"_s);
    EXPECT_EQ(words.last().text, u"Existing"_s);

    // With the account binding's batch recorder, the text goes there as typed.
    QString handed;
    // With this recorder set, addLines hands over the whole text unsplit and leaves the list
    // alone, which is why the count below stays the same.
    DictionaryStore::setWordBatchRecorder([&](const QString& text) { handed = text; });
    store->addLines(u"p\nq"_s);
    EXPECT_EQ(handed, u"p\nq"_s);
    EXPECT_EQ(store->words().size(), 5'002);
}

TEST_F(DictionaryEditTest, EditsInARowAskForOneSync) {
    show({u"a"_s});
    for (int i = 0; i < 5; ++i) {
        store->add(u"w%1"_s.arg(i));
        // The adds happen at 0, 200, 400, 600 and 800 ms, and the clock stands at 1,000 ms after
        // the loop.
        clock.advance(200);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(syncRequests, 0);
    // 200 ms have already passed since the last add, so 1,300 more complete the delay of 1,500.
    // The further 5,000 ms below show that the request does not repeat.
    clock.advance(1'500 - 200);
    QCoreApplication::processEvents();
    EXPECT_EQ(syncRequests, 1);
    clock.advance(5'000);
    QCoreApplication::processEvents();
    EXPECT_EQ(syncRequests, 1);
}

TEST_F(DictionaryEditTest, TheUndoActionNameFollowsTheCountAndTheLanguage) {
    struct Case {
        const char* language;
        qsizetype count;
        QString name;
    };
    // English has a singular and a plural name; the Chinese name is the same for any count here.
    const Case cases[] = {
        {"en", 1, u"Delete Word"_s},
        {"en", 2, u"Delete Words"_s},
        {"zh-Hans", 1, u"删除词条"_s},
        {"zh-Hans", 3, u"删除词条"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        Defaults::standard().set(u"language"_s, QString::fromLatin1(c.language));
        EXPECT_EQ(DictionaryStore::deleteActionName(c.count), c.name);
    }
    // The undo test above compares English names, so the language does not stay on Chinese.
    Defaults::standard().set(u"language"_s, u"en"_s);
}
