/*
 * Drives the playback and saving of recordings against a working history store, with a fake output
 * in place of the platform's player. The fixture opens the store in a temporary home, lets its
 * background work finish and installs a factory that makes the fakes. A toggle only starts a load,
 * which ends later on the event loop, so the tests wait for a state instead of checking it right
 * after the call. Tests and fakes share one log per player: the fake records its orders there, and
 * the test sets the position and fires the finish.
 */
#include "ui/history/HistoryAudio.h"

#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryStore.h"
#include "platform/AudioPlayer.h"
#include "platform/Defaults.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"
#include "ui/history/PlaybackBar.h"
#include "ui/kit/PageControls.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// What a fake player was told; outlives the player, which the audio object deletes when it stops.
struct PlayerLog {
    int plays = 0;
    int pauses = 0;
    bool stopped = false;
    double position = 0;
    std::function<void()> finish; // kept, as a real output may still report after a replacement
};

class FakePlayer : public AudioPlayer {
public:
    explicit FakePlayer(std::shared_ptr<PlayerLog> log)
        : m_log(std::move(log)) {}
    bool play() override {
        ++m_log->plays;
        // Copied when play starts, so the callback has to be set before that. The copy can still
        // be called after the player itself is gone.
        m_log->finish = onFinished;
        return true;
    }
    void pause() override { ++m_log->pauses; }
    void stop() override { m_log->stopped = true; }
    double currentTime() const override { return m_log->position; }
    // Differs from the 1500 ms stored with the entries, so a total of 0:02 in a bar comes from the
    // player and a total of 0:01 from the entry.
    double duration() const override { return 2; }

private:
    std::shared_ptr<PlayerLog> m_log;
};

class HistoryPlaybackTest : public ::testing::Test {
protected:
    HistoryPlaybackTest() {
        state.setSaveHistory(true);
        state.setHistoryDays(0);
        state.setLanguage(AppLanguage::en);
        store = std::make_unique<HistoryStore>(
            Paths::appSupport(),
            [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false,
            state);
        settle();
        // Counts before looking at the data: made is the number of attempts, players only those
        // that got a player. Data without a RIFF header gets null.
        AudioPlayer::setFactory([this](const QByteArray& wav) -> std::unique_ptr<AudioPlayer> {
            ++made;
            if (!wav.startsWith("RIFF")) {
                return nullptr;
            }
            players.append(std::make_shared<PlayerLog>());
            return std::make_unique<FakePlayer>(players.last());
        });
        audio.setStore(store.get());
    }
    // The factory and the path question are static and outlive the fixture, while their lambdas
    // capture the fixture or locals of a test. They are reset here so that no later test calls
    // into destroyed objects.
    ~HistoryPlaybackTest() override {
        audio.stop();
        AudioPlayer::setFactory({});
        DesktopHistoryAudio::setAskPath({});
    }

    // Alternates between the store's queue and the event loop, since work on one can post work to
    // the other. Even an idle store gets five rounds (0 to 4), which leaves time for late events
    // to make it busy again. After 2000 rounds it reports a failure instead of hanging.
    void settle() {
        for (int round = 0; round < 2000; ++round) {
            store->io().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (!store->isBusy() && round > 3) {
                return;
            }
        }
        ADD_FAILURE() << "the store stayed busy";
    }

    // Returns the entry as the store lists it, not the one passed in, so tests work with what was
    // really kept.
    HistoryEntry add(bool withAudio) {
        HistoryStore::NewEntry made;
        made.id = QUuid::createUuid();
        made.date = QDateTime::currentMSecsSinceEpoch();
        made.raw = u"words"_s;
        made.clean = u"Words."_s;
        // Shown as 0:01, as the fraction is dropped. It is set even when there is no audio.
        made.audioMs = 1500;
        if (withAudio) {
            made.audio = QByteArray(16'000 * 2, '\x01'); // one second of 16 kHz mono
        }
        // Copied before the move below, after which made can no longer be relied on.
        const QUuid id = made.id;
        store->addEntry(std::move(made));
        settle();
        for (const HistoryEntry& entry : store->entries()) {
            if (entry.id == id) {
                return entry;
            }
        }
        ADD_FAILURE() << "not stored";
        return {};
    }

    // Also ends when the load fails and the playing entry is cleared, so a true result does not
    // prove there is a player. Callers check the players or isPlaying() next.
    bool loaded() {
        return waitUntil([&] { return audio.player() != nullptr || !audio.playingID(); });
    }

    // Members are destroyed from the bottom up: audio goes before the store it points to, and the
    // store before the state and home it was opened with.
    TempHome home;
    InMemoryKeychain keychain;
    AppState state{Defaults::standard()};
    std::unique_ptr<HistoryStore> store;
    DesktopHistoryAudio audio;
    QList<std::shared_ptr<PlayerLog>> players;
    int made = 0;
};

} // namespace

TEST(HistoryPlaybackTexts, DurationAndFileName) {
    // Seconds are cut, not rounded (59.9 gives 0:59), and minutes never turn into hours (3600
    // gives 60:00). Negative, infinite and NaN lengths read as 0:00.
    const std::pair<double, QString> durations[] = {
        {0, u"0:00"_s},   {59.9, u"0:59"_s},     {61, u"1:01"_s},  {3600, u"60:00"_s},   {-4, u"0:00"_s},
        {0.7, u"0:00"_s}, {INFINITY, u"0:00"_s}, {NAN, u"0:00"_s}, {10800, u"180:00"_s},
    };
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(DesktopHistoryAudio::durationText(seconds), text) << seconds;
    }
    // Built without a zone, so this is local time, and the name has to use local time too, with
    // each part padded: 9:05:07 becomes 090507.
    const qint64 date = QDateTime(QDate(2025, 3, 2), QTime(9, 5, 7)).toMSecsSinceEpoch();
    EXPECT_EQ(DesktopHistoryAudio::recordingFileName(date), u"Velmora-20250302-090507.wav"_s);
}

