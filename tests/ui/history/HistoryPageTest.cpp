#include "ui/history/HistoryPage.h"

#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "history/HistoryReclean.h"
#include "history/HistoryRetry.h"
#include "history/HistoryStore.h"
#include "platform/AudioPlayer.h"
#include "platform/Defaults.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"
#include "ui/MainView.h"
#include "ui/history/HistoryAudio.h"
#include "ui/history/HistoryRows.h"
#include "ui/history/PlaybackBar.h"
#include "ui/kit/FocusTrap.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/kit/PageControls.h"
#include "ui/settings/PanelState.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Members are destroyed in reverse order, so the store goes before the state it was given, and
// both go before the keychain and the home directory. Keep that order when adding members. Pages
// are locals of the test bodies and so are gone before the store they point to.
class HistoryPageTest : public ::testing::Test {
protected:
    // The settings are made before the store is constructed, so it starts with them in place. The
    // language is fixed because the tests compare visible labels with their English text.
    HistoryPageTest() {
        state.setSaveHistory(true);
        state.setHistoryDays(0);
        state.setLanguage(AppLanguage::en);
        store = std::make_unique<HistoryStore>(
            Paths::appSupport(),
            [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false,
            state);
        settle();
    }

    void settle() {
        // Work finished on the store's queue can post events to this thread, and handling those
        // can queue more work, so the two are pumped in turn. The first return is possible at
        // round 4, so at least five rounds run even when the store looks idle at once. After 2000
        // rounds the test is marked as failed but goes on.
        for (int round = 0; round < 2000; ++round) {
            store->io().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (!store->isBusy() && round > 3) {
                return;
            }
        }
        ADD_FAILURE() << "the store stayed busy";
    }

    // Entry i is i minutes older than the first; texts "entry i".
    QList<QUuid> addEntries(int count, const std::function<void(int, HistoryStore::NewEntry&)>& adjust = {}) {
        QList<QUuid> ids;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Counts down so that the oldest entry is added first, while prepending turns the ids
        // round again: for a count of 3 the loop adds entries 2, 1, 0 and returns ids where ids[0]
        // is entry 0, the newest.
        for (int i = count - 1; i >= 0; --i) {
            HistoryStore::NewEntry made;
            made.id = QUuid::createUuid();
            made.date = now - i * 60'000;
            made.raw = u"raw %1"_s.arg(i);
            made.clean = u"entry %1"_s.arg(i);
            if (adjust) {
                // Runs after the defaults are filled in, so a test overrides just the fields it
                // cares about.
                adjust(i, made);
            }
            // The id has to be taken before the entry is moved into the store on the next line.
            ids.prepend(made.id);
            store->addEntry(std::move(made));
        }
        settle();
        return ids;
    }

    // Returns a page whose whole list has arrived. A timeout is recorded as a failure without
    // stopping the test, so the caller gets a page in either case. The page keeps a plain pointer
    // to the store and must not outlive it.
    std::unique_ptr<DesktopHistoryPage> shownPage() {
        auto page = std::make_unique<DesktopHistoryPage>(state, store.get());
        OffscreenRender::settle(*page, {980, 660});
        page->show();
        EXPECT_TRUE(waitUntil([&] { return !page->isLoading(); }));
        return page;
    }

    // The count must be read before the action that causes the rebuild. Read afterwards, it could
    // already include that build, and the wait would then run until it times out.
    static void waitForBuild(DesktopHistoryPage& page, quint64 before) {
        EXPECT_TRUE(waitUntil([&] { return page.appliedBuilds() > before; }));
    }

    // Gives an empty string both when nothing is selected and when the selected id is not in the
    // model, so comparing it with a real text also checks that there is a selection.
    static QString selectedClean(const DesktopHistoryPage& page) {
        const HistoryEntry* entry = page.selection() ? page.model().find(*page.selection()) : nullptr;
        return entry ? entry->clean : QString();
    }

    TempHome home;
    InMemoryKeychain keychain;
    AppState state{Defaults::standard()};
    std::unique_ptr<HistoryStore> store;
};

} // namespace

