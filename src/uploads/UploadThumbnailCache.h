#pragma once

#include "uploads/UploadGrouping.h"

#include <QCache>
#include <QCoro/QCoroFwd>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <deque>
#include <memory>
#include <optional>

template <typename T>
class QPromise;
template <typename T>
class QFuture;
class QColor;

// The one picture cache of the uploads space: thumbnails (360 pixels on the long side) of images and video
// frames for tiles and rows, and previews (2400) of images. Pictures are kept in two memory caches, each
// bounded in bytes by as many pictures of its largest size as it is meant to count (256 and 12); thumbnails
// also as JPEG files in "upload-thumbs" so later runs show them without the network. At most four renderings
// run at once (first in, first out); one download per file serves every request; a picture that failed is
// not tried again in this process. Main thread only; downloads, decodes, frame grabs and disk writes run
// elsewhere and touch none of its state.
class UploadThumbnailCache : public QObject {
    Q_OBJECT

public:
    enum class Kind { thumbnail, preview };
    static constexpr int slotLimit = 4;
    static constexpr int thumbnailSide = 360;
    static constexpr int previewSide = 2400;
    static constexpr int thumbnailCount = 256;
    static constexpr int previewCount = 12;

    explicit UploadThumbnailCache(QObject* parent = nullptr);
    ~UploadThumbnailCache() override;
    // The process's cache, made on first use and kept to the end.
    static UploadThumbnailCache& shared();

    // The cached picture, at once and without side effects.
    std::optional<QImage> thumbnail(const QString& token) const;
    std::optional<QImage> preview(const QString& token) const;

    // The picture of a file, made when needed; none for files that get no picture (not an image or video,
    // no usable URL) and for failed ones. Previews are made for images only.
    QCoro::Task<std::optional<QImage>> load(VelmoraUpload::File file, Kind kind = Kind::thumbnail);
    // Starts thumbnail loads for the files that have none yet and returns at once.
    void prefetch(const QList<VelmoraUpload::File>& files);

    // A bounded picture of the image file: never larger than `side` on its long side, upright (EXIF), decoded
    // from the content whatever the name or type claims. Blocking: run it on a worker.
    static std::optional<QImage> decodeImage(const QString& path, int side);

    // "<cache>/upload-thumbs/<token with everything but letters, digits and "-" made "_">.jpg".
    static QString diskPath(const QString& token);

    // For tests and benchmarks.
    int renderingsStarted() const { return m_renderings; }
    int activeSlots() const { return m_active; }
    // Renderings waiting for a slot.
    int waitingForSlot() const { return int(m_waiters.size()); }
    bool isIdle() const { return m_inFlight.isEmpty() && m_active == 0 && m_waiters.empty(); }
    bool hasFailed(const QString& key) const { return m_failed.contains(key); }
    // Bytes of the pictures the memory caches hold, and their budgets.
    qsizetype thumbnailBytes() const { return m_thumbs.totalCost(); }
    qsizetype thumbnailBudget() const { return m_thumbs.maxCost(); }
    void setVideoTimeLimitForTesting(int ms) { m_videoLimitMs = ms; }

Q_SIGNALS:
    // A picture was stored in a memory cache (views showing the file's symbol may now show it).
    void pictureReady(const QString& token);

private:
    struct Pending;
    QCoro::Task<void> render(VelmoraUpload::File file, Kind kind, QString key,
                             std::shared_ptr<Pending> pending);
    QCoro::Task<void> acquire();
    void release();
    QCoro::Task<std::optional<QImage>> generate(VelmoraUpload::File file, int side);
    QCoro::Task<std::optional<QString>> sourcePath(VelmoraUpload::File file);
    QCoro::Task<std::optional<QImage>> readDisk(QString token);
    void store(Kind kind, const QString& key, const QString& token, const QImage& image);

    QCache<QString, QImage> m_thumbs;
    QCache<QString, QImage> m_previews;
    QHash<QString, std::shared_ptr<Pending>> m_inFlight;
    struct Download;
    QHash<QString, std::shared_ptr<Download>> m_downloads;
    QSet<QString> m_failed;
    int m_active = 0;
    std::deque<std::shared_ptr<QPromise<void>>> m_waiters;
    int m_renderings = 0;
    int m_videoLimitMs = 10000;
};

// The symbol and colours of each kind of file, in light and dark appearance.
namespace UploadKindStyle {
QString symbol(UploadGrouping::VisualKind kind);
QColor fill(UploadGrouping::VisualKind kind, bool dark);
QColor tint(UploadGrouping::VisualKind kind, bool dark);
} // namespace UploadKindStyle
