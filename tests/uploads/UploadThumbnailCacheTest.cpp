#include "UploadsTestSupport.h"

#include "TestVideo.h"
#include "uploads/UploadLocalCopies.h"
#include "uploads/UploadThumbnailCache.h"

#include <QBuffer>
#include <QCoro/QCoroTask>
#include <QDirIterator>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;
using Kind = UploadThumbnailCache::Kind;
using VelmoraUpload::File;

namespace {

QByteArray encoded(const QImage& image, const char* format, QImageIOHandler::Transformations transform = {}) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setTransformation(transform);
    writer.write(image);
    return bytes;
}

QByteArray picture(int width, int height, const char* format = "png") {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0, 128, 255));
    return encoded(image, format);
}

// A GIF stating the given logical screen and frames (each at the top left, with a table of two colours),
// every frame with `pixels` as its image data: by default one pixel of colour 0, the decoder painting the
// rest of the screen. `extensions` come before the first frame.
QByteArray statedGif(QSize screen, const QList<QSize>& frames, const QByteArray& extensions = {},
                     const QByteArray& pixels = QByteArray::fromHex("0202440100")) {
    QByteArray gif("GIF89a");
    const auto little = [&](int value) {
        gif.append(char(value & 0xff));
        gif.append(char(value >> 8));
    };
    little(screen.width());
    little(screen.height());
    gif.append(3, '\0'); // no global colour table
    gif.append(extensions);
    for (const QSize& frame : frames) {
        gif.append(char(0x2c));
        little(0);
        little(0);
        little(frame.width());
        little(frame.height());
        gif.append(char(0x80));                          // a local table of two colours
        gif.append(QByteArray::fromHex("ff0000ffffff")); // red, white
        gif.append(pixels);
    }
    gif.append(';');
    return gif;
}

// A GIF of one 1 x 1 frame on a canvas of the given size: its header states the frame's size, and decoding
// paints the whole canvas.
QByteArray frameOnCanvas(int width, int height) {
    return statedGif(QSize(width, height), {QSize(1, 1)});
}

class UploadThumbnailTest : public UploadsTest {
protected:
    File addImage(const QString& token, const QByteArray& bytes, const QString& type = u"image/png"_s,
                  const QString& name = {}) {
        const StandInUploads::StoredFile stored =
            uploads.addFile(token, name.isEmpty() ? token + u".png"_s : name, type, bytes, 1.7e12);
        return asFile(stored);
    }
    static File asFile(const StandInUploads::StoredFile& stored) {
        return File{stored.token, stored.name, stored.size, stored.type, stored.exp, stored.at, stored.url};
    }
    std::optional<QImage> load(const File& file, Kind kind = Kind::thumbnail) {
        return waitForTask(cache->load(file, kind));
    }
    void waitIdle() {
        ASSERT_TRUE(waitUntil([&] { return cache->isIdle(); }));
    }

    std::unique_ptr<UploadThumbnailCache> cache = std::make_unique<UploadThumbnailCache>();
};

TEST_F(UploadThumbnailTest, ConcurrentRequestsShareOneDownloadAndOneRendering) {
    const File file = addImage(u"img"_s, picture(1000, 500));
    cache->prefetch({file});
    QCoro::Task<std::optional<QImage>> first = cache->load(file);
    QCoro::Task<std::optional<QImage>> second = cache->load(file);
    const std::optional<QImage> a = waitForTask(std::move(first));
    const std::optional<QImage> b = waitForTask(std::move(second));
    waitIdle();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), QSize(360, 180));
    EXPECT_EQ(a->cacheKey(), b->cacheKey());
    EXPECT_EQ(uploads.downloads(u"img"_s), 1);
    EXPECT_EQ(cache->renderingsStarted(), 1);
    EXPECT_TRUE(cache->thumbnail(u"img"_s));

    // The preview is a rendering of its own from the same local copy: no second download, and only the
    // thumbnail goes to disk.
    const std::optional<QImage> preview = load(file, Kind::preview);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->size(), QSize(1000, 500)); // never enlarged
    EXPECT_EQ(uploads.downloads(u"img"_s), 1);
    EXPECT_EQ(cache->renderingsStarted(), 2);
    EXPECT_TRUE(QFile::exists(UploadThumbnailCache::diskPath(u"img"_s)));
    EXPECT_EQ(QDir(UploadLocalCopies::thumbnailsFolder()).entryList(QDir::Files).size(), 1);
}