// The first page shows from the store's entries before the whole list is built; when the whole list
// arrives, what the user did meanwhile (another row selected, the list scrolled) stays.
TEST_F(HistoryPageTest, TheFirstPageShowsBeforeTheWholeListAndKeepsItsPlace) {
    // A page holds 30 entries, so 100 entries make four pages: three full ones and a last one of
    // 10.
    addEntries(100);
    // Shown and laid out by posted events alone: the build waits for a timer, so the whole list cannot
    // have arrived yet.
    auto page = std::make_unique<DesktopHistoryPage>(state, store.get());
    page->setAttribute(Qt::WA_DontShowOnScreen, true);
    page->resize(980, 660);
    page->show();
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::sendPostedEvents();
    }
    EXPECT_TRUE(page->isLoading());
    EXPECT_FALSE(page->model().isComplete());
    // Just the first page's entries are in the model here, yet the page bar below already counts
    // ceil(100 / 30) = 4 pages, so its number cannot come from the model's current length.
    EXPECT_EQ(page->model().order.size(), 30);
    EXPECT_EQ(page->rows().size(), 30);
    EXPECT_EQ(page->pageBar()->pages(), 4);
    EXPECT_EQ(selectedClean(*page), u"entry 0"_s);
    EXPECT_FALSE(page->emptyMessage());

    // Entry 0 is selected by default, so moving to entry 1 makes a selection that was kept
    // distinguishable from one that was reset.
    page->move(1);
    QScrollBar* scroll = page->listScroll()->verticalScrollBar();
    // A scroll bar clamps its value to its maximum. Without this check a list that is too short
    // would make the later comparison with 200 fail for a misleading reason.
    ASSERT_GT(scroll->maximum(), 200);
    scroll->setValue(200);
    // A QPointer turns null when its row is destroyed. A plain pointer could by chance equal a new
    // row allocated at the same address and hide a rebuild.
    const QPointer<HistoryListRow> firstRow = page->rows().first();

    EXPECT_TRUE(waitUntil([&] { return !page->isLoading(); }));
    OffscreenRender::settle();
    EXPECT_TRUE(page->model().isComplete());
    EXPECT_EQ(page->model().order.size(), 100);
    EXPECT_EQ(selectedClean(*page), u"entry 1"_s);
    EXPECT_EQ(page->page(), 0);
    EXPECT_EQ(scroll->value(), 200);
    EXPECT_EQ(page->rows().first(), firstRow.data()); // the rows stayed
    EXPECT_EQ(page->pageBar()->pages(), 4);

    // The argument is an offset, not a page number: 0 + 3 is the last page, which starts at entry
    // 3 * 30 = 90 and has 10 rows left.
    page->changePage(3);
    EXPECT_EQ(page->page(), 3);
    EXPECT_EQ(selectedClean(*page), u"entry 90"_s);
    EXPECT_EQ(page->rows().size(), 10);
}

TEST_F(HistoryPageTest, KeysMoveTheSelectionAcrossPages) {
    // One more than a full page, so that the second page consists of a single row and both edges
    // are a few keys away.
    addEntries(31);
    const auto page = shownPage();
    ASSERT_EQ(page->model().order.size(), 31);
    EXPECT_EQ(selectedClean(*page), u"entry 0"_s);
    EXPECT_EQ(page->rows().size(), 30);
    EXPECT_EQ(page->pageBar()->pages(), 2);

    page->list()->setFocus();
    QTest::keyClick(page->list(), Qt::Key_Up); // on the first entry: stays
    EXPECT_EQ(selectedClean(*page), u"entry 0"_s);
    // 29 steps from entry 0 reach entry 29, the last row of page 0; the next key has to turn the
    // page.
    for (int i = 0; i < 29; ++i) {
        QTest::keyClick(page->list(), Qt::Key_Down);
    }
    EXPECT_EQ(selectedClean(*page), u"entry 29"_s);
    EXPECT_EQ(page->page(), 0);
    QTest::keyClick(page->list(), Qt::Key_Down);
    EXPECT_EQ(selectedClean(*page), u"entry 30"_s);
    EXPECT_EQ(page->page(), 1);
    ASSERT_EQ(page->rows().size(), 1);
    EXPECT_TRUE(page->rows()[0]->isSelected());
    EXPECT_EQ(page->detail()->entry().clean, u"entry 30"_s);
    QTest::keyClick(page->list(), Qt::Key_Down); // on the last entry: stays
    EXPECT_EQ(selectedClean(*page), u"entry 30"_s);

    // Paging selects the first entry of the new page; next on the last page does nothing.
    page->changePage(1);
    EXPECT_EQ(page->page(), 1);
    EXPECT_EQ(selectedClean(*page), u"entry 30"_s);
    page->changePage(-1);
    EXPECT_EQ(page->page(), 0);
    EXPECT_EQ(selectedClean(*page), u"entry 0"_s);
    QTest::mouseClick(page->pageBar()->nextButton(), Qt::LeftButton);
    EXPECT_EQ(page->page(), 1);
    EXPECT_EQ(selectedClean(*page), u"entry 30"_s);

    // A click selects the row and gives the list the focus.
    page->changePage(-1);
    // Going back a page selected entry 0, so row 4 is entry 4 and the click has to move the
    // selection off row 0.
    HistoryListRow* fifth = page->rows()[4];
    QTest::mouseClick(fifth, Qt::LeftButton);
    EXPECT_EQ(selectedClean(*page), u"entry 4"_s);
    EXPECT_TRUE(fifth->isSelected());
    EXPECT_FALSE(page->rows()[0]->isSelected());
}