TEST_F(HistoryPlaybackTest, PlaysPausesResumesAndSwitchesEntries) {
    const HistoryEntry a = add(true);
    const HistoryEntry b = add(true);
    HistoryPlaybackBar barA(a, audio);
    EXPECT_EQ(barA.timeText(), u"0:01"_s); // the entry's own length while idle

    audio.toggle(a.id);
    // The loading state is set within toggle() itself. With no player yet, the bar takes its total
    // from the entry.
    EXPECT_TRUE(audio.isLoading());
    EXPECT_EQ(barA.timeText(), u"0:00 / 0:01"_s);
    ASSERT_TRUE(loaded());
    ASSERT_EQ(players.size(), 1);
    EXPECT_TRUE(audio.isPlaying(a.id));
    EXPECT_EQ(barA.playButton()->accessibleName(), u"Pause"_s);
    // The fake announces no position, so audio has to ask for it, hence the wait. The bar then
    // cuts 1.2 to 0:01, and its fraction is 1.2 / 2 = 0.6.
    players[0]->position = 1.2;
    EXPECT_TRUE(waitUntil([&] { return audio.elapsed() == 1.2; }));
    EXPECT_EQ(barA.timeText(), u"0:01 / 0:02"_s);
    EXPECT_DOUBLE_EQ(barA.fraction(), 0.6);

    audio.toggle(a.id); // pause
    EXPECT_TRUE(audio.isPaused());
    EXPECT_FALSE(audio.isPlaying(a.id));
    EXPECT_EQ(players[0]->pauses, 1);
    EXPECT_EQ(barA.playButton()->accessibleName(), u"Play recording"_s);
    audio.toggle(a.id); // resume on the same player
    EXPECT_TRUE(audio.isPlaying(a.id));
    EXPECT_EQ(players[0]->plays, 2);
    EXPECT_EQ(players.size(), 1);

    // B while A plays: A stops at once and its bar shows its length again.
    audio.toggle(b.id);
    // Checked before waiting for B, so the stop must happen inside toggle(). The log is still
    // readable because the test shares it.
    EXPECT_TRUE(players[0]->stopped);
    EXPECT_EQ(audio.playingID(), b.id);
    EXPECT_EQ(barA.timeText(), u"0:01"_s);
    ASSERT_TRUE(loaded());
    ASSERT_EQ(players.size(), 2);

    // A finish from the replaced player changes nothing; the current one's returns to idle.
    players[0]->finish();
    // Delivers whatever the stale finish may have queued, so a late effect would show in the next
    // check.
    QCoreApplication::processEvents();
    EXPECT_TRUE(audio.isPlaying(b.id));
    players[1]->finish();
    EXPECT_TRUE(waitUntil([&] { return !audio.playingID(); }));
    EXPECT_EQ(audio.elapsed(), 0);
    EXPECT_EQ(audio.duration(), 0);
}