TEST_F(UploadThumbnailTest, ThumbnailAndPreviewShareOneDownload) {
    const File file = addImage(u"both"_s, picture(3000, 2000));
    backend.on("GET", u"files/both", Reply::raw(picture(3000, 2000), 200).heldUntil(u"g"_s));
    QCoro::Task<std::optional<QImage>> thumb = cache->load(file);
    QCoro::Task<std::optional<QImage>> preview = cache->load(file, Kind::preview);
    ASSERT_TRUE(backend.waitForRequests(1));
    QTest::qWait(100);
    backend.release(u"g"_s);
    EXPECT_EQ(waitForTask(std::move(thumb))->size(), QSize(360, 240));
    EXPECT_EQ(waitForTask(std::move(preview))->size(), QSize(2400, 1600));
    EXPECT_EQ(backend.requests(u"files/both").size(), 1);
    EXPECT_EQ(cache->renderingsStarted(), 2);
}

TEST_F(UploadThumbnailTest, FourRenderingsAtOnceTheRestInOrder) {
    QList<File> files;
    for (int i = 1; i <= 6; ++i) {
        files.append(addImage(u"t%1"_s.arg(i), picture(40, 40)));
        // Every download waits at a gate of its own.
        backend.on("GET", u"files/t%1"_s.arg(i), Reply::raw(picture(40, 40), 200).heldUntil(u"g%1"_s.arg(i)));
    }
    std::vector<QCoro::Task<std::optional<QImage>>> tasks;
    for (const File& file : files) {
        tasks.push_back(cache->load(file));
    }
    // Every rendering has begun (each after a look at the disk): four hold the slots, and the fifth and sixth
    // wait for one before their downloads, so the first four are all the backend is asked for.
    ASSERT_TRUE(waitUntil([&] { return cache->renderingsStarted() == 6; }));
    EXPECT_EQ(cache->activeSlots(), UploadThumbnailCache::slotLimit);
    EXPECT_EQ(cache->waitingForSlot(), 2);
    ASSERT_TRUE(backend.waitForRequests(4));
    EXPECT_EQ(backend.requestCount(), 4);

    // Each rendering that ends hands its slot to the oldest waiter.
    backend.release(u"g1"_s);
    ASSERT_TRUE(backend.waitForRequests(5));
    EXPECT_EQ(cache->waitingForSlot(), 1);
    EXPECT_EQ(backend.requestCount(), 5);
    EXPECT_EQ(backend.lastRequest().path, u"files/t5"_s);
    backend.release(u"g2"_s);
    ASSERT_TRUE(backend.waitForRequests(6));
    EXPECT_EQ(backend.lastRequest().path, u"files/t6"_s);
    for (int i = 3; i <= 6; ++i) {
        backend.release(u"g%1"_s.arg(i));
    }
    for (auto& task : tasks) {
        EXPECT_TRUE(waitForTask(std::move(task)));
    }
    waitIdle();
    EXPECT_EQ(cache->activeSlots(), 0);
}

TEST_F(UploadThumbnailTest, AFailedPictureIsNotTriedAgain) {
    const File file = addImage(u"gone"_s, picture(10, 10));
    backend.on("GET", u"files/gone", Reply::status(404));
    EXPECT_FALSE(load(file));
    EXPECT_TRUE(cache->hasFailed(u"gone"_s));
    EXPECT_FALSE(load(file));
    cache->prefetch({file});
    waitIdle();
    EXPECT_EQ(backend.requests(u"files/gone").size(), 1);
    EXPECT_FALSE(UploadLocalCopies::existingLocalCopy(file)); // nothing partial stays
}

TEST_F(UploadThumbnailTest, ARestartReadsThumbnailsFromDisk) {
    const File file = addImage(u"kept"_s, picture(800, 800));
    ASSERT_TRUE(load(file));
    cache = std::make_unique<UploadThumbnailCache>(); // a new process's memory
    backend.on("GET", u"files/*", Reply::status(500));
    QFile::remove(UploadLocalCopies::localCopyPath(file));
    const std::optional<QImage> again = load(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), QSize(360, 360));
    EXPECT_EQ(uploads.downloads(u"kept"_s), 1);
    EXPECT_EQ(cache->renderingsStarted(), 0);
    EXPECT_EQ(QFileInfo(UploadThumbnailCache::diskPath(u"kept"_s)).permissions() & 0x0077, 0);

    // A local copy that exists is read without the network.
    const File local = addImage(u"local"_s, picture(100, 50));
    backend.clearRequests();
    QDir().mkpath(QFileInfo(UploadLocalCopies::localCopyPath(local)).path());
    QFile copy(UploadLocalCopies::localCopyPath(local));
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write(picture(100, 50));
    copy.close();
    EXPECT_EQ(load(local)->size(), QSize(100, 50));
    EXPECT_EQ(backend.requestCount(), 0);
}

