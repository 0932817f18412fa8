/*
 * Plays one history recording at a time and saves copies of recordings to disk. toggle() sets the
 * playing id, reads the audio in a pool task and returns to the main thread in finishLoad, which
 * creates the player and starts the timer. m_playingID without m_player means loading. Each stop()
 * changes m_loadToken, so a result still on its way no longer matches. Downloads run apart from
 * this and share only the store and the failure message.
 */
#include "ui/history/HistoryAudio.h"

#include "base/AtomicFile.h"
#include "base/SerialQueue.h"
#include "core/InterfaceLanguage.h"
#include "history/HistoryStore.h"
#include "platform/AudioPlayer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

QString playFailure() {
    return InterfaceLanguage::localized(u"Can't play this recording"_s, u"无法播放这条录音"_s);
}

QString saveFailure() {
    return InterfaceLanguage::localized(u"Couldn't save the recording"_s, u"录音保存失败"_s);
}

// The one slot behind setAskPath and download(); while it is empty, download() uses the real file
// dialog.
DesktopHistoryAudio::AskPath& askPath() {
    static DesktopHistoryAudio::AskPath ask;
    return ask;
}

QString askWithDialog(QWidget* parent, const QString& proposedName) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return QFileDialog::getSaveFileName(parent,
                                        InterfaceLanguage::localized(u"Download recording"_s, u"下载录音"_s),
                                        QDir(folder).filePath(proposedName), u"WAV (*.wav)"_s);
}

} // namespace

DesktopHistoryAudio& DesktopHistoryAudio::shared() {
    static DesktopHistoryAudio* audio = new DesktopHistoryAudio; // lives as long as the process
    return *audio;
}

DesktopHistoryAudio::DesktopHistoryAudio(QObject* parent)
    : QObject(parent) {
    m_timer.setInterval(100);
    // The position is polled from the player ten times a second; the timer runs only during
    // playback, so m_elapsed holds its last value while paused.
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_player) {
            m_elapsed = m_player->currentTime();
            Q_EMIT positionChanged();
        }
    });
}

DesktopHistoryAudio::~DesktopHistoryAudio() = default;

void DesktopHistoryAudio::setStore(HistoryStore* store) {
    // A recording playing or loading from the former store is stopped before the switch; setting
    // the same store again disturbs nothing.
    if (m_store != store) {
        stop();
        m_store = store;
    }
}

void DesktopHistoryAudio::toggle(const QUuid& id) {
    // Pause and resume need a player. A toggle of the same id while it is still loading falls
    // through, drops that load and starts a new one.
    if (m_playingID == id && m_player) {
        if (m_paused) {
            m_player->play();
            m_paused = false;
            startTicking();
        } else {
            m_player->pause();
            m_paused = true;
            m_timer.stop();
        }
        Q_EMIT stateChanged();
        return;
    }
    stop();
    const QUuid token = QUuid::createUuid();
    m_loadToken = token;
    m_playingID = id;
    Q_EMIT stateChanged();
    QPointer<DesktopHistoryAudio> self(this);
    // The decryption and the file read run off the main thread, in the database open now; the result comes
    // back with its token.
    std::optional<HistoryStore::RecordingReader> reader = m_store ? m_store->recordingReader() : std::nullopt;
    runInPool([self, reader = std::move(reader), id, token] {
        std::optional<QByteArray> data;
        try {
            if (reader) {
                data = reader->audioData(id);
            }
        } catch (...) {
            // An exception ends as missing data, the same as having no reader, and finishLoad
            // reports both as a playback failure.
            data.reset();
        }
        // Posted to the application, not to the object: it may be destroyed on the main thread meanwhile.
        runOn(QCoreApplication::instance(), [self, token, data = std::move(data)]() mutable {
            if (self) {
                self->finishLoad(token, std::move(data));
            }
        });
    });
}