TEST_F(HistoryPlaybackTest, OnlyTheLastOfQuickTogglesStartsAPlayer) {
    const HistoryEntry a = add(true);
    audio.toggle(a.id);
    audio.toggle(a.id); // still loading: the first load is superseded
    ASSERT_TRUE(loaded());
    // The condition never holds, so this simply lets 100 ms of events pass, time for a superseded
    // load to arrive and raise made.
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(players.size(), 1);
    EXPECT_TRUE(audio.isPlaying(a.id));

    // A stop while loading drops the load.
    audio.stop();
    audio.toggle(a.id);
    audio.stop();
    waitUntil([] { return false; }, 100);
    // Still the one attempt from the first half of the test.
    EXPECT_EQ(made, 1);
    EXPECT_FALSE(audio.playingID());
}

TEST_F(HistoryPlaybackTest, AMissingOrDamagedRecordingFails) {
    const HistoryEntry none = add(false);
    audio.toggle(none.id);
    EXPECT_TRUE(waitUntil([&] { return audio.failure().has_value(); }));
    EXPECT_EQ(*audio.failure(), u"Can't play this recording"_s);
    EXPECT_FALSE(audio.playingID());

    // The sealed file damaged on disk: its envelope fails to open.
    const HistoryEntry damaged = add(true);
    const QString path = store->audioFolder() + u'/' + HistoryIds::upper(damaged.id) + u".vlha"_s;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray sealed = file.readAll();
    // Overwrites six bytes from the middle on, so the file still exists and can be read but its
    // content no longer matches.
    file.seek(sealed.size() / 2);
    file.write("damage");
    file.close();
    // Without this the wait below would end at once on the failure of the first entry.
    audio.clearFailure();
    audio.toggle(damaged.id);
    EXPECT_TRUE(waitUntil([&] { return audio.failure().has_value(); }));
    EXPECT_FALSE(audio.playingID());
}

TEST_F(HistoryPlaybackTest, SavingWritesTheRecordingByteForByte) {
    const HistoryEntry entry = add(true);
    QTemporaryDir folder;
    QString proposed;
    const QString target = folder.filePath(u"saved.wav"_s);
    DesktopHistoryAudio::setAskPath([&](QWidget*, const QString& name) {
        proposed = name;
        return target;
    });
    audio.download(entry);
    // The file is read as soon as it exists, so this relies on the save putting it in place only
    // when complete.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(target); }));
    EXPECT_EQ(proposed, DesktopHistoryAudio::recordingFileName(entry.date));
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), store->audioData(entry.id));
    EXPECT_EQ(saved.permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    // A place that cannot be written, not even by root (a file where its folder should be): a message,
    // nothing left behind.
    const QString notAFolder = folder.filePath(u"not-a-folder"_s);
    ASSERT_TRUE(QFile(notAFolder).open(QIODevice::WriteOnly));
    DesktopHistoryAudio::setAskPath(
        [&](QWidget*, const QString&) -> QString { return notAFolder + u"/x.wav"_s; });
    audio.download(entry);
    EXPECT_TRUE(waitUntil([&] { return audio.failure().has_value(); }));
    EXPECT_EQ(*audio.failure(), u"Couldn't save the recording"_s);
    // Hidden files are listed too, so a leftover temporary file would show. The expected names are
    // in the order of Qt's default sort by name.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{u"not-a-folder"_s, u"saved.wav"_s}));

    // A cancelled dialog does nothing.
    audio.clearFailure();
    DesktopHistoryAudio::setAskPath([](QWidget*, const QString&) { return QString(); });
    audio.download(entry);
    waitUntil([] { return false; }, 50);
    EXPECT_FALSE(audio.failure());
}