TEST_F(UploadThumbnailTest, FilesWithoutAUsableURLGetNoPicture) {
    const QString host = backend.baseUrl().host();
    const QString port = QString::number(backend.port());
    const struct {
        QString url;
    } cases[] = {
        {u"file:///etc/passwd"_s},
        {u"javascript:alert(1)"_s},
        {u"data:image/png;base64,iVBORw0KGgo="_s},
        {u"http://example.com/x.png"_s}, // plain http off this machine
        {u"https:///x.png"_s},           // no host
        {u"https://placeholder.velmora.invalid/x.png"_s},
        {u"not a url"_s},
        {u""_s},
    };
    for (const auto& c : cases) {
        const File file{u"u"_s, u"u.png"_s, 1, u"image/png"_s, 0, 0, c.url};
        EXPECT_FALSE(load(file)) << c.url.toStdString();
        cache->prefetch({file});
        EXPECT_FALSE(cache->hasFailed(u"u"_s)) << c.url.toStdString();
    }
    // Kinds that get no picture never cause a download.
    const File pdf = addImage(u"pdf"_s, "%PDF-1.4", u"application/pdf"_s, u"a.pdf"_s);
    EXPECT_FALSE(load(pdf));
    waitIdle();
    EXPECT_EQ(backend.requestCount(), 0);
    EXPECT_EQ(cache->renderingsStarted(), 0);
}

