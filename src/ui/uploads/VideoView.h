#pragma once

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QMediaPlayer;
class QTimer;
class QVideoWidget;

// A video of the preview: streamed from its link with the player's controls; when the stream fails within
// 4 seconds (40 checks of 100 ms), a copy is downloaded into the temporary folder ("velmora-preview-<UUID>")
// and played from there; when that fails too, "Can't play this video". The copy is removed when the view
// stops. One view per file; main thread only.
class UploadVideoView : public QWidget {
    Q_OBJECT

public:
    // `listedBytes` is the file's size in the listing: a copy that grows beyond it is refused.
    explicit UploadVideoView(QUrl url, QWidget* parent = nullptr, qint64 listedBytes = 0);
    ~UploadVideoView() override;

    // Picks Qt Multimedia's ffmpeg backend unless the environment names one; before the first media object.
    static void chooseMediaBackend();

    bool failed() const { return m_failed; }
    QMediaPlayer* player() const { return m_player; }
    // The temporary copy played, when there is one.
    std::optional<QString> temporaryCopy() const { return m_copy; }
    // Pauses and drops the player and removes the temporary copy.
    void stop();

    // Checks of the stream, and their spacing (tests shorten them).
    static inline int checks = 40;
    static inline int checkIntervalMs = 100;

Q_SIGNALS:
    // The stream is ready, a copy plays, or the video failed (tests wait for it).
    void settled();

private:
    void start();
    void check();
    void fallBack();
    void play(const QUrl& source);
    void showFailure();

    QUrl m_url;
    qint64 m_listedBytes = 0;
    QMediaPlayer* m_player = nullptr;
    QVideoWidget* m_video = nullptr;
    QWidget* m_failure = nullptr;
    QLabel* m_loading = nullptr;
    QTimer* m_timer = nullptr;
    int m_checksDone = 0;
    int m_emptyLoads = 0;
    bool m_failed = false;
    bool m_stopped = false;
    std::optional<QString> m_copy;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
