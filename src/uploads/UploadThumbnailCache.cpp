#include "uploads/UploadThumbnailCache.h"

#include "base/AtomicFile.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "uploads/UploadLocalCopies.h"
#include "uploads/UploadPool.h"
#include "uploads/UploadVideoFrame.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>

#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;
using VelmoraUpload::File;

namespace {

// Larger pictures are refused before decoding: even a format without scaled decoding then stays within
// Qt's allocation limit, and a lying header cannot ask for gigabytes.
constexpr qint64 maxSourcePixels = 100'000'000;
// What one decode may allocate: what the header's size needs in the widest pixel format (8 bytes), at least
// the floor (a frame smaller than its canvas, as GIF allows, is fine within it) and at most Qt's own default.
// A file whose decoding needs more than its header admits (a tiny GIF frame on a huge canvas) fails instead.
constexpr qint64 allocationFloorMB = 16;
constexpr qint64 allocationCeilingMB = 256;
constexpr int jpegQuality = 72;

bool getsPicture(const File& file) {
    return file.type.startsWith(u"image/"_s) || file.type.startsWith(u"video/"_s);
}

// A memory cache's budget in bytes: as many pictures of the largest size as it keeps.
qsizetype cacheBudget(int pictures, int side) {
    return qsizetype(pictures) * side * side * 4;
}

// The thumbnail as a JPEG file, replaced atomically; failures leave only the disk copy missing.
void writeJPEG(const QImage& image, const QString& path) {
    if (!UploadLocalCopies::isInside(path, UploadLocalCopies::thumbnailsFolder()) ||
        !Paths::ensurePrivateFolder(UploadLocalCopies::thumbnailsFolder())) {
        return;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(jpegQuality);
    if (writer.write(image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_RGB32) : image)) {
        AtomicFile::write(path, bytes, 0600);
    }
}

bool statesTooManyPixels(qint64 width, qint64 height) {
    return width * height > maxSourcePixels;
}

// Whether a GIF states no picture past the bound: neither its logical screen nor any frame (image
// descriptor). The reader reports one size, the screen's unless it looks implausible beside the first frame,
// and the decoder paints the whole screen whatever the frames say: a file of a hundred bytes may state a
// frame of billions of pixels, which lets a screen of millions be decoded for it. The walk follows the blocks
// within the file's bytes and ends at the trailer or at the first block it does not know or that is cut off.
bool gifSizesWithinBound(const uchar* bytes, qint64 size) {
    constexpr qint64 headerBytes = 13; // signature, logical screen descriptor
    constexpr qint64 descriptorBytes = 9;
    if (size < headerBytes) {
        return true;
    }
    const auto little = [bytes](qint64 at) {
        return qint64(bytes[at]) | qint64(bytes[at + 1]) << 8;
    };
    const auto colourTableBytes = [](uchar flags) {
        return (flags & 0x80) ? 3 * (qint64(2) << (flags & 7)) : 0;
    };
    if (statesTooManyPixels(little(6), little(8))) {
        return false;
    }
    qint64 at = headerBytes + colourTableBytes(bytes[10]);
    // Data sub-blocks, each led by its length, up to the empty one; false when the file ends first.
    const auto skipSubBlocks = [&] {
        while (at < size) {
            const qint64 length = bytes[at++];
            if (length == 0) {
                return true;
            }
            at += length;
        }
        return false;
    };
    while (at < size) {
        const uchar introducer = bytes[at++];
        if (introducer == 0x21) { // an extension: its label, then its sub-blocks
            ++at;
            if (!skipSubBlocks()) {
                break;
            }
        } else if (introducer == 0x2c && at + descriptorBytes <= size) { // a frame
            if (statesTooManyPixels(little(at + 4), little(at + 6))) {
                return false;
            }
            at += descriptorBytes + colourTableBytes(bytes[at + 8]) + 1; // then the LZW code size
            if (!skipSubBlocks()) {
                break;
            }
        } else {
            break; // the trailer (0x3b), or a block this walk does not know
        }
    }
    return true;
}

// A GIF's stated sizes are checked before it is decoded; other formats pass.
bool statedSizesWithinBound(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return true;
    }
    const qint64 size = file.size();
    const QByteArray signature = file.peek(6);
    if (signature != "GIF87a" && signature != "GIF89a") {
        return true;
    }
    if (const uchar* mapped = size > 0 ? file.map(0, size) : nullptr) {
        return gifSizesWithinBound(mapped, size);
    }
    const QByteArray bytes = file.readAll();
    return gifSizesWithinBound(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size());
}

} // namespace