TEST_F(HistoryPageTest, SearchAndFilterRebuildAndTellWhatIsEmpty) {
    {
        // The block destroys this page before entries are added, so the page further down is built
        // from a store that already has them.
        const auto empty = shownPage();
        ASSERT_TRUE(empty->emptyMessage());
        EXPECT_EQ(empty->emptyMessage()->text(), u"No history yet"_s);
        EXPECT_FALSE(empty->selection());
        EXPECT_EQ(empty->pageBar()->pages(), 1);
    }
    addEntries(3, [](int i, HistoryStore::NewEntry& made) {
        if (i == 2) {
            made.clean = u"Weather report"_s;
        }
    });
    const auto page = shownPage();
    page->changePage(0);

    quint64 before = page->appliedBuilds();
    page->header()->openSearch();
    // Typed in capitals against the text "Weather report", so a match also shows that the search
    // ignores case.
    QTest::keyClicks(page->header()->searchField(), u"WEATHER"_s);
    // The wait restarts with each key: nothing is applied at once.
    QCoreApplication::processEvents();
    EXPECT_EQ(page->appliedBuilds(), before);
    EXPECT_EQ(page->page(), 0);
    waitForBuild(*page, before);
    EXPECT_EQ(page->model().order.size(), 1);
    EXPECT_EQ(selectedClean(*page), u"Weather report"_s);

    before = page->appliedBuilds();
    // Read as a regular expression this would match any text, even an empty one. Finding nothing
    // shows that the search takes the characters literally.
    page->setSearch(u"[a-z]*"_s);
    waitForBuild(*page, before);
    ASSERT_TRUE(page->emptyMessage());
    EXPECT_EQ(page->emptyMessage()->text(), u"Nothing matches."_s);
    EXPECT_FALSE(page->selection());
    EXPECT_FALSE(page->detail());

    before = page->appliedBuilds();
    page->setSearch({});
    waitForBuild(*page, before);
    EXPECT_EQ(page->model().order.size(), 3);
    EXPECT_EQ(selectedClean(*page), u"entry 0"_s);

    before = page->appliedBuilds();
    // None of the three entries passes this pill's filter; pill 0 below lets them through again,
    // and the selection returns to the first entry.
    QTest::mouseClick(page->filterPills()->pill(2), Qt::LeftButton);
    waitForBuild(*page, before);
    EXPECT_EQ(page->emptyMessage()->text(), u"Nothing matches."_s);
    before = page->appliedBuilds();
    QTest::mouseClick(page->filterPills()->pill(0), Qt::LeftButton);
    waitForBuild(*page, before);
    EXPECT_EQ(selectedClean(*page), u"entry 0"_s);
}

TEST_F(HistoryPageTest, TheListIsATabStopOnlyWhileItHasCardsToShowTheFocusOn) {
    // Returns the widget inside the scroll area, which is the one that takes the focus, and null
    // when the area is not found.
    const auto listOf = [](DesktopHistoryPage& page) {
        auto* scroll = page.findChild<QScrollArea*>(u"history-list"_s);
        return scroll ? scroll->widget() : nullptr;
    };
    {
        const auto empty = shownPage();
        ASSERT_TRUE(empty->emptyMessage());
        ASSERT_TRUE(listOf(*empty));
        EXPECT_FALSE(FocusTrap::chain(empty.get()).contains(listOf(*empty)));
    }
    addEntries(2);
    const auto page = shownPage();
    // The pointer is taken once and checked after each rebuild, so the test relies on the list
    // widget staying the same while its cards change.
    QWidget* list = listOf(*page);
    EXPECT_TRUE(FocusTrap::chain(page.get()).contains(list));
    // A search that leaves nothing takes it out of the Tab order; one that finds cards puts it back.
    quint64 before = page->appliedBuilds();
    page->setSearch(u"nothing like it"_s);
    waitForBuild(*page, before);
    ASSERT_TRUE(page->emptyMessage());
    EXPECT_FALSE(FocusTrap::chain(page.get()).contains(list));
    before = page->appliedBuilds();
    page->setSearch({});
    waitForBuild(*page, before);
    EXPECT_TRUE(FocusTrap::chain(page.get()).contains(list));
}

