/*
 * Tests the controller behind the upload space: paging, sorting, selection, quick look, copied
 * links, and the asynchronous loads, uploads, deletions and downloads. The fixture gives it a
 * scripted client, a recording clipboard and a clock that moves when a test advances it, so
 * answers and waits come in a chosen order. Tests start an operation, release its answer or
 * advance the clock, and then compare the controller's state with the client's record of calls.
 * The last test repeats the main paths with the real client against a local server.
 */
#include "UploadsTestSupport.h"

#include "base/Cancellation.h"
#include "platform/Defaults.h"
#include "platform/Pasteboard.h"
#include "support/TestClock.h"
#include "uploads/UploadLocalCopies.h"
#include "uploads/UploadSpaceController.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <deque>
#include <map>

using namespace Qt::Literals::StringLiterals;
using Filter = UploadSpaceController::TypeFilter;
using UploadGrouping::SortMode;
using UploadGrouping::ViewMode;
using VelmoraUpload::Failure;
using VelmoraUpload::File;

namespace {

// Lets the event loop turn once, as a real request would, before the coroutine goes on.
QFuture<void> nextTurn() {
    // The timer's callback shares ownership of the promise, which keeps it alive after this
    // function has returned and until it is finished.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QTimer::singleShot(0, [promise] { promise->finish(); });
    return promise->future();
}

// A client that answers from the test's script: listings (at once or when released), upload outcomes per
// file name, deletion failures per token, download outcomes; every call is recorded.
class FakeClient final : public UploadSpaceClient {
public:
    // What the next fetch returns. Tests set it directly, and a successful deletion removes the
    // file from it, so a reload sees the change as it would on a server.
    VelmoraUpload::Index index;
    std::optional<Failure> fetchFailure;
    bool holdFetches = false;
    // One gate for each fetch held back while `holdFetches` is set, oldest first. A test can wait
    // for the size of this queue to know that a request has really got there.
    std::deque<std::shared_ptr<QPromise<void>>> heldFetches;
    QStringList fetchTokens;

    // Each attempt takes one outcome from the front of its name's queue. A queue of two failures
    // therefore fails both the first try and the retry, while a queue of one lets the retry
    // succeed.
    std::map<QString, std::deque<std::optional<Failure>>> uploadOutcomes; // by name; empty: success
    QStringList uploaded;                                                 // names, one per attempt
    QList<qint64> uploadTimes;

    std::map<QString, Failure> deleteFailures;
    QStringList deleted;

    bool downloadSucceeds = true;
    std::shared_ptr<QPromise<void>> heldDownload;
    QStringList downloads;