TEST_F(UploadThumbnailTest, HostileNamesAndTokensStayInTheCacheFolder) {
    const File file = addImage(u"../x"_s, picture(20, 20), u"image/png"_s, u"../../evil/\u202Egnp.png"_s);
    ASSERT_TRUE(load(file));
    const QString cacheFolder = QDir::cleanPath(UploadLocalCopies::cacheFolder());
    QDirIterator walk(home.path(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    QStringList written;
    while (walk.hasNext()) {
        const QString path = walk.next();
        if (path.startsWith(cacheFolder + u'/')) {
            written.append(path.mid(cacheFolder.size() + 1));
        }
        EXPECT_FALSE(path.contains(u"evil"_s)) << path.toStdString();
    }
    EXPECT_EQ(written.size(), 2) << written.join(u' ').toStdString();
    EXPECT_TRUE(QFile::exists(UploadThumbnailCache::diskPath(u"../x"_s)));
    EXPECT_TRUE(UploadThumbnailCache::diskPath(u"../x"_s).endsWith(u"/upload-thumbs/___x.jpg"_s));
}

TEST_F(UploadThumbnailTest, BrokenAndHugeImagesFail) {
    QByteArray truncated = picture(300, 300);
    truncated.truncate(40);
    // A PNG header claiming 30,000 x 30,000 pixels.
    QByteArray huge = picture(1, 1);
    huge[16] = 0, huge[17] = 0, huge[18] = char(0x75), huge[19] = char(0x30);
    huge[20] = 0, huge[21] = 0, huge[22] = char(0x75), huge[23] = char(0x30);
    const struct {
        const char16_t* token;
        QByteArray bytes;
        bool decodes;
    } cases[] = {
        {u"truncated", truncated, false},          {u"huge", huge, false},
        {u"empty", QByteArray(), false},           {u"text", "this is not an image", false},
        {u"lying", picture(50, 20, "jpeg"), true}, // a JPEG under a PNG name and type
    };
    for (const auto& c : cases) {
        const File file = addImage(QString::fromUtf16(c.token), c.bytes);
        EXPECT_EQ(load(file).has_value(), c.decodes) << QString::fromUtf16(c.token).toStdString();
    }
}

// What a picture takes in memory follows what was decoded, not what the header claimed, and is what the
// memory cache counts against its budget.
TEST_F(UploadThumbnailTest, DecodedPicturesAreBoundedWhateverTheHeaderSays) {
    EXPECT_EQ(cache->thumbnailBudget(), qsizetype(UploadThumbnailCache::thumbnailCount) * 360 * 360 * 4);

    // 35 bytes that would decode to 4000 x 4000 (64 MB): no picture, in memory or on disk.
    const QByteArray bomb = frameOnCanvas(4000, 4000);
    EXPECT_LT(bomb.size(), 40);
    const File bombFile = addImage(u"bomb"_s, bomb, u"image/gif"_s, u"bomb.gif"_s);
    EXPECT_FALSE(load(bombFile));
    EXPECT_FALSE(load(bombFile, Kind::preview));
    EXPECT_FALSE(QFile::exists(UploadThumbnailCache::diskPath(u"bomb"_s)));
    EXPECT_EQ(cache->thumbnailBytes(), 0);

    // A smaller canvas than that decodes, and is then scaled to the picture's bound like any other.
    const File canvas = addImage(u"canvas"_s, frameOnCanvas(1000, 800), u"image/gif"_s, u"canvas.gif"_s);
    const std::optional<QImage> thumb = load(canvas);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->size(), QSize(360, 288));
    EXPECT_EQ(cache->thumbnailBytes(), thumb->sizeInBytes());
    EXPECT_EQ(QImageReader(UploadThumbnailCache::diskPath(u"canvas"_s)).size(), QSize(360, 288));
    EXPECT_EQ(load(canvas, Kind::preview)->size(), QSize(1000, 800));
}

// A GIF is refused by the sizes it states, before anything is decoded: a logical screen or any frame past
// the bound of 100 million pixels. A huge frame on a 4000 x 4000 screen makes the reader report that screen
// and the decoder paint it (64 MB) from a hundred bytes, whether the data then decodes or not; a later
// frame's size is as much a lie. Extensions are walked past, not read as frames.
TEST(UploadThumbnailDecode, AGifStatingAPicturePastTheBoundIsRefusedUndecoded) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Image data that does not decode: 83 bytes of codes past the table.
    const QByteArray garbage = "\x02\x53" + QByteArray(83, '\xff') + '\0';
    const QByteArray hundredBytes = statedGif(QSize(4000, 4000), {QSize(65535, 65535)}, {}, garbage);
    EXPECT_EQ(hundredBytes.size(), 116);
    // A comment whose text, read as blocks, would be a frame of 65535 x 65535; then a graphic control.
    const QByteArray extensions =
        QByteArray::fromHex("21fe0a2c00000000ffffffff8000") + QByteArray::fromHex("21f9040000000000");
    const struct {
        const char* name;
        QByteArray bytes;
        bool decodes;
    } cases[] = {
        {"a huge frame on a 4000 x 4000 screen", statedGif(QSize(4000, 4000), {QSize(65535, 65535)}), false},
        {"the same with data that does not decode", hundredBytes, false},
        {"a huge second frame", statedGif(QSize(100, 100), {QSize(100, 100), QSize(65535, 65535)}), false},
        {"a screen past the bound", statedGif(QSize(65535, 65535), {QSize(1, 1)}), false},
        {"a frame at the bound", statedGif(QSize(100, 100), {QSize(10000, 10000)}), true},
        {"extensions before the frame", statedGif(QSize(300, 200), {QSize(300, 200)}, extensions), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.filePath(u"picture.gif"_s);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.bytes);
        file.close();
        for (const int side : {UploadThumbnailCache::thumbnailSide, UploadThumbnailCache::previewSide}) {
            EXPECT_EQ(UploadThumbnailCache::decodeImage(path, side).has_value(), c.decodes) << side;
        }
    }
}

TEST_F(UploadThumbnailTest, PicturesAreUprightAndBounded) {
    QImage wide(80, 40, QImage::Format_RGB32);
    wide.fill(Qt::green);
    const File rotated = addImage(u"exif"_s, encoded(wide, "jpeg", QImageIOHandler::TransformationRotate90),
                                  u"image/jpeg"_s, u"exif.jpg"_s);
    EXPECT_EQ(load(rotated)->size(), QSize(40, 80));

    if (QImageReader::supportedImageFormats().contains("svg")) {
        const File svg = addImage(
            u"svg"_s,
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="720" height="360"><rect width="720" height="360" fill="red"/></svg>)",
            u"image/svg+xml"_s, u"a.svg"_s);
        EXPECT_EQ(load(svg)->size(), QSize(360, 180));
    }
    if (QImageReader::supportedImageFormats().contains("webp")) {
        const File webp = addImage(u"webp"_s, picture(720, 720, "webp"), u"image/webp"_s, u"a.webp"_s);
        EXPECT_EQ(load(webp)->size(), QSize(360, 360));
    }
}