TEST_F(HistoryPageTest, AHistoryThatCannotBeOpenedSaysSoInsteadOfEmpty) {
    // The store is destroyed first so that it no longer has the database open when the file is
    // removed.
    store.reset();
    const QString database = Paths::appSupport() + u"/accounts/"_s +
                             HistoryStore::accountFolderName(u"local"_s) + u"/history-v2.sqlite"_s;
    // Asserting the removal also proves that the path is the one the store really used; with a
    // wrong path the rest of the test would prove nothing.
    ASSERT_TRUE(QFile::remove(database));
    // A directory in the database's place cannot be opened as a file, which makes the new store
    // fail to open its storage without depending on file permissions.
    ASSERT_TRUE(QDir().mkpath(database));
    store = std::make_unique<HistoryStore>(
        Paths::appSupport(),
        [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false, state);
    settle();
    // Confirms the failure on the store's side first, so that a wrong message below can be put
    // down to the page.
    ASSERT_TRUE(store->storageFailed());
    const auto page = shownPage();
    ASSERT_TRUE(page->emptyMessage());
    EXPECT_EQ(page->emptyMessage()->text(), u"History could not be opened. Original data was preserved."_s);
}

TEST_F(HistoryPageTest, SelectionFollowsDeletionsAndAdditionsElsewhere) {
    const QList<QUuid> ids = addEntries(35);
    const auto page = shownPage();
    // Page 1 starts at entry 30 and holds the last 5 of the 35 entries.
    page->changePage(1);
    EXPECT_EQ(selectedClean(*page), u"entry 30"_s);

    // An entry added while another is selected keeps the selection and the page.
    quint64 before = page->appliedBuilds();
    // The new entry is dated now and goes to the top, which moves entry 30 from position 30 to 31.
    // That is still on page 1, so neither the selection nor the page has a reason to change.
    addEntries(1, [](int, HistoryStore::NewEntry& made) { made.clean = u"newest"_s; });
    waitForBuild(*page, before);
    EXPECT_EQ(selectedClean(*page), u"entry 30"_s);
    EXPECT_EQ(page->page(), 1);
    EXPECT_EQ(page->model().at(page->model().sections.first().first).clean, u"newest"_s);

    // The selected entry deleted elsewhere: the first entry, page 0.
    before = page->appliedBuilds();
    // The ids list was made before "newest" was added, so ids[30] is still entry 30, the selected
    // one.
    store->deleteEntry(ids[30]);
    // The rebuild may already be applied while the store settles. The wait that follows still
    // works, because the count was read before the deletion.
    settle();
    waitForBuild(*page, before);
    EXPECT_EQ(selectedClean(*page), u"newest"_s);
    EXPECT_EQ(page->page(), 0);
}

TEST_F(HistoryPageTest, CopyOnACancelledEntryCopiesItsRawTextWithAToast) {
    addEntries(2, [](int i, HistoryStore::NewEntry& made) {
        if (i == 0) {
            made.cancelled = true;
            // The raw and clean texts differ just in the capital and the full stop, enough to tell
            // which of them was copied.
            made.raw = u"what was said"_s;
            made.clean = u"What was said."_s;
        }
    });
    const auto page = shownPage();
    page->list()->setFocus();
    // Cleared so that text left on the clipboard earlier cannot satisfy the comparison.
    QApplication::clipboard()->clear();
    QTest::keyClick(page->list(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), u"what was said"_s);
    EXPECT_EQ(page->toastText(), u"Copied"_s);
    EXPECT_TRUE(page->rows()[0]->secondLine().endsWith(u" · Cancelled"_s));
    // The detail of a cancelled entry offers the raw copy and no source section.
    EXPECT_TRUE(page->detail()->findChild<QAbstractButton*>(u"history-copy-raw"_s));
    EXPECT_FALSE(page->detail()->findChild<QAbstractButton*>(u"history-copy"_s));
    EXPECT_FALSE(page->detail()->findChild<QAbstractButton*>(u"history-show-raw"_s));
    EXPECT_EQ(page->detail()->bodyLabel()->text(), u"what was said"_s);
    // The toast has to go away by itself; the long limit leaves room for its display time on a
    // slow machine.
    EXPECT_TRUE(waitUntil([&] { return page->toastText().isEmpty(); }, 30'000));

    // The other entry's source section expands to its raw text.
    QTest::keyClick(page->list(), Qt::Key_Down);
    auto* toggle = page->detail()->findChild<QAbstractButton*>(u"history-show-raw"_s);
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->text(), u"Show original"_s);
    ASSERT_TRUE(waitUntil([&] { return toggle->isVisible() && toggle->height() > 0; })); // laid out
    QTest::mouseClick(toggle, Qt::LeftButton);
    // The label with the raw text does not exist until the section is opened, so the test waits
    // for it to appear, not for it to become visible.
    ASSERT_TRUE(
        waitUntil([&] { return page->detail()->findChild<QLabel*>(u"history-raw-text"_s) != nullptr; }));
    EXPECT_EQ(page->detail()->findChild<QLabel*>(u"history-raw-text"_s)->text(), u"raw 1"_s);
}

TEST_F(HistoryPageTest, PlaybackStopsWhenTheSelectionMoves) {
    // Plays nothing and stays at position 0 of a duration of 1, so playback does not run to its
    // end and a stop seen below comes from the page.
    struct Silent : AudioPlayer {
        bool play() override { return true; }
        void pause() override {}
        void stop() override {}
        double currentTime() const override { return 0; }
        double duration() const override { return 1; }
    };
    // The factory is shared by the whole process. The empty one set at the end keeps this player
    // out of later tests.
    AudioPlayer::setFactory([](const QByteArray&) { return std::make_unique<Silent>(); });
    addEntries(2, [](int, HistoryStore::NewEntry& made) { made.audio = QByteArray(3200, '\0'); });
    const auto page = shownPage();
    // The detail finds the recording and shows the bar.
    ASSERT_TRUE(waitUntil([&] { return page->detail() && page->detail()->hasAudio(); }));
    auto* bar = page->detail()->findChild<HistoryPlaybackBar*>();
    ASSERT_TRUE(bar);
    DesktopHistoryAudio& audio = DesktopHistoryAudio::shared();
    QTest::mouseClick(bar->playButton(), Qt::LeftButton);
    // The player does not have to exist as soon as the click returns, so the test waits for it
    // before looking at which entry is playing.
    ASSERT_TRUE(waitUntil([&] { return audio.player() != nullptr; }));
    EXPECT_EQ(audio.playingID(), page->selection());

    // Selecting the playing entry again keeps it playing; another entry stops it.
    page->select(*page->selection());
    EXPECT_TRUE(audio.player());
    page->list()->setFocus();
    QTest::keyClick(page->list(), Qt::Key_Down);
    EXPECT_FALSE(audio.playingID());
    AudioPlayer::setFactory({});
}

TEST_F(HistoryPageTest, PlaybackStopsWheneverThePageIsHidden) {
    struct Silent : AudioPlayer {
        bool play() override { return true; }
        void pause() override {}
        void stop() override {}
        double currentTime() const override { return 0; }
        double duration() const override { return 1; }
    };
    AudioPlayer::setFactory([](const QByteArray&) { return std::make_unique<Silent>(); });
    addEntries(1, [](int, HistoryStore::NewEntry& made) { made.audio = QByteArray(3200, '\0'); });
    QWidget window;
    // The page is a child of a plain window, which owns and deletes it. This lets the test hide
    // the page alone, hide the window, or minimise the window.
    auto* page = new DesktopHistoryPage(state, store.get(), &window);
    OffscreenRender::settle(window, {980, 660});
    // The window has no layout, so nothing else would give the page its size.
    page->resize(window.size());
    window.show();
    ASSERT_TRUE(
        waitUntil([&] { return !page->isLoading() && page->detail() && page->detail()->hasAudio(); }));
    DesktopHistoryAudio& audio = DesktopHistoryAudio::shared();

    // Each case has a way to make the page disappear and the matching way back, so one loop can
    // run them in turn on the same page.
    struct Case {
        const char* name;
        std::function<void()> hide, restore;
    };
    const Case cases[] = {
        {"window minimised", [&] { window.showMinimized(); },
         [&] {
             window.showNormal();
         }},
        {"page hidden", [&] { page->hide(); },
         [&] {
             page->show();
         }},
        {"window hidden", [&] { window.hide(); },
         [&] {
             window.show();
         }},
    };
    for (const Case& c : cases) {
        // Looked up afresh in each round, because the detail and its bar may have been rebuilt
        // since the last one.
        auto* bar = page->detail()->findChild<HistoryPlaybackBar*>();
        ASSERT_TRUE(bar) << c.name;
        QTest::mouseClick(bar->playButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return audio.player() != nullptr; })) << c.name;
        c.hide();
        QCoreApplication::processEvents();
        EXPECT_FALSE(audio.playingID()) << c.name;
        EXPECT_FALSE(audio.player()) << c.name;
        c.restore();
        // The next case clicks the play button, which needs a visible page whose detail has found
        // its recording again.
        ASSERT_TRUE(waitUntil([&] {
            return page->isVisible() && page->detail() && page->detail()->hasAudio();
        })) << c.name;
    }
    audio.stop();
    AudioPlayer::setFactory({});
}