    QCoro::Task<VelmoraUpload::Index> fetchIndex(QString sessionToken) override {
        fetchTokens.append(sessionToken);
        QFuture<void> turn = nextTurn();
        co_await turn;
        // Answer and failure are copied before the gate, so a held fetch returns the listing as it
        // was when requested. A test can then change `index` for a second fetch without altering
        // the first one's result.
        const VelmoraUpload::Index answer = index;
        const std::optional<Failure> failure = fetchFailure;
        if (holdFetches) {
            auto gate = std::make_shared<QPromise<void>>();
            gate->start();
            heldFetches.push_back(gate);
            QFuture<void> open = gate->future();
            co_await open;
        }
        if (failure) {
            throw *failure;
        }
        co_return answer;
    }
    // Lets the oldest held fetch go on. At least one must be waiting, so tests check the size of
    // the queue first.
    void releaseFetch() {
        const auto gate = heldFetches.front();
        heldFetches.pop_front();
        gate->finish();
    }
    QCoro::Task<void> deleteFile(QString fileToken, QString) override {
        // Recorded before the outcome is known, so `deleted` also contains the token whose
        // deletion failed.
        deleted.append(fileToken);
        QFuture<void> turn = nextTurn();
        co_await turn;
        if (const auto it = deleteFailures.find(fileToken); it != deleteFailures.end()) {
            throw it->second;
        }
        index.files.removeIf([&](const File& spaceFile) { return spaceFile.token == fileToken; });
        co_return;
    }
    QCoro::Task<QString> upload(QString, QString name) override {
        uploaded.append(name);
        uploadTimes.append(Clock::current().nowMs());
        QFuture<void> turn = nextTurn();
        co_await turn;
        // Looking up an unknown name creates an empty queue, which means success, so tests list
        // only the names that should fail.
        auto& outcomes = uploadOutcomes[name];
        if (!outcomes.empty()) {
            const std::optional<Failure> outcome = outcomes.front();
            outcomes.pop_front();
            if (outcome) {
                throw *outcome;
            }
        }
        co_return u"https://files.example/"_s + name;
    }
    QCoro::Task<bool> download(QUrl url, QString destination, qint64) override {
        downloads.append(url.toString());
        QFuture<void> turn = nextTurn();
        co_await turn;
        if (heldDownload) {
            QFuture<void> open = heldDownload->future();
            co_await open;
        }
        if (downloadSucceeds) {
            // The copy is written on success only. A later request for the same file then finds a
            // local copy, as it would after a real download.
            QDir().mkpath(QFileInfo(destination).path());
            QFile spaceFile(destination);
            spaceFile.open(QIODevice::WriteOnly);
            spaceFile.write("copy");
        }
        co_return downloadSucceeds;
    }
};

// The clipboard as a list of written texts.
class RecordingPasteboard final : public Pasteboard {
public:
    // The clipboard is reached through a global pointer, so the object installs itself while it
    // lives and takes itself out again in the destructor.
    RecordingPasteboard() { Pasteboard::setCurrent(this); }
    ~RecordingPasteboard() override { Pasteboard::setCurrent(nullptr); }
    qint64 changeCount() override { return m_count; }
    qint64 clearContents() override { return ++m_count; }
    std::vector<Item> items() override { return {}; }
    bool writeItems(const std::vector<Item>& items) override {
        // Keeps the first representation of the first item as text. `at` throws if there is none,
        // so writing an empty item list would fail the test.
        texts.append(QString::fromUtf8(items.at(0).representations.at(0).second));
        ++m_count;
        return true;
    }
    int fetchCount(qint64) override { return 0; }
    QStringList texts;

private:
    qint64 m_count = 0;
};

File spaceFile(const QString& token, double at = 1.7e12, const QString& type = u"image/png"_s) {
    return File{token, token + u".png"_s, 10, type, 2e12, at, u"https://files.example/"_s + token};
}

// Builds `count` files named f00, f01 and so on, each one second older than the one before. The
// padded numbers make the order by token agree with the order by time, so index i in the default
// sort is simply file i.
QList<File> files(int count, const QString& type = u"image/png"_s) {
    QList<File> list;
    for (int i = 0; i < count; ++i) {
        // Newest first in time order: f00 is the newest.
        list.append(spaceFile(u"f%1"_s.arg(i, 2, 10, QChar(u'0')), 1.7e12 - i * 1000.0, type));
    }
    return list;
}

// Holds the fakes and passes pointers to them through `services`. Controllers are local to the
// test bodies, so they are destroyed before the fixture's members they refer to.
class UploadControllerTest : public UploadsTest {
protected:
    UploadControllerTest() {
        services.client = &client;
        services.prefetch = [this](const QList<File>& list) {
            prefetched.append(list.size());
        };
        services.reveal = [this](const QString& path) {
            revealed.append(path);
        };
    }
    std::unique_ptr<UploadSpaceController> make() {
        return std::make_unique<UploadSpaceController>(services);
    }
    // Most tests start here: the listing is put into the client, a new controller is made and its
    // first load is run to the end.
    std::unique_ptr<UploadSpaceController> loaded(const QList<File>& list) {
        client.index.files = list;
        auto controller = make();
        waitForTask(controller->load());
        return controller;
    }
    // The selection is a set without a fixed order; sorting the tokens makes it comparable with a
    // list.
    static QStringList picked(const UploadSpaceController& controller) {
        QStringList tokens = controller.picked().values();
        tokens.sort();
        return tokens;
    }

