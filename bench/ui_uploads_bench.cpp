/*
 * Times the drawing of uploaded files and their previews, and measures the memory their thumbnails
 * take, with generated pictures in place of a network. Synthetic file records get a JPEG written
 * to their local-copy path, and the thumbnail cache then loads from there. Setup such as writing
 * those JPEGs stays outside the timed loops, so the loops cover cache loads, widget building and
 * painting into images. A temporary home is created first in each benchmark, before any file is
 * written.
 */
#include "core/AuthKeychain.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/uploads/FileViews.h"
#include "ui/uploads/PreviewImage.h"
#include "uploads/UploadLocalCopies.h"
#include "uploads/UploadSpaceController.h"
#include "uploads/UploadThumbnailCache.h"

#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"
#include "support/WaitForTask.h"

#include <benchmark/benchmark.h>

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QPainter>
#include <fstream>
#include <memory>

namespace {

using namespace Qt::Literals::StringLiterals;
using VelmoraUpload::File;

// Finds the VmRSS line, skips its six-character label and converts the kB figure to bytes: "VmRSS:
// 2048 kB" gives 2,097,152. stoll skips the leading blanks and stops at the unit. Without such a
// line the result is 0.
qint64 residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// A listing served from memory.
class ListingClient final : public UploadSpaceClient {
public:
    explicit ListingClient(QList<File> files)
        : m_files(std::move(files)) {}
    QCoro::Task<VelmoraUpload::Index> fetchIndex(QString) override {
        VelmoraUpload::Index index;
        index.limit = 1LL << 30;
        index.files = m_files;
        co_return index;
    }
    QCoro::Task<void> deleteFile(QString, QString) override { co_return; }
    QCoro::Task<QString> upload(QString, QString) override { co_return QString(); }
    QCoro::Task<bool> download(QUrl, QString, qint64) override { co_return false; }

private:
    QList<File> m_files;
};

// An image file written as the local copy of `file` (so thumbnails decode without a network).
void writeLocalCopy(const File& file, const QSize& size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, Qt::darkBlue);
    gradient.setColorAt(1, Qt::yellow);
    painter.fillRect(image.rect(), gradient);
    // The painter has to let go of the image before the writer reads it.
    painter.end();
    const QString copy = UploadLocalCopies::localCopyPath(file);
    // QImageWriter does not create missing folders, so the parent path must exist first.
    QDir().mkpath(QFileInfo(copy).path());
    QImageWriter writer(copy, "jpeg");
    writer.setQuality(85);
    writer.write(image);
}

// Each index gives a distinct token, name and URL, so files don't share a cache entry. The sixth
// value falls by 60,000 per index: file 23 lies 1,380,000 below file 0.
File imageFile(int i) {
    return File{u"img%1"_s.arg(i),
                u"Photo %1.jpg"_s.arg(i),
                200'000,
                u"image/jpeg"_s,
                1.9e12,
                1.7e12 - i * 60'000.0,
                u"https://files.example/%1"_s.arg(i)};
}

// A page of 24 tiles whose thumbnails are cached: the tiles made, laid out and painted.
void BM_UploadGridPage24(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    AuthKeychain::replace(u"session"_s, u"bench"_s);
    QList<File> files;
    for (int i = 0; i < 24; ++i) {
        files.append(imageFile(i));
        writeLocalCopy(files.last(), QSize(1200, 800));
        // Loading into the shared cache here keeps the JPEG decoding out of the timed loop.
        waitForTask(UploadThumbnailCache::shared().load(files.last()));
    }
    ListingClient client(files);
    UploadSpaceController::Services services;
    // The controller gets a plain pointer, so the client is declared before it and destroyed after
    // it.
    services.client = &client;
    services.prefetch = [](const QList<File>&) {
    };
    UploadSpaceController controller(services);
    waitForTask(controller.load());
    UploadFilesView view(controller, false);
    // The height is asked for after the listing has loaded, so it reflects the 24 files and the
    // canvas takes in the full view.
    view.resize(720, view.heightForWidth(720));
    QImage canvas(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        view.rebuild();
        canvas.fill(Qt::transparent);
        view.render(&canvas);
    }
    AuthKeychain::replace(u"session"_s, std::nullopt);
}
BENCHMARK(BM_UploadGridPage24)->Unit(benchmark::kMillisecond);

// Opening the preview of a 24-megapixel photo whose local copy exists: the bounded decode (2400 pixels) and
// the first paint of the preview.
void BM_PreviewOpen24Megapixels(benchmark::State& state) {
    TempHome home;
    const File file = imageFile(0);
    writeLocalCopy(file, QSize(6000, 4000));
    for (auto _ : state) {
        // A new cache each round keeps the previous round's in-memory picture from answering the
        // load.
        UploadThumbnailCache cache;
        const std::optional<QImage> picture =
            waitForTask(cache.load(file, UploadThumbnailCache::Kind::preview));
        UploadPreviewImage view(file);
        if (picture) {
            view.setImage(*picture);
        } else {
            state.SkipWithError("no preview");
        }
        benchmark::DoNotOptimize(OffscreenRender::render(view, QSize(900, 560)));
    }
}
BENCHMARK(BM_PreviewOpen24Megapixels)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One wheel step's zoom and repaint of a 2400-pixel preview picture.
void BM_WheelZoomRepaint(benchmark::State& state) {
    TempHome home;
    QImage picture(2400, 1600, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    UploadPreviewImage view(imageFile(1));
    view.setImage(picture);
    OffscreenRender::settle(view, QSize(900, 560));
    QImage canvas(view.size(), QImage::Format_ARGB32_Premultiplied);
    double factor = PreviewZoom::wheelFactor(8);
    for (auto _ : state) {
        // The zoom swings between the two bounds so that each step keeps changing the scale.
        // Between them the factor stays as it was: at scale 3 it goes on growing or shrinking,
        // whichever it was doing.
        if (view.zoomState().scale >= 5.9) {
            factor = 1 / PreviewZoom::wheelFactor(8);
        } else if (view.zoomState().scale <= 1.0) {
            factor = PreviewZoom::wheelFactor(8);
        }
        view.zoomBy(factor, QPointF(120, -40));
        view.render(&canvas);
    }
}
BENCHMARK(BM_WheelZoomRepaint)->Unit(benchmark::kMillisecond);

// The memory the picture cache holds after 1,000 thumbnails were made (it keeps the latest 256).
void BM_Memory1000Thumbnails(benchmark::State& state) {
    TempHome home;
    QList<File> files;
    for (int i = 0; i < 1000; ++i) {
        files.append(imageFile(i));
        writeLocalCopy(files.last(), QSize(480, 320));
    }
    for (auto _ : state) {
        // Taken after the files are written, so that setup is not counted.
        const qint64 before = residentBytes();
        UploadThumbnailCache cache;
        for (const File& file : files) {
            waitForTask(cache.load(file));
        }
        // Read while the cache is still in scope, since its destruction would release the pictures
        // being measured.
        state.counters["extra_MB"] = double(residentBytes() - before) / (1024.0 * 1024.0);
    }
}
// A single iteration, because a second would start from a heap the first had already grown and
// show a smaller difference.
BENCHMARK(BM_Memory1000Thumbnails)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