TEST_F(HistoryPageTest, SavingARecordingSavesTheEntryAskedForWhenTheDetailIsRebuiltMeanwhile) {
    const QList<QUuid> ids = addEntries(
        2, [](int i, HistoryStore::NewEntry& made) { made.audio = QByteArray(3200, char('a' + i)); });
    const auto page = shownPage();
    ASSERT_TRUE(waitUntil([&] { return page->detail() && page->detail()->hasAudio(); }));
    ASSERT_TRUE(page->selection());
    const QUuid asked = *page->selection();
    const QUuid other = asked == ids[0] ? ids[1] : ids[0];
    auto* bar = page->detail()->findChild<HistoryPlaybackBar*>();
    ASSERT_TRUE(bar);

    // While the save dialog is open the detail is rebuilt for another entry, as a finished re-clean, a sync
    // or a deletion elsewhere does.
    QTemporaryDir folder;
    const QString target = folder.filePath(u"saved.wav"_s);
    // Becomes null once the detail that started the save is destroyed, which is the moment the
    // callback below waits for.
    QPointer<HistoryDetail> shown = page->detail();
    // Takes the place of the save dialog and is called in the middle of the save. It selects the
    // other entry and keeps events running until the old detail is gone and a new one exists, and
    // only then returns the path.
    DesktopHistoryAudio::setAskPath([&](QWidget*, const QString&) {
        page->select(other);
        EXPECT_TRUE(waitUntil([&] { return !shown && page->detail(); }));
        return target;
    });
    // The bar is a child of the detail destroyed during this call, so the pointer must not be used
    // after this line.
    bar->downloadButton()->click();
    DesktopHistoryAudio::setAskPath({});
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(target); }));
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray audio = store->audioData(asked);
    // Without this check two empty byte arrays would compare equal below and the test would pass
    // with nothing saved.
    ASSERT_FALSE(audio.isEmpty());
    EXPECT_NE(audio, store->audioData(other));
    EXPECT_EQ(saved.readAll(), audio);
    EXPECT_EQ(page->detail()->entry().id, other);
}