    TestClock clock;
    FakeClient client;
    RecordingPasteboard pasteboard;
    QList<int> prefetched;
    QStringList revealed;
    UploadSpaceController::Services services;
};

TEST_F(UploadControllerTest, PagesOf24) {
    const struct {
        int files;
        int pages;
    } cases[] = {{0, 1}, {1, 1}, {24, 1}, {25, 2}, {49, 3}};
    for (const auto& c : cases) {
        prefetched.clear();
        auto controller = loaded(files(c.files));
        EXPECT_EQ(controller->pageCount(), c.pages) << c.files;
        EXPECT_EQ(controller->page(), 0);
        // The current page and the next one are warmed; nothing for an empty listing.
        if (c.files == 0) {
            EXPECT_TRUE(prefetched.isEmpty());
        } else {
            // Two pages of 24 make 48, so 25 files warm all 25 while 49 files warm 48 and leave
            // out the third page.
            EXPECT_EQ(prefetched.last(), std::min(c.files, 48)) << c.files;
        }
    }

    auto controller = loaded(files(25));
    controller->movePage(-1);
    EXPECT_EQ(controller->page(), 0);
    controller->movePage(1);
    EXPECT_EQ(controller->page(), 1);
    EXPECT_EQ(controller->pageFiles().size(), 1);
    // Page 1 of 25 files holds one file and has no next page, so the prefetch gets that one file.
    EXPECT_EQ(prefetched.last(), 1); // the last page is not sent twice
    controller->movePage(1);
    EXPECT_EQ(controller->page(), 1);

    // Deleting down to 24 files brings the page back to 0 after the reload.
    controller->deleteUpload(controller->pageFiles().first());
    // The deletion goes on after the call returns and ends with a reload, so the new listing is
    // what has to be waited for. With 24 files left, page 1 no longer exists.
    ASSERT_TRUE(waitUntil([&] { return controller->index()->files.size() == 24; }));
    EXPECT_EQ(controller->page(), 0);
}

TEST_F(UploadControllerTest, SortSettingsAreStoredAndRead) {
    // Neither stored value can be read: "bogus" is no sort mode, and "LIST" differs in case from
    // "list". Both settings fall back to their defaults, time and grid.
    Defaults::standard().set(u"uploads.sort"_s, u"bogus"_s);
    Defaults::standard().set(u"uploads.view"_s, u"LIST"_s);
    auto controller = loaded(files(30));
    EXPECT_EQ(controller->sort(), SortMode::time);
    EXPECT_EQ(controller->viewMode(), ViewMode::grid);

    controller->movePage(1);
    // Choosing a different mode starts it descending and returns to the first page, because
    // positions in the old order mean nothing in the new one.
    controller->chooseSort(SortMode::size);
    EXPECT_EQ(controller->sort(), SortMode::size);
    EXPECT_FALSE(controller->sortAsc());
    EXPECT_EQ(controller->page(), 0);
    controller->movePage(1);
    controller->chooseSort(SortMode::size); // the same mode flips the direction
    EXPECT_TRUE(controller->sortAsc());
    EXPECT_EQ(controller->page(), 0);
    EXPECT_EQ(Defaults::standard().textValue(u"uploads.sort"_s), u"size"_s);
    EXPECT_EQ(Defaults::standard().boolValue(u"uploads.sortAsc"_s), true);

    controller->setViewMode(ViewMode::list);
    EXPECT_EQ(Defaults::standard().textValue(u"uploads.view"_s), u"list"_s);
    // New controllers are made here to show that the choices come back from the stored defaults,
    // not from the first controller's memory.
    EXPECT_EQ(make()->viewMode(), ViewMode::list);
    EXPECT_EQ(make()->sort(), SortMode::size);

    // Hands the values to a live controller directly. Sorting by type puts the image folder first,
    // which shows that the presentation was rebuilt and not just the mode changed.
    controller->applyStoredSettings(u"type"_s, false, u"grid"_s);
    EXPECT_EQ(controller->sort(), SortMode::type);
    EXPECT_EQ(controller->viewMode(), ViewMode::grid);
    EXPECT_EQ(controller->presentation().sections.first().id, u"image"_s);
}

TEST_F(UploadControllerTest, FilterAndSearch) {
    QList<File> list{spaceFile(u"png"_s), spaceFile(u"pdf"_s, 1.6e12, u"application/pdf"_s)};
    // The type is in capitals on purpose: this file must still count as an image, which gives 1 +
    // 30 = 31 under the image filter below.
    list.first().type = u"IMAGE/PNG"_s;
    auto controller = loaded(list + files(30));
    controller->handleClick(list.first(), Qt::ControlModifier);
    controller->movePage(1);

    // Search keeps the selection and resets the page.
    controller->setSearch(u" F1"_s);
    EXPECT_EQ(controller->page(), 0);
    EXPECT_EQ(picked(*controller), QStringList{u"png"_s});
    EXPECT_EQ(controller->presentation().flatFiles.size(), 10);
    controller->setSearch(u"zzz"_s);
    EXPECT_EQ(controller->presentation(), UploadGrouping::Presentation::empty());
    controller->setSearch({});

    // The type filter empties the selection.
    QSignalSpy selection(controller.get(), &UploadSpaceController::selectionChanged);
    controller->setTypeFilter(Filter::image);
    EXPECT_TRUE(controller->picked().isEmpty());
    EXPECT_EQ(controller->presentation().flatFiles.size(), 31);
    controller->setTypeFilter(Filter::file);
    EXPECT_EQ(controller->presentation().flatTokens, QStringList{u"pdf"_s});
    // The count is taken after the real filter change, so the two calls below must add nothing to
    // it. Rebuilding a presentation that comes out equal must not announce a change either.
    const int changes = selection.count();
    QSignalSpy presentation(controller.get(), &UploadSpaceController::presentationChanged);
    controller->setTypeFilter(Filter::file); // the same value changes nothing at all
    controller->rebuildPresentation();
    EXPECT_EQ(selection.count(), changes);
    EXPECT_EQ(presentation.count(), 0);
}

TEST_F(UploadControllerTest, ClicksSelectAndOpen) {
    auto controller = loaded(files(10));
    const QList<File>& shown = controller->presentation().flatFiles;

    // A plain click with nothing selected opens Quick Look.
    controller->handleClick(shown[2], {});
    EXPECT_EQ(controller->quickLookToken(), shown[2].token);
    controller->setQuickLookToken(std::nullopt);

    // Shift without an anchor selects the one file and anchors there; the next shift-click adds the range.
    auto fresh = loaded(files(10));
    const QList<File>& order = fresh->presentation().flatFiles;
    fresh->handleClick(order[3], Qt::ShiftModifier);
    EXPECT_EQ(picked(*fresh), QStringList{order[3].token});
    EXPECT_EQ(fresh->lastAnchorToken(), order[3].token);
    // Shift decides even when Control is held too: the click adds the range from the anchor,
    // positions 3 to 6, instead of toggling one file.
    fresh->handleClick(order[6], Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_EQ(picked(*fresh), (QStringList{order[3].token, order[4].token, order[5].token, order[6].token}));
    // The range may also run backwards. From the anchor at 3 to position 1 it adds 1 and 2 to the
    // four already selected, which makes six.
    fresh->handleClick(order[1], Qt::ShiftModifier);
    EXPECT_EQ(fresh->picked().size(), 6); // never deselects; the anchor stays
    EXPECT_EQ(fresh->lastAnchorToken(), order[3].token);

    // With a selection a plain click toggles.
    fresh->handleClick(order[5], {});
    EXPECT_FALSE(fresh->picked().contains(order[5].token));
    EXPECT_EQ(fresh->quickLookToken(), std::nullopt);
    fresh->clearSelection();
    // Selecting mode makes a plain click select even though nothing is selected yet; without it,
    // the same click would open quick look, as at the start of this test.
    fresh->setSelecting(true);
    fresh->handleClick(order[0], {});
    EXPECT_EQ(picked(*fresh), QStringList{order[0].token});
}

TEST_F(UploadControllerTest, SpaceAndArrows) {
    auto controller = loaded(files(30));
    const QList<File>& order = controller->presentation().flatFiles;
    controller->handleClick(order[0], Qt::ControlModifier);
    // The last file clicked with Control becomes the anchor. It outlasts `clearSelection`, which
    // is why quick look opens position 1 further down.
    controller->handleClick(order[1], Qt::ControlModifier);
    controller->toggleQuickLook(); // two selected: nothing
    EXPECT_EQ(controller->quickLookToken(), std::nullopt);
    controller->clearSelection();
    controller->toggleQuickLook(); // no hover: the anchor
    EXPECT_EQ(controller->quickLookToken(), order[1].token);
    controller->toggleQuickLook();
    EXPECT_EQ(controller->quickLookToken(), std::nullopt);
    // A hovered file takes precedence over the anchor. Position 23 is the last one on the first
    // page, so the next step crosses the page boundary.
    controller->setHoveredToken(order[23].token);
    controller->toggleQuickLook();
    EXPECT_EQ(controller->quickLookToken(), order[23].token);
    controller->stepQuickLook(1); // into the next page; the page does not follow
    EXPECT_EQ(controller->quickLookToken(), order[24].token);
    EXPECT_EQ(controller->page(), 0);
    // Stepping past either end stays on the last or first file instead of wrapping around.
    controller->setQuickLookToken(order.last().token);
    controller->stepQuickLook(1);
    EXPECT_EQ(controller->quickLookToken(), order.last().token);
    controller->setQuickLookToken(order.first().token);
    controller->stepQuickLook(-1);
    EXPECT_EQ(controller->quickLookToken(), order.first().token);
}

TEST_F(UploadControllerTest, CopiedLinks) {
    auto controller = loaded(files(3));
    // Taken by value, because the search further down replaces the controller's presentation while
    // these files are still needed.
    const QList<File> order = controller->presentation().flatFiles;
    controller->copyLink(order[1]);
    EXPECT_EQ(pasteboard.texts.last(), order[1].url);
    EXPECT_EQ(controller->copiedToken(), order[1].token);
    // Timeline of the marker: the first link is copied at 0 ms and the batch at 1000 ms. At 1600
    // ms the first wait has run out but must not clear the batch's marker; at 2600 ms the batch's
    // own wait has cleared it.
    clock.advance(1000);
    controller->handleClick(order[2], Qt::ControlModifier);
    // Clicked in the order 2, 0 so that the copied text can show it follows the displayed order
    // and not the order of the clicks.
    controller->handleClick(order[0], Qt::ControlModifier);
    controller->copySelectedLinks();
    EXPECT_EQ(pasteboard.texts.last(), order[0].url + u'\n' + order[2].url); // display order, no final break
    EXPECT_EQ(controller->copiedToken(), UploadSpaceController::batchToken);
    clock.advance(600); // the first copy's wait ends, but the marker is another's
    EXPECT_EQ(controller->copiedToken(), UploadSpaceController::batchToken);
    clock.advance(1000);
    EXPECT_EQ(controller->copiedToken(), std::nullopt);

    // Selected files all hidden by the search: nothing changes.
    controller->setSearch(u"nothing-matches"_s);
    const qsizetype written = pasteboard.texts.size();
    controller->copySelectedLinks();
    EXPECT_EQ(pasteboard.texts.size(), written);
    EXPECT_EQ(controller->copiedToken(), std::nullopt);

    // Another session signed in: nothing is copied.
    setSession(u"someone-else"_s);
    controller->copyLink(order[0]);
    EXPECT_EQ(pasteboard.texts.size(), written);
}

TEST_F(UploadControllerTest, LateResultsOfAnEarlierOwnerAreDropped) {
    client.index.files = files(3);
    auto controller = make();
    client.holdFetches = true;
    // The task starts running at once and stops at the held fetch. It is kept in a variable so
    // that it can be waited for after the owner has changed.
    QCoro::Task<void> first = controller->load();
    ASSERT_TRUE(waitUntil([&] { return client.heldFetches.size() == 1; }));

    setSession(u"second-token"_s);
    client.index.files = files(1);
    controller->refreshOwner();
    // Each change of owner raises the generation. A load that began under an older generation can
    // tell from it that its result no longer belongs here.
    EXPECT_EQ(controller->generation(), 1u);
    QCoro::Task<void> second = controller->load();
    ASSERT_TRUE(waitUntil([&] { return client.heldFetches.size() == 2; }));
    // The first answer holds three files of the previous owner. It arrives while the second load
    // is still waiting, and the listing must stay unset until the second answer comes with its one
    // file.
    client.releaseFetch(); // the first owner's answer comes last but one
    waitForTask(std::move(first));
    EXPECT_FALSE(controller->index());
    client.releaseFetch();
    waitForTask(std::move(second));
    ASSERT_TRUE(controller->index());
    EXPECT_EQ(controller->index()->files.size(), 1);
    EXPECT_EQ(client.fetchTokens, (QStringList{u"session-token"_s, u"second-token"_s}));
    EXPECT_TRUE(controller->isCurrent());

    // Signing out drops everything of the owner; loading then needs a sign-in and sends nothing.
    controller->handleClick(controller->presentation().flatFiles.first(), Qt::ControlModifier);
    setSession(std::nullopt);
    waitForTask(controller->load());
    EXPECT_FALSE(controller->index());
    EXPECT_TRUE(controller->picked().isEmpty());
    EXPECT_EQ(controller->failure(), Failure::signIn());
    // Still the two fetches from before: without a session the load ends with the sign-in failure
    // and never reaches the client.
    EXPECT_EQ(client.fetchTokens.size(), 2);
    EXPECT_EQ(controller->presentation(), UploadGrouping::Presentation::empty());
}

TEST_F(UploadControllerTest, ALoadKeepsOnlyListedSelections) {
    auto controller = loaded(files(4));
    const QList<File> order = controller->presentation().flatFiles;
    controller->handleClick(order[0], Qt::ControlModifier);
    controller->handleClick(order[1], Qt::ControlModifier);
    controller->setQuickLookToken(order[1].token);
    // Removing index 1 before index 0 takes out the two selected files. The other way round, the
    // second removal would hit the third file, because the list has moved up by one.
    client.index.files.removeAt(1);
    client.index.files.removeAt(0);
    waitForTask(controller->load());
    EXPECT_TRUE(controller->picked().isEmpty());
    EXPECT_EQ(controller->quickLookToken(), std::nullopt);

    // A failed reload keeps the listing.
    client.fetchFailure = Failure::server(503);
    waitForTask(controller->load());
    EXPECT_EQ(controller->failure(), Failure::server(503));
    EXPECT_EQ(controller->index()->files.size(), 2);
}

TEST_F(UploadControllerTest, UploadBatches) {
    auto controller = loaded({});
    // The second file finds the space full: the third is not sent.
    client.uploadOutcomes[u"b.txt"_s] = {Failure::spaceFull()};
    // Not waited for yet: the batch runs up to its first suspension, so `uploading` is already
    // true when the call returns and the second batch below is turned away.
    QCoro::Task<void> batch = controller->uploadPicked({u"/in/a.txt"_s, u"/in/b.txt"_s, u"/in/c.txt"_s});
    EXPECT_TRUE(controller->uploading());
    waitForTask(controller->uploadPicked({u"/in/d.txt"_s})); // refused while a batch runs
    waitForTask(std::move(batch));
    EXPECT_EQ(client.uploaded, (QStringList{u"a.txt"_s, u"b.txt"_s}));
    EXPECT_EQ(controller->downloadError(), u"b.txt：Upload space is full"_s);
    EXPECT_FALSE(controller->uploading());
    // One fetch from the initial load and one after the batch. The refused call adds neither an
    // upload nor a reload.
    EXPECT_EQ(client.fetchTokens.size(), 2); // reloaded after the batch

    // A network failure is tried once more after 0.8 s; twice failed shows one message.
    client.uploaded.clear();
    client.uploadTimes.clear();
    client.uploadOutcomes[u"n.txt"_s] = {Failure::network(), Failure::network()};
    // A server error is tried again just like a lost connection. The queue has one entry, so the
    // second attempt succeeds and no message appears for this file.
    client.uploadOutcomes[u"ok.txt"_s] = {Failure::server(500)};
    QCoro::Task<void> retried = controller->uploadPicked({u"/in/n.txt"_s, u"/in/ok.txt"_s});
    // Starting a batch that has files in it clears the message left by the previous one.
    EXPECT_EQ(controller->downloadError(), std::nullopt);
    // A single pending wait on the test clock means that the first attempt has failed and the
    // retry is waiting. Advancing the clock before that would move time past a wait that hasn't
    // been set up.
    ASSERT_TRUE(waitUntil([&] { return clock.pendingCount() == 1; }));
    EXPECT_EQ(client.uploaded.size(), 1);
    clock.advance(799);
    EXPECT_EQ(client.uploaded.size(), 1);
    clock.advance(1);
    // Three attempts so far: n.txt twice and ok.txt once. The pending wait now belongs to ok.txt,
    // while the failure of n.txt is already shown, so one failed file doesn't stop the batch as a
    // full space does.
    ASSERT_TRUE(waitUntil([&] { return client.uploaded.size() == 3 && clock.pendingCount() == 1; }));
    EXPECT_EQ(controller->downloadError(), u"n.txt：No connection"_s);
    clock.advance(800);
    waitForTask(std::move(retried));
    EXPECT_EQ(client.uploaded, (QStringList{u"n.txt"_s, u"n.txt"_s, u"ok.txt"_s, u"ok.txt"_s}));
    EXPECT_EQ(client.uploadTimes[1] - client.uploadTimes[0], 800);
    EXPECT_EQ(controller->downloadError(), u"n.txt：No connection"_s); // the retried file succeeded quietly

    // Nothing for an empty list, not even the message.
    waitForTask(controller->uploadPicked({}));
    EXPECT_EQ(controller->downloadError(), u"n.txt：No connection"_s);
}

TEST_F(UploadControllerTest, DeletionsReloadAndStopAtTheFirstFailure) {
    auto controller = loaded(files(5));
    const QList<File> order = controller->presentation().flatFiles;
    for (int i = 0; i < 3; ++i) {
        controller->handleClick(order[i], Qt::ControlModifier);
    }
    controller->setQuickLookToken(order[0].token);
    // The second of the three selected files refuses to be deleted. The selection is a set, so it
    // may come up first, second or last.
    client.deleteFailures.emplace(order[1].token, Failure::server(500));
    QSignalSpy finished(controller.get(), &UploadSpaceController::workFinished);
    controller->deleteSelected();
    // Selection and quick look are cleared as soon as the deletion is asked for, before the server
    // has answered anything.
    EXPECT_TRUE(controller->picked().isEmpty());
    EXPECT_EQ(controller->quickLookToken(), std::nullopt);
    ASSERT_TRUE(finished.wait(30'000));
    EXPECT_EQ(controller->failure(), std::nullopt); // the reload after the failure succeeded
    EXPECT_LE(client.deleted.size(), 3);
    EXPECT_EQ(client.deleted.last(), order[1].token) << "the batch stops at the failure";
    // The last recorded deletion is the failed one, so one less than the record has really gone.
    // If the failing file came second, two were sent, one was removed and four remain.
    EXPECT_EQ(controller->index()->files.size(), 5 - (client.deleted.size() - 1));

    // Signed out meanwhile: nothing is sent, and the deletion still says it has ended.
    setSession(std::nullopt);
    const int deletedBefore = int(client.deleted.size());
    finished.clear();
    // The owner hasn't been refreshed, so the old listing is still there to take a file from; the
    // deletion has to notice the missing session on its own.
    controller->deleteUpload(controller->presentation().flatFiles.first());
    // The signal may come during the call or from a later turn of the event loop. Just waiting
    // would miss the first case and run into the timeout.
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(30'000));
    EXPECT_EQ(client.deleted.size(), deletedBefore);
}

TEST_F(UploadControllerTest, ShowInFinderDownloadsOnceThenReveals) {
    auto controller = loaded(files(2));
    const File target = controller->presentation().flatFiles.first();
    // Holding the download keeps the first request in progress for as long as the test needs, so
    // the second call surely overlaps with it.
    client.heldDownload = std::make_shared<QPromise<void>>();
    client.heldDownload->start();
    controller->showInFinder(target);
    controller->showInFinder(target); // a second call while it runs does nothing
    EXPECT_TRUE(controller->downloadingTokens().contains(target.token));
    QSignalSpy finished(controller.get(), &UploadSpaceController::workFinished);
    client.heldDownload->finish();
    ASSERT_TRUE(finished.wait(30'000));
    EXPECT_EQ(client.downloads.size(), 1);
    EXPECT_EQ(revealed, QStringList{UploadSpaceController::localFileURL(target)});
    EXPECT_TRUE(controller->downloadingTokens().isEmpty());

    // The local copy is revealed at once, without the network.
    client.heldDownload.reset();
    controller->showInFinder(target);
    EXPECT_EQ(client.downloads.size(), 1);
    EXPECT_EQ(revealed.size(), 2);

    // A failed download says so.
    client.downloadSucceeds = false;
    const File other = controller->presentation().flatFiles.last();
    controller->showInFinder(other);
    ASSERT_TRUE(finished.wait(30'000));
    EXPECT_EQ(controller->downloadError(), u"Download failed. Try again"_s);

    // URLs that are no usable remote URL are never fetched.
    File local = other;
    local.token = u"local"_s;
    local.url = u"file:///etc/passwd"_s;
    controller->showInFinder(local);
    // Two downloads in all: the first file's and the one that failed. The "file" URL was turned
    // down before it reached the client.
    EXPECT_EQ(client.downloads.size(), 2);
}

TEST_F(UploadControllerTest, SigningOutDuringADownloadPublishesNothing) {
    auto controller = loaded(files(1));
    const File target = controller->presentation().flatFiles.first();
    client.heldDownload = std::make_shared<QPromise<void>>();
    client.heldDownload->start();
    // The download is made to fail, which would normally set an error message. After signing out,
    // that message would concern somebody else's file, so it must not appear.
    client.downloadSucceeds = false;
    QSignalSpy finished(controller.get(), &UploadSpaceController::workFinished);
    controller->showInFinder(target);
    setSession(std::nullopt);
    client.heldDownload->finish();
    ASSERT_TRUE(finished.wait(30'000));
    EXPECT_EQ(controller->downloadError(), std::nullopt);
    // A result that arrives after the session changed leaves the old owner's state untouched,
    // including the progress mark. `refreshOwner` then clears that state as a whole.
    EXPECT_TRUE(controller->downloadingTokens().contains(target.token));
    controller->refreshOwner();
    EXPECT_TRUE(controller->downloadingTokens().isEmpty());
}

// ---- with the real client and the stand-in service

TEST_F(UploadsTest, ControllerWithTheRealClient) {
    // Retry waits still run on the test clock, whereas the requests themselves go over a real
    // loopback connection.
    TestClock clock;
    uploads.addFile(u"one"_s, u"one.txt"_s, u"text/plain"_s, "1", 1.7e12);
    UploadSpaceController::Services services;
    QStringList revealed;
    services.prefetch = [](const QList<File>&) {
    };
    services.reveal = [&](const QString& path) {
        revealed.append(path);
    };
    UploadSpaceController controller(services);
    waitForTask(controller.load());
    ASSERT_TRUE(controller.index());
    EXPECT_EQ(controller.presentation().flatTokens, QStringList{u"one"_s});

    // A three-file batch stops at a full space; the listing is reloaded.
    const QString a = makeFile(u"a.txt"_s, 10);
    const QString b = makeFile(u"b.txt"_s, 10);
    const QString c = makeFile(u"c.txt"_s, 10);
    // Answers 402 for b.txt, which the client turns into the "space is full" failure. The batch
    // must end there, so the server sees two requests and none for c.txt.
    backend.on("PUT", u"v1/uploads/direct", [&](const StandInBackend::Request& request) {
        return request.query.startsWith(u"name=b.txt"_s)
                   ? StandInBackend::Reply::status(402)
                   : StandInBackend::Reply::json(QJsonObject{{u"url"_s, u"https://x/"_s}});
    });
    waitForTask(controller.uploadPicked({a, b, c}));
    EXPECT_EQ(backend.requests(u"v1/uploads/direct").size(), 2);
    EXPECT_EQ(controller.downloadError(), u"b.txt：Upload space is full"_s);

    // A network failure is retried once after 0.8 s.
    auto allow = std::make_shared<std::atomic<bool>>(false);
    backend.on("PUT", u"v1/uploads/direct", [allow](const StandInBackend::Request&) {
        return allow->load() ? StandInBackend::Reply::json(QJsonObject{{u"url"_s, u"https://x/"_s}})
                             : StandInBackend::Reply::drop();
    });
    backend.clearRequests();
    QCoro::Task<void> retried = controller.uploadPicked({a});
    ASSERT_TRUE(waitUntil([&] { return clock.pendingCount() == 1; })); // waiting to try again
    // The number of requests behind one attempt is measured, not assumed: the network layer may
    // itself repeat a dropped request. The retry must then add exactly one.
    const qsizetype tried = backend.requests(u"v1/uploads/direct").size();
    EXPECT_GE(tried, 1);
    allow->store(true);
    clock.advance(800);
    waitForTask(std::move(retried));
    EXPECT_EQ(backend.requests(u"v1/uploads/direct").size(), tried + 1);
    EXPECT_EQ(controller.downloadError(), std::nullopt);

    // Deleting reloads the listing.
    QSignalSpy finished(&controller, &UploadSpaceController::workFinished);
    controller.deleteUpload(controller.presentation().flatFiles.first());
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    // "one" was the only file listed. The uploads above were answered by the test's own handlers,
    // which add nothing to the listing.
    EXPECT_TRUE(controller.presentation().flatTokens.isEmpty());

    // Show in Finder downloads into the local copy over loopback, then reveals it.
    uploads.addFile(u"dl"_s, u"dl.txt"_s, u"text/plain"_s, "content", 1.7e12);
    waitForTask(controller.load());
    controller.showInFinder(controller.presentation().flatFiles.first());
    // The spy has counted since before the deletion, so the second signal is the end of this
    // download.
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }));
    ASSERT_EQ(revealed.size(), 1);
    QFile copy(revealed.first());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), "content");
    EXPECT_EQ(uploads.downloads(u"dl"_s), 1);
}

} // namespace