std::optional<QImage> UploadThumbnailCache::decodeImage(const QString& path, int side) {
    if (!statedSizesWithinBound(path)) {
        return std::nullopt;
    }
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > maxSourcePixels) {
        return std::nullopt;
    }
    const qint64 claimedMB = (qint64(size.width()) * size.height() * 8 + (1 << 20) - 1) >> 20;
    reader.setAllocationLimit(int(std::clamp(claimedMB, allocationFloorMB, allocationCeilingMB)));
    if (std::max(size.width(), size.height()) > side) {
        reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return std::nullopt;
    }
    // The header's size is only a claim (a GIF states its first frame's, and decodes its whole canvas).
    if (std::max(image.width(), image.height()) > side) {
        image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

struct UploadThumbnailCache::Pending {
    QPromise<std::optional<QImage>> promise;
    QFuture<std::optional<QImage>> future = promise.future();
};

struct UploadThumbnailCache::Download {
    QPromise<std::optional<QString>> promise;
    QFuture<std::optional<QString>> future = promise.future();
};

UploadThumbnailCache::UploadThumbnailCache(QObject* parent)
    : QObject(parent)
    , m_thumbs(cacheBudget(thumbnailCount, thumbnailSide))
    , m_previews(cacheBudget(previewCount, previewSide)) {}

UploadThumbnailCache::~UploadThumbnailCache() = default;

UploadThumbnailCache& UploadThumbnailCache::shared() {
    static auto* cache = new UploadThumbnailCache;
    return *cache;
}

std::optional<QImage> UploadThumbnailCache::thumbnail(const QString& token) const {
    if (const QImage* image = m_thumbs.object(token)) {
        return *image;
    }
    return std::nullopt;
}

std::optional<QImage> UploadThumbnailCache::preview(const QString& token) const {
    if (const QImage* image = m_previews.object(token + u"#preview"_s)) {
        return *image;
    }
    return std::nullopt;
}

QString UploadThumbnailCache::diskPath(const QString& token) {
    QString name;
    for (const char32_t c : token.toUcs4()) {
        if (QChar::isLetterOrNumber(c) || c == U'-') {
            name += QString::fromUcs4(&c, 1);
        } else {
            name += u'_';
        }
    }
    if (name.isEmpty()) {
        name = u"file"_s;
    }
    // A token too long for a file name keeps a prefix and a digest of the whole, so it stays its own file.
    if (name.toUtf8().size() > 160) {
        name = name.left(64) + u'-' + Crypto::sha256Hex(token.toUtf8()).left(32);
    }
    return UploadLocalCopies::thumbnailsFolder() + u'/' + name + u".jpg"_s;
}

QCoro::Task<std::optional<QImage>> UploadThumbnailCache::load(File file, Kind kind) {
    if (!getsPicture(file) || !UploadLocalCopies::remoteURL(file.url)) {
        co_return std::nullopt;
    }
    if (kind == Kind::preview && !file.type.startsWith(u"image/"_s)) {
        co_return std::nullopt;
    }
    const QString key = kind == Kind::thumbnail ? file.token : file.token + u"#preview"_s;
    QCache<QString, QImage>& cache = kind == Kind::thumbnail ? m_thumbs : m_previews;
    if (const QImage* image = cache.object(key)) {
        co_return *image;
    }
    if (kind == Kind::thumbnail) {
        if (std::optional<QImage> disk = co_await readDisk(file.token)) {
            store(kind, key, file.token, *disk);
            co_return disk;
        }
    }
    if (m_failed.contains(key)) {
        co_return std::nullopt;
    }
    std::shared_ptr<Pending> pending = m_inFlight.value(key);
    const bool started = !pending;
    if (started) {
        pending = std::make_shared<Pending>();
        pending->promise.start();
        m_inFlight.insert(key, pending);
        render(file, kind, key, pending);
    }
    QFuture<std::optional<QImage>> future = pending->future;
    std::optional<QImage> result = co_await future;
    if (started && m_inFlight.value(key) == pending) {
        m_inFlight.remove(key);
    }
    co_return result;
}

void UploadThumbnailCache::prefetch(const QList<File>& files) {
    for (const File& file : files) {
        if (getsPicture(file) && UploadLocalCopies::remoteURL(file.url) && !m_thumbs.contains(file.token) &&
            !m_failed.contains(file.token) && !m_inFlight.contains(file.token)) {
            load(file, Kind::thumbnail); // runs on; its result fills the caches
        }
    }
}

QCoro::Task<void> UploadThumbnailCache::render(File file, Kind kind, QString key,
                                               std::shared_ptr<Pending> pending) {
    ++m_renderings;
    co_await acquire();
    std::optional<QImage> result;
    QCache<QString, QImage>& cache = kind == Kind::thumbnail ? m_thumbs : m_previews;
    if (const QImage* image = cache.object(key)) {
        result = *image;
    }
    std::optional<QImage> disk;
    if (!result && kind == Kind::thumbnail) {
        disk = co_await readDisk(file.token);
    }
    if (disk) {
        store(kind, key, file.token, *disk);
        result = disk;
    } else if (!result) {
        const int side = kind == Kind::thumbnail ? thumbnailSide : previewSide;
        result = co_await generate(file, side);
        if (!result) {
            m_failed.insert(key);
        } else {
            if (kind == Kind::thumbnail) {
                QFuture<bool> written = UploadPool::run([image = *result, path = diskPath(file.token)] {
                    writeJPEG(image, path);
                    return true;
                });
                co_await written;
            }
            m_failed.remove(key);
            store(kind, key, file.token, *result);
        }
    }
    release();
    pending->promise.addResult(result);
    pending->promise.finish();
}

QCoro::Task<void> UploadThumbnailCache::acquire() {
    if (m_active < slotLimit) {
        ++m_active;
        co_return;
    }
    auto waiter = std::make_shared<QPromise<void>>();
    waiter->start();
    QFuture<void> turn = waiter->future();
    m_waiters.push_back(waiter);
    co_await turn; // the slot of the rendering that ended is handed over; m_active stays
}

void UploadThumbnailCache::release() {
    if (!m_waiters.empty()) {
        const std::shared_ptr<QPromise<void>> next = m_waiters.front();
        m_waiters.pop_front();
        next->finish();
        return;
    }
    m_active = std::max(m_active - 1, 0);
}

QCoro::Task<std::optional<QImage>> UploadThumbnailCache::generate(File file, int side) {
    if (file.type.startsWith(u"video/"_s)) {
        const std::optional<QUrl> remote = UploadLocalCopies::remoteURL(file.url);
        if (!remote) {
            co_return std::nullopt;
        }
        const std::optional<QString> local = UploadLocalCopies::existingLocalCopy(file);
        const QString source = local ? *local : remote->toString(QUrl::FullyEncoded);
        const int limit = m_videoLimitMs;
        QFuture<std::optional<QImage>> grabbed =
            UploadPool::run([source, side, limit] { return UploadVideoFrame::grab(source, side, limit); });
        std::optional<QImage> frame = co_await grabbed;
        co_return frame;
    }
    const std::optional<QString> source = co_await sourcePath(file);
    if (!source) {
        co_return std::nullopt;
    }
    QFuture<std::optional<QImage>> decoded =
        UploadPool::run([path = *source, side] { return decodeImage(path, side); });
    std::optional<QImage> image = co_await decoded;
    co_return image;
}

QCoro::Task<std::optional<QString>> UploadThumbnailCache::sourcePath(File file) {
    if (std::optional<QString> local = UploadLocalCopies::existingLocalCopy(file)) {
        co_return local;
    }
    if (std::shared_ptr<Download> running = m_downloads.value(file.token)) {
        QFuture<std::optional<QString>> future = running->future;
        co_return co_await future;
    }
    const std::optional<QUrl> remote = UploadLocalCopies::remoteURL(file.url);
    if (!remote) {
        co_return std::nullopt;
    }
    auto download = std::make_shared<Download>();
    download->promise.start();
    m_downloads.insert(file.token, download);
    const QString destination = UploadLocalCopies::localCopyPath(file);
    const bool fetched =
        co_await UploadLocalCopies::download(*remote, destination, UploadLocalCopies::downloadLimit(file));
    const std::optional<QString> result = fetched ? std::optional(destination) : std::nullopt;
    download->promise.addResult(result);
    download->promise.finish();
    if (m_downloads.value(file.token) == download) {
        m_downloads.remove(file.token);
    }
    co_return result;
}

QCoro::Task<std::optional<QImage>> UploadThumbnailCache::readDisk(QString token) {
    const QString path = diskPath(token);
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        co_return std::nullopt;
    }
    QFuture<std::optional<QImage>> decoded =
        UploadPool::run([path] { return decodeImage(path, thumbnailSide); });
    std::optional<QImage> image = co_await decoded;
    co_return image;
}

