#include "RoundControllerFixture.h"

#include "history/HistoryEntry.h"
#include "round/RoundSpool.h"
#include "speech/SonioxSession.h"

#include <QFile>

using namespace Qt::StringLiterals;

// What the round leaves on disk when it ends other than by delivering: a quit, an Esc at the start, a draft
// that cannot be read or written.

namespace {

std::optional<DictationDraftStore::Draft> storedDraft(const DictationDraftStore& store) {
    QFile file(store.fileURL(DictationDraftStore::ownerID()));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return DictationDraftStore::Draft::decode(file.readAll());
}

} // namespace

TEST_F(ControllerTest, QuitDuringARoundWritesTheNewestTextAtOnceAndKeepsTheSpool) {
    controller();
    history->ensureOwner();
    settleHistory(); // open, so the round gets its spool
    pressShortcut();
    // "hello" wrote the draft; "hello world" came 0.4 s later, inside the one-second throttle.
    ASSERT_TRUE(waitForText(u"hello world"_s));
    ASSERT_EQ(storedDraft(*draftStore).value_or(DictationDraftStore::Draft{}).raw, u"hello"_s);
    const QUuid id = controller().utteranceID();
    const std::optional<HistoryStore::SpoolTarget> spool = history->spoolTarget();
    ASSERT_TRUE(spool);
    ASSERT_EQ(loggedRecords(u"spool_open"_s).value(0).value(u"ok"_s), true);

    controller().shutdown();

    const std::optional<DictationDraftStore::Draft> draft = storedDraft(*draftStore);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->id, id);
    EXPECT_EQ(draft->raw, u"hello world"_s);
    EXPECT_FALSE(surface->muted);
    EXPECT_FALSE(controller().isRecording());
    EXPECT_FALSE(controller().stream()->isOpen()) << "the recognizer session is closed";
    // The spool stays, closed, with the audio heard so far, for the recovery at the next start.
    const QString file = spool->folder + u"/"_s + HistoryIds::lower(id) + u".spool"_s;
    const RoundSpool::Decoded audio = RoundSpool::readRecords(file, id, spool->cipher);
    EXPECT_GT(audio.pcm.size(), 0);
}

TEST_F(ControllerTest, QuitWhileIdleWritesNothing) {
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    ASSERT_TRUE(waitUntil([&] { return !draftFileExists(); }));
    controller().shutdown();
    EXPECT_FALSE(draftFileExists());
}