TEST_F(HistoryPageTest, TheDetailHeaderStacksWhenNarrow) {
    addEntries(1);
    const auto page = shownPage();
    // A hidden widget is laid out only when it is shown: wait for the detail to be on screen.
    ASSERT_TRUE(waitUntil([&] { return page->detail() && page->detail()->isVisible(); }));
    EXPECT_TRUE(page->detail()->headerIsRow());
    // No settling is needed between the steps: the detail is visible, so the resize is delivered
    // at once and the header rearranges within the call. It stacks at a width of 260 and is a row
    // again at 640.
    page->detail()->resize(260, 400);
    EXPECT_FALSE(page->detail()->headerIsRow());
    page->detail()->resize(640, 400);
    EXPECT_TRUE(page->detail()->headerIsRow());
}

TEST_F(HistoryPageTest, EveryDetailButtonStaysInsideTheWindowOnEveryVisit) {
    // The widest headers: a recording with its length, a retry, a cancelled and a translated entry, on a day
    // that shows its full date.
    const qint64 lastWeek = QDateTime::currentMSecsSinceEpoch() - 5LL * 24 * 3600 * 1000;
    const QList<QUuid> ids = addEntries(4, [&](int i, HistoryStore::NewEntry& made) {
        made.date = lastWeek - i * 60'000;
        // 754,000 ms is 12 minutes 34 seconds, so the length shown takes two digits for the
        // minutes.
        made.audioMs = 754'000;
        switch (i) {
        case 0:
            made.audio = QByteArray(3200, '\0');
            break;
        case 1:
            made.clean.clear();
            made.failure = HistoryFailureStage::cleanup;
            break;
        case 2:
            made.cancelled = true;
            break;
        default:
            made.translated = true;
            break;
        }
    });
    TestPermissions permissions;
    permissions.microphone = true;
    permissions.accessibility = true;
    SettingsPanelState panel{state};

    struct Size {
        int width, height;
    };
    // Label widths differ between the languages, so both are tried at both window sizes. With
    // three visits and four entries that makes 2 * 2 * 3 * 4 = 48 headers to check.
    for (const AppLanguage language : {AppLanguage::en, AppLanguage::zh}) {
        state.setLanguage(language);
        for (const Size size : {Size{960, 640}, Size{760, 540}}) {
            // Starts away from the history tab, so that the first visit also goes through a change
            // of tab.
            state.setTab(AppState::Tab::home);
            MainView view(state, panel, store.get());
            OffscreenRender::settle(view, {size.width, size.height});
            const QRect window = view.rect();
            for (int visit = 1; visit <= 3; ++visit) {
                state.setTab(AppState::Tab::history);
                // Fetched again on each visit, since changing the tab may replace the page.
                auto* page = qobject_cast<DesktopHistoryPage*>(view.page());
                ASSERT_TRUE(page);
                ASSERT_TRUE(waitUntil([&] { return !page->isLoading() && page->detail(); }));
                for (const QUuid& id : ids) {
                    page->select(id);
                    ASSERT_TRUE(page->detail());
                    // Entry 0 is the one with a recording. Its header is complete only after the
                    // recording has been found, so measuring earlier could miss buttons.
                    if (id == ids[0]) {
                        ASSERT_TRUE(waitUntil([&] { return page->detail()->hasAudio(); }));
                    }
                    OffscreenRender::settle();
                    HistoryDetail* detail = page->detail();
                    // The visible part of the detail and the buttons are both mapped to the view's
                    // coordinates, which makes the rectangles comparable.
                    const QRect shown(detail->viewport()->mapTo(&view, QPoint(0, 0)),
                                      detail->viewport()->size());
                    const QList<QAbstractButton*> buttons = detail->buttons();
                    EXPECT_GE(buttons.size(), 1);
                    for (QAbstractButton* button : buttons) {
                        const QRect at(button->mapTo(&view, QPoint(0, 0)), button->size());
                        const std::string where =
                            std::to_string(size.width) + "x" + std::to_string(size.height) + " visit " +
                            std::to_string(visit) + " entry " + std::to_string(ids.indexOf(id)) + " " +
                            button->objectName().toStdString();
                        EXPECT_TRUE(window.contains(at)) << where;
                        // A button can lie inside the window and still be clipped by the scrolling
                        // pane around it, so the pane is checked as well.
                        EXPECT_TRUE(shown.contains(at))
                            << where << " is cut off by the pane: " << at.x() << "," << at.y() << " "
                            << at.width() << "x" << at.height() << " in " << shown.x() << "," << shown.y()
                            << " " << shown.width() << "x" << shown.height();
                        EXPECT_GT(button->width(), 0) << where;
                    }
                }
                // Visits 1 and 3 leave for home and visit 2 for the dictionary, so the history
                // page is reached from different tabs.
                state.setTab(visit % 2 ? AppState::Tab::home : AppState::Tab::dictionary);
                OffscreenRender::settle();
            }
        }
    }
    state.setLanguage(AppLanguage::en);
    state.setTab(AppState::Tab::home);
}