void UploadThumbnailCache::store(Kind kind, const QString& key, const QString& token, const QImage& image) {
    (kind == Kind::thumbnail ? m_thumbs : m_previews)
        .insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes()));
    Q_EMIT pictureReady(token);
}

// ---- kind appearance

namespace UploadKindStyle {

namespace {

struct Style {
    const char16_t* symbol;
    QRgb fillLight, fillDark, tintLight, tintDark;
};

const Style& style(UploadGrouping::VisualKind kind) {
    using UploadGrouping::VisualKind;
    static const Style image{u"photo", qRgb(214, 232, 255), qRgb(33, 53, 79), qRgb(92, 107, 126),
                             qRgb(158, 192, 235)};
    static const Style pdf{u"doc", qRgb(255, 217, 212), qRgb(74, 38, 40), qRgb(122, 92, 94),
                           qRgb(230, 161, 161)};
    static const Style document{u"doc", qRgb(221, 233, 255), qRgb(36, 48, 71), qRgb(99, 112, 133),
                                qRgb(163, 184, 222)};
    static const Style video{u"play.rectangle", qRgb(58, 58, 62), qRgb(43, 43, 48), qRgb(255, 255, 255),
                             qRgb(236, 236, 239)};
    static const Style audio{u"waveform", qRgb(231, 220, 255), qRgb(53, 41, 77), qRgb(109, 96, 133),
                             qRgb(196, 175, 232)};
    static const Style other{u"doc", qRgb(229, 230, 235), qRgb(47, 51, 59), qRgb(104, 108, 117),
                             qRgb(168, 174, 186)};
    switch (kind) {
    case VisualKind::image:
        return image;
    case VisualKind::pdf:
        return pdf;
    case VisualKind::document:
        return document;
    case VisualKind::video:
        return video;
    case VisualKind::audio:
        return audio;
    case VisualKind::other:
        break;
    }
    return other;
}

} // namespace

QString symbol(UploadGrouping::VisualKind kind) {
    return QString::fromUtf16(style(kind).symbol);
}

QColor fill(UploadGrouping::VisualKind kind, bool dark) {
    return QColor::fromRgb(dark ? style(kind).fillDark : style(kind).fillLight);
}

QColor tint(UploadGrouping::VisualKind kind, bool dark) {
    return QColor::fromRgb(dark ? style(kind).tintDark : style(kind).tintLight);
}

} // namespace UploadKindStyle