void DesktopHistoryAudio::finishLoad(const QUuid& token, std::optional<QByteArray> data) {
    // A superseded result is dropped silently, without a failure, because the state now belongs to
    // a newer request.
    if (token != m_loadToken) {
        return;
    }
    std::unique_ptr<AudioPlayer> player = data ? AudioPlayer::make(*data) : nullptr;
    if (!player) {
        fail(playFailure());
        return;
    }
    // Kept only to compare addresses in the handler; ownership moves to m_player below.
    AudioPlayer* raw = player.get();
    QPointer<DesktopHistoryAudio> self(this);
    // Set before play(), so that even a very short recording's end is noticed.
    player->onFinished = [self, raw] {
        // A finish from a player that has been replaced changes nothing.
        runOn(QCoreApplication::instance(), [self, raw] {
            if (self && self->m_player.get() == raw) {
                self->stop();
            }
        });
    };
    if (!player->play()) {
        fail(playFailure());
        return;
    }
    m_player = std::move(player);
    m_duration = m_player->duration();
    m_elapsed = 0;
    m_paused = false;
    startTicking();
    Q_EMIT stateChanged();
    Q_EMIT positionChanged();
}

// stop() comes first so listeners to failed() already see the idle state. It leaves m_failure
// alone, so the message lasts until clearFailure() or the next failure.
void DesktopHistoryAudio::fail(const QString& message) {
    stop();
    m_failure = message;
    Q_EMIT failed(message);
}

void DesktopHistoryAudio::startTicking() {
    m_timer.start();
}

void DesktopHistoryAudio::stop() {
    m_loadToken = QUuid::createUuid();
    m_timer.stop();
    if (m_player) {
        // Detached first, so stopping the player cannot be reported as a natural finish.
        m_player->onFinished = nullptr;
        m_player->stop();
        m_player.reset();
    }
    // Worked out before the reset, so a stop() with nothing to clear emits no signals.
    const bool changed = m_playingID || m_paused || m_elapsed != 0 || m_duration != 0;
    m_playingID.reset();
    m_paused = false;
    m_elapsed = 0;
    m_duration = 0;
    if (changed) {
        Q_EMIT stateChanged();
        Q_EMIT positionChanged();
    }
}

// Not tied to the load token: stop() or another toggle does not cancel a running save.
void DesktopHistoryAudio::download(const HistoryEntry& entry, QWidget* parent) {
    // Taken before the dialog: while it is open the page may rebuild the detail that holds `entry`.
    const QUuid id = entry.id;
    const QString proposed = recordingFileName(entry.date);
    const AskPath& ask = askPath();
    const QString path = ask ? ask(parent, proposed) : askWithDialog(parent, proposed);
    if (path.isEmpty()) {
        return;
    }
    QPointer<DesktopHistoryAudio> self(this);
    std::optional<HistoryStore::RecordingReader> reader = m_store ? m_store->recordingReader() : std::nullopt;
    runInPool([self, reader = std::move(reader), id, path] {
        bool saved = false;
        try {
            // The copy holds the audio in the clear: 0600, and nothing is left behind when the write fails.
            saved = reader && AtomicFile::write(path, reader->audioData(id), 0600);
        } catch (...) {
            saved = false;
        }
        if (!saved) {
            runOn(QCoreApplication::instance(), [self] {
                if (self) {
                    // Sets the failure directly instead of calling fail(), which would also stop
                    // whatever is playing. A successful save emits nothing.
                    self->m_failure = saveFailure();
                    Q_EMIT self->failed(*self->m_failure);
                }
            });
        }
    });
}

QString DesktopHistoryAudio::recordingFileName(qint64 date) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(date);
    const QDate day = local.date();
    const QTime time = local.time();
    return QString::asprintf("Velmora-%04d%02d%02d-%02d%02d%02d.wav", day.year(), day.month(), day.day(),
                             time.hour(), time.minute(), time.second());
}

// Whole seconds, rounded down, with no hours: 61.9 gives 1:01 and 3725 gives 62:05. The upper cap
// keeps the cast within the range of qint64.
QString DesktopHistoryAudio::durationText(double seconds) {
    qint64 whole = 0;
    if (std::isfinite(seconds) && seconds >= 1) {
        whole = static_cast<qint64>(std::min(seconds, 9.0e15));
    }
    return QString::number(whole / 60) + u':' + QString::asprintf("%02d", static_cast<int>(whole % 60));
}

void DesktopHistoryAudio::setAskPath(AskPath ask) {
    askPath() = std::move(ask);
}