TEST_F(UploadThumbnailTest, VideosShowTheirFirstFrame) {
    const QString path = home.file(u"clip.mp4"_s);
    ASSERT_TRUE(writeTestVideo(path, 640, 320, 5, 90));
    QFile clip(path);
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
    const QByteArray bytes = clip.readAll();
    EXPECT_LT(bytes.size(), 20000);
    const File video = addImage(u"video"_s, bytes, u"video/mp4"_s, u"clip.mp4"_s);
    const std::optional<QImage> frame = load(video);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), QSize(180, 360)); // rotated upright, fitted to 360
    const QColor centre = frame->pixelColor(90, 180);
    EXPECT_GT(centre.red(), 200);
    EXPECT_LT(centre.green(), 60);
    // Read from the remote URL: no local copy is made for a video.
    EXPECT_FALSE(UploadLocalCopies::existingLocalCopy(video));

    // A stream that yields no frame, and one that never answers, end with the symbol and stay failed.
    cache->setVideoTimeLimitForTesting(300);
    const File noise = addImage(u"noise"_s, QByteArray(5000, 'x'), u"video/mp4"_s, u"noise.mp4"_s);
    EXPECT_FALSE(load(noise));
    const File silent = addImage(u"silent"_s, bytes, u"video/mp4"_s, u"silent.mp4"_s);
    backend.on("GET", u"files/silent", Reply::hang());
    EXPECT_FALSE(load(silent));
    EXPECT_TRUE(cache->hasFailed(u"silent"_s));
    EXPECT_FALSE(load(video, Kind::preview)); // previews are for images only
}

TEST_F(UploadThumbnailTest, MutatedImagesAndVideosNeverCrash) {
    QImage sample(64, 48, QImage::Format_RGB32);
    sample.fill(Qt::magenta);
    const QString videoPath = home.file(u"fuzz.mp4"_s);
    ASSERT_TRUE(writeTestVideo(videoPath, 64, 48, 3));
    QFile videoFile(videoPath);
    ASSERT_TRUE(videoFile.open(QIODevice::ReadOnly));
    const struct {
        QByteArray bytes;
        const char16_t* type;
        int rounds;
    } seeds[] = {
        {encoded(sample, "png"), u"image/png", 60},
        {encoded(sample, "jpeg"), u"image/jpeg", 60},
        {encoded(sample, "bmp"), u"image/bmp", 30},
        {videoFile.readAll(), u"video/mp4", 25},
    };
    cache->setVideoTimeLimitForTesting(2000);
    QRandomGenerator random(36);
    int token = 0;
    for (const auto& seed : seeds) {
        for (int round = 0; round < seed.rounds; ++round) {
            QByteArray bytes = seed.bytes;
            for (int edits = 1 + random.bounded(6); edits > 0 && !bytes.isEmpty(); --edits) {
                const qsizetype at = random.bounded(bytes.size());
                if (random.bounded(4) == 0) {
                    bytes.truncate(at);
                } else {
                    bytes[at] = char(random.bounded(256));
                }
            }
            // Served from the local copy, so no network is involved.
            const File file{u"z%1"_s.arg(++token),         u"z.bin"_s, bytes.size(),
                            QString::fromUtf16(seed.type), 0,          0,
                            u"https://files.example/z"_s};
            const QString copy = UploadLocalCopies::localCopyPath(file);
            QDir().mkpath(QFileInfo(copy).path());
            QFile out(copy);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(bytes);
            out.close();
            if (const std::optional<QImage> picture = load(file)) {
                EXPECT_LE(std::max(picture->width(), picture->height()), 360);
            }
        }
    }
}

TEST(UploadKindStyleTest, SymbolsAndColours) {
    using UploadGrouping::VisualKind;
    EXPECT_EQ(UploadKindStyle::symbol(VisualKind::pdf), u"doc"_s);
    EXPECT_EQ(UploadKindStyle::symbol(VisualKind::video), u"play.rectangle"_s);
    EXPECT_EQ(UploadKindStyle::fill(VisualKind::image, false), QColor(214, 232, 255));
    EXPECT_EQ(UploadKindStyle::fill(VisualKind::video, true), QColor(43, 43, 48));
    EXPECT_EQ(UploadKindStyle::tint(VisualKind::audio, true), QColor(196, 175, 232));
}

} // namespace