// Retry and re-clean run through the history store and the backend's clean-up, here a stand-in that holds
// each answer until the test lets it go.
TEST_F(HistoryPageTest, RetryAndRedoCleanupShowProgressUntilTheNewTextArrives) {
    using Reply = StandInBackend::Reply;
    StandInBackend backend;
    backend.serveAsBackend();
    // The replies are used up in order, matching the steps below: the re-clean's answer waits for
    // its gate, the retry's for another, and the third request is refused at once with status 400.
    backend.on(
        "POST", "v1/cleanup",
        QList<Reply>{Reply::json(QJsonObject{{u"text"_s, u"Cleaned again."_s}}).heldUntil(u"reclean"_s),
                     Reply::json(QJsonObject{{u"text"_s, u"Retried."_s}}).heldUntil(u"retry"_s),
                     Reply::json(QJsonObject{{u"error"_s, u"bad_request"_s}}, 400)});
    AuthKeychain::replace(u"session"_s, u"token-1"_s);
    HistoryReclean reclean(*store);
    HistoryRetry retry(*store, {});
    // Entry 1 has no clean text and a failure at the clean-up stage, which is what makes its
    // detail offer a retry; entry 0 is ordinary and offers a re-clean.
    const QList<QUuid> ids = addEntries(2, [](int i, HistoryStore::NewEntry& made) {
        if (i == 1) {
            made.clean.clear();
            made.failure = HistoryFailureStage::cleanup;
        }
    });
    // Reads the store and not the page, so the test can tell a result that was saved from one that
    // is merely displayed. An unknown id gives an empty string.
    const auto cleanOf = [&](const QUuid& id) {
        for (const HistoryEntry& entry : store->entries()) {
            if (entry.id == id) {
                return entry.clean;
            }
        }
        return QString();
    };

    // Declared after the two operations it is given, so it is destroyed before them.
    DesktopHistoryPage page(state, store.get());
    page.useOperations(reclean, retry);
    OffscreenRender::settle(page, {980, 660});
    ASSERT_TRUE(waitUntil([&] { return !page.isLoading() && page.detail(); }));
    // Searches the current detail on each call, because a new text rebuilds the detail and a
    // button found earlier may be gone.
    const auto button = [&](const QString& name) {
        return page.detail() ? page.detail()->findChild<PillButton*>(name) : nullptr;
    };

    struct Click {
        const char* name;
        QUuid id;
        QString button, symbol, gate, text;
    };
    const Click clicks[] = {
        {"redo cleanup", ids[0], u"history-reclean"_s, u"arrow.clockwise"_s, u"reclean"_s,
         u"Cleaned again."_s},
        {"retry", ids[1], u"history-retry"_s, u"arrow.clockwise.circle"_s, u"retry"_s, u"Retried."_s},
    };
    int requests = 0;
    for (const Click& c : clicks) {
        page.select(c.id);
        PillButton* pill = button(c.button);
        ASSERT_TRUE(pill) << c.name;
        EXPECT_EQ(pill->symbol(), c.symbol) << c.name;
        EXPECT_FALSE(pill->isBusy()) << c.name;
        QTest::mouseClick(pill, Qt::LeftButton);
        // The count goes up before the wait, to 1 for the re-clean and 2 for the retry. Once it is
        // reached the request has arrived and its answer is held, so the busy state can be checked
        // without a race.
        ASSERT_TRUE(backend.waitForRequests(++requests)) << c.name;
        // While the answer is held the button waits, a progress indicator in its symbol's place.
        EXPECT_TRUE(pill->isBusy()) << c.name;
        EXPECT_FALSE(pill->isEnabled()) << c.name;
        // Pictures of the busy state are written only when the environment variable names a
        // folder; an ordinary run skips this.
        if (const QString folder = qEnvironmentVariable("VELMORA_SCREENSHOTS"); !folder.isEmpty()) {
            OffscreenRender::savePNG(page, {980, 660}, folder + u"/history-busy-"_s + c.button + u".png"_s);
        }
        QTest::mouseClick(pill, Qt::LeftButton);
        // Gives a second run the chance to start before the requests are counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(backend.requestCount(), requests) << c.name << ": a second click started another run";
        backend.release(c.gate);
        // The store gets the new text first and the page follows it, so they are waited for one
        // after the other.
        ASSERT_TRUE(waitUntil([&] { return cleanOf(c.id) == c.text; })) << c.name;
        ASSERT_TRUE(waitUntil([&] { return page.detail() && page.detail()->bodyLabel()->text() == c.text; }))
            << c.name;
        // The raw text is what goes out, "raw 0" for the first entry, and not the text cleaned
        // earlier.
        EXPECT_TRUE(backend.lastRequest().json().value(u"text"_s).toString().startsWith(u"raw "_s)) << c.name;
    }
    // The retried entry has no failure left: it offers re-clean now, and no retry.
    EXPECT_FALSE(button(u"history-retry"_s));
    PillButton* again = button(u"history-reclean"_s);
    ASSERT_TRUE(again);

    // A re-clean the service refuses says so and leaves the text.
    QTest::mouseClick(again, Qt::LeftButton);
    // This is the third request, the one answered with status 400.
    ASSERT_TRUE(waitUntil([&] { return page.toastText() == u"Cleanup failed"_s; }));
    EXPECT_EQ(cleanOf(ids[1]), u"Retried."_s);
    // The button must be usable again after the failure, so that the user can try once more.
    ASSERT_TRUE(button(u"history-reclean"_s));
    EXPECT_FALSE(button(u"history-reclean"_s)->isBusy());
    EXPECT_TRUE(button(u"history-reclean"_s)->isEnabled());
    AuthKeychain::replace(u"session"_s, std::nullopt);
}
