#pragma once

#include "history/HistoryEntry.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

class AudioPlayer;
class HistoryStore;
class QWidget;

// The one player of the history page: loads an entry's recording off the main thread, plays, pauses,
// resumes, publishes the playing entry and the position, and exports a copy of the recording. A load that
// a later toggle or stop superseded is dropped by its token. Main thread only.
class DesktopHistoryAudio : public QObject {
    Q_OBJECT

public:
    static DesktopHistoryAudio& shared();

    explicit DesktopHistoryAudio(QObject* parent = nullptr);
    ~DesktopHistoryAudio() override;

    // The store recordings are read from.
    void setStore(HistoryStore* store);

    std::optional<QUuid> playingID() const { return m_playingID; }
    bool isPaused() const { return m_paused; }
    bool isPlaying(const QUuid& id) const { return m_playingID == id && !m_paused; }
    bool isLoading() const { return m_playingID && !m_player; }
    double elapsed() const { return m_elapsed; }
    double duration() const { return m_duration; }
    std::optional<QString> failure() const { return m_failure; }
    void clearFailure() { m_failure.reset(); }
    const AudioPlayer* player() const { return m_player.get(); }

    void toggle(const QUuid& id);
    void stop();
    // Asks for a file (proposing `recordingFileName`) and writes the recording there, 0600, byte for byte.
    void download(const HistoryEntry& entry, QWidget* parent = nullptr);

    // "Velmora-20250302-090507.wav" for the date in the local time zone.
    static QString recordingFileName(qint64 date);
    // "1:01"; 0:00 for negative or non-finite seconds.
    static QString durationText(double seconds);

    // The save dialog: the chosen path, or empty when the user cancelled. Tests put their own in place.
    using AskPath = std::function<QString(QWidget* parent, const QString& proposedName)>;
    static void setAskPath(AskPath ask);

Q_SIGNALS:
    void stateChanged();
    void positionChanged();
    void failed(const QString& message);

private:
    void finishLoad(const QUuid& token, std::optional<QByteArray> data);
    void startTicking();
    void fail(const QString& message);

    QPointer<HistoryStore> m_store;
    std::optional<QUuid> m_playingID;
    bool m_paused = false;
    double m_elapsed = 0;
    double m_duration = 0;
    std::optional<QString> m_failure;
    std::unique_ptr<AudioPlayer> m_player;
    QTimer m_timer;
    QUuid m_loadToken = QUuid::createUuid();
};
