/*
 * Plays one video in a widget, first straight from its link, then from a downloaded copy, and
 * shows a message when neither works. The constructor only builds the widgets and queues start(),
 * which plays the link and starts a timer. The timer runs check() until the stream is ready, has
 * failed or has used up its checks. A failure goes to fallBack(), which either plays the copy or
 * calls showFailure(). Since a download can outlast the view, m_alive and m_stopped tell the
 * waiting coroutine to discard its result.
 */
#include "ui/uploads/VideoView.h"

#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "net/HttpSession.h"
#include "ui/kit/Fonts.h"
#include "uploads/UploadLocalCopies.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMediaPlayer>
#include <QPainter>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// The "play.slash" symbol over the message.
class FailureView : public QWidget {
public:
    explicit FailureView(QWidget* parent)
        : QWidget(parent) {
        setObjectName(u"upload-video-failed"_s);
        auto* column = new QVBoxLayout(this);
        column->addStretch(1);
        // Room for the symbol that paintEvent() draws above the text: 36 for the symbol and 8 for
        // the gap.
        column->addSpacing(44);
        m_text =
            new QLabel(InterfaceLanguage::localized(u"Can't play this video"_s, u"这个视频播放不了"_s), this);
        m_text->setObjectName(u"upload-video-failed-text"_s);
        m_text->setFont(Fonts::system(12));
        m_text->setStyleSheet(u"color: rgba(255, 255, 255, 178)"_s);
        m_text->setAlignment(Qt::AlignCenter);
        column->addWidget(m_text);
        column->addStretch(1);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Measured from the label's laid-out position, so the symbol moves with the text: a label
        // top at 200 puts it between 156 and 192.
        const QRectF symbol(width() / 2.0 - 18, m_text->geometry().top() - 8 - 36, 36, 36);
        Symbols::paint(painter, u"play.slash"_s, symbol, QColor(255, 255, 255, 204));
    }

private:
    QLabel* m_text;
};

// A copy of a file listed without a size still stops here rather than filling the disk.
constexpr qint64 unlistedCopyLimit = qint64(4) << 30;

// Downloads `url` into a new private file of the temporary folder, at most `limit` bytes; its path, or none
// (nothing left behind).
QCoro::Task<std::optional<QString>> downloadCopy(QUrl url, qint64 limit) {
    const QString path =
        QDir(QDir::tempPath())
            .filePath(u"velmora-preview-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    // O_EXCL makes the call fail if the name already exists, so no other file is overwritten, and
    // mode 0600 keeps the copy readable by its owner only.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        co_return std::nullopt;
    }
    HttpRequest request;
    request.url = url;
    request.responseFd = fd;
    request.maxResponseBytes = limit;
    request.timeoutSeconds = 24 * 3600;
    request.stallTimeoutSeconds = 60;
    bool received = false;
    const std::shared_ptr<HttpTask> transfer = HttpSession::shared().start(std::move(request));
    try {
        const HttpResponse response = co_await *transfer;
        // A status outside 200 to 299 counts as a failure, otherwise the body of an error page
        // would be handed to the player as a video.
        received = response.status >= 200 && response.status <= 299;
    } catch (const std::exception&) {
        received = false;
    }
    ::close(fd);
    // A failed transfer may have written part of the file, so it is removed before reporting that
    // there is no copy.
    if (!received) {
        QFile::remove(path);
        co_return std::nullopt;
    }
    co_return path;
}

} // namespace

void UploadVideoView::chooseMediaBackend() {
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) {
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    }
}

UploadVideoView::UploadVideoView(QUrl url, QWidget* parent, qint64 listedBytes)
    : QWidget(parent)
    , m_url(std::move(url))
    , m_listedBytes(listedBytes) {
    setObjectName(u"upload-video"_s);
    // Has to come before the QVideoWidget below, because Qt Multimedia picks its backend when the
    // first media object is made.
    chooseMediaBackend();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_video = new QVideoWidget(this);
    m_video->setObjectName(u"upload-video-output"_s);
    layout->addWidget(m_video);
    m_loading = new QLabel(u"…"_s, this);
    m_loading->setAlignment(Qt::AlignCenter);
    m_loading->setStyleSheet(u"color: rgba(255, 255, 255, 150)"_s);
    layout->addWidget(m_loading);
    m_video->hide();
    m_timer = new QTimer(this);
    m_timer->setInterval(checkIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &UploadVideoView::check);
    // Playback begins once control is back in the event loop, which gives the creator time to
    // connect to settled() or to call stop().
    QTimer::singleShot(0, this, &UploadVideoView::start);
}

UploadVideoView::~UploadVideoView() {
    *m_alive = false;
    stop();
}

void UploadVideoView::start() {
    // stop() may have been called between the constructor and this queued call.
    if (m_stopped) {
        return;
    }
    m_failed = false;
    play(m_url);
    m_checksDone = 0;
    m_emptyLoads = 0;
    m_timer->setInterval(checkIntervalMs);
    m_timer->start();
}

void UploadVideoView::play(const QUrl& source) {
    // When the copy is played, the player of the failed stream is still there and is replaced.
    if (m_player) {
        m_player->stop();
        m_player->deleteLater();
    }
    m_player = new QMediaPlayer(this);
    m_player->setVideoOutput(m_video);
    m_player->setSource(source);
    m_player->play();
    m_loading->hide();
    m_video->show();
}

void UploadVideoView::check() {
    if (!m_player) {
        m_timer->stop();
        return;
    }
    const QMediaPlayer::MediaStatus status = m_player->mediaStatus();
    // EndOfMedia is included because a very short clip can finish between two checks.
    const bool loaded = status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia ||
                        status == QMediaPlayer::BufferedMedia || status == QMediaPlayer::EndOfMedia;
    const bool streams = m_player->hasVideo() || m_player->hasAudio();
    // Qt's ffmpeg backend calls a source it could not open (a 404, say) loaded, without an error and
    // without a stream: seen on two checks running, that is a failed stream.
    m_emptyLoads = loaded && !streams ? m_emptyLoads + 1 : 0;
    const bool failedNow = status == QMediaPlayer::InvalidMedia ||
                           m_player->error() != QMediaPlayer::NoError || m_emptyLoads >= 2;
    if (failedNow) {
        // Stopped before falling back, so that a later check can't start a second download.
        m_timer->stop();
        fallBack();
        return;
    }
    if (loaded && streams) {
        m_timer->stop();
        Q_EMIT settled();
        return;
    }
    // Neither ready nor failed after every check: it keeps loading, without a fallback.
    if (++m_checksDone >= checks) {
        m_timer->stop();
    }
}

void UploadVideoView::fallBack() {
    // Only links that may be fetched (https, or http to this machine) are downloaded.
    const std::optional<QUrl> remote = UploadLocalCopies::remoteURL(m_url.toString());
    if (!remote) {
        showFailure();
        return;
    }
    std::shared_ptr<bool> alive = m_alive;
    QPointer<UploadVideoView> self(this);
    // Without a listed size the limit is 4 << 30, which is 4294967296 bytes.
    const qint64 limit = m_listedBytes > 0 ? m_listedBytes : unlistedCopyLimit;
    // Everything the coroutine needs is passed as a parameter, because parameters are kept in its
    // frame. Captures would live in the lambda object, which is gone at the end of this statement
    // while the download still runs.
    [](QUrl url, qint64 limit, std::shared_ptr<bool> alive,
       QPointer<UploadVideoView> self) -> QCoro::Task<void> {
        const std::optional<QString> copy = co_await downloadCopy(url, limit);
        if (!*alive || !self || self->m_stopped) {
            // The preview went while the copy downloaded: nothing stays in the temporary folder.
            if (copy) {
                QFile::remove(*copy);
            }
            co_return;
        }
        if (!copy) {
            self->showFailure();
            co_return;
        }
        // Recorded before playing, so that stop() finds the file and removes it.
        self->m_copy = copy;
        self->play(QUrl::fromLocalFile(*copy));
        Q_EMIT self->settled();
    }(*remote, limit, alive, self);
}

void UploadVideoView::showFailure() {
    m_failed = true;
    if (m_player) {
        m_player->stop();
        // Set to null after deletion because check() and stop() both test the pointer.
        delete m_player;
        m_player = nullptr;
    }
    m_video->hide();
    m_loading->hide();
    if (!m_failure) {
        m_failure = new FailureView(this);
        layout()->addWidget(m_failure);
    }
    m_failure->show();
    Q_EMIT settled();
}

void UploadVideoView::stop() {
    // Also makes a download still under way delete its file when it returns. Calling stop() twice,
    // as when the destructor follows an explicit call, does no harm: the second run finds neither
    // player nor copy.
    m_stopped = true;
    m_timer->stop();
    if (m_player) {
        m_player->pause();
        // The source is cleared and the player deleted before the copy is removed, so the file is
        // no longer in use by then.
        m_player->setSource(QUrl());
        delete m_player;
        m_player = nullptr;
    }
    if (m_copy) {
        QFile::remove(*m_copy);
        m_copy.reset();
    }
}
