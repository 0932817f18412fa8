#include "backend/Backend.h"
#include "core/AuthKeychain.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/StandInUploads.h"
#include "support/TempHome.h"
#include "support/WaitForTask.h"
#include "uploads/UploadGrouping.h"
#include "uploads/UploadLocalCopies.h"
#include "uploads/UploadThumbnailCache.h"
#include "uploads/VelmoraUpload.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

#include <fstream>
#include <string>

using namespace Qt::Literals::StringLiterals;

namespace {

// The process's peak resident memory in bytes (VmHWM), and a reset of that peak to the current size.
qint64 peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return 0;
}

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

void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

QByteArray listing(int count) {
    QByteArray body =
        R"({"used":1000,"limit":5000000000,"file_limit":100000000,"keep":7,"keep_max":30,"files":[)";
    for (int i = 0; i < count; ++i) {
        if (i) {
            body += ',';
        }
        const char* type = i % 3 == 0 ? "image/jpeg" : i % 3 == 1 ? "application/pdf" : "video/mp4";
        body += R"({"token":"tok)" + QByteArray::number(i) + R"(","name":"File number )" +
                QByteArray::number(i) + R"(.dat","size":)" + QByteArray::number(1000 + i * 7919 % 100000) +
                R"(,"type":")" + type + R"(","exp":1800000000000,"at":)" +
                QByteArray::number(1766000000000LL - i * 3600000LL) + R"(,"url":"https://files.example/tok)" +
                QByteArray::number(i) + R"("})";
    }
    return body + "]}";
}

} // namespace

// Decoding a listing of 1,000 files and grouping it by day (the page's default), then by folder.
static void BM_DecodeAndGroup1000(benchmark::State& state) {
    const QByteArray body = listing(1000);
    const UploadGrouping::Calendar calendar{"Europe/Berlin"};
    for (auto _ : state) {
        const VelmoraUpload::Index index = VelmoraUpload::decodeIndex(body);
        const UploadGrouping::Presentation byTime = UploadGrouping::makePresentation(
            index.files, {}, UploadGrouping::SortMode::time, false, 1766000000000LL, calendar, false);
        benchmark::DoNotOptimize(byTime.flatFiles.size());
    }
}
BENCHMARK(BM_DecodeAndGroup1000)->Unit(benchmark::kMillisecond);

// A search keystroke over 1,000 files: the presentation rebuilt with a query.
static void BM_Search1000(benchmark::State& state) {
    const VelmoraUpload::Index index = VelmoraUpload::decodeIndex(listing(1000));
    const UploadGrouping::Calendar calendar{"Europe/Berlin"};
    for (auto _ : state) {
        const UploadGrouping::Presentation found =
            UploadGrouping::makePresentation(index.files, u"number 12"_s, UploadGrouping::SortMode::size,
                                             false, 1766000000000LL, calendar, false);
        benchmark::DoNotOptimize(found.flatFiles.size());
    }
}
BENCHMARK(BM_Search1000)->Unit(benchmark::kMillisecond);

// One thumbnail of a 24-megapixel JPEG from its local copy: decode at 360 pixels and the JPEG written to
// "upload-thumbs". Reports the peak memory above what the process held before.
static void BM_Thumbnail24Megapixels(benchmark::State& state) {
    TempHome home;
    QImage photo(6000, 4000, QImage::Format_RGB32);
    QPainter painter(&photo);
    QLinearGradient gradient(0, 0, 6000, 4000);
    gradient.setColorAt(0, Qt::darkBlue);
    gradient.setColorAt(1, Qt::yellow);
    painter.fillRect(photo.rect(), gradient);
    painter.end();
    const VelmoraUpload::File file{
        u"photo"_s, u"photo.jpg"_s, 0, u"image/jpeg"_s, 0, 0, u"https://files.example/photo"_s};
    const QString copy = UploadLocalCopies::localCopyPath(file);
    QDir().mkpath(QFileInfo(copy).path());
    {
        QImageWriter writer(copy, "jpeg");
        writer.setQuality(90);
        writer.write(photo);
    }
    photo = QImage();
    qint64 peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(UploadThumbnailCache::diskPath(file.token));
        UploadThumbnailCache cache;
        const qint64 before = residentBytes();
        resetPeak();
        state.ResumeTiming();
        const std::optional<QImage> thumbnail = waitForTask(cache.load(file));
        state.PauseTiming();
        peak = std::max(peak, peakResidentBytes() - before);
        if (!thumbnail || thumbnail->width() != 360) {
            state.SkipWithError("no thumbnail");
        }
        state.ResumeTiming();
    }
    state.counters["peak_extra_MB"] = double(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Thumbnail24Megapixels)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Refusing a 116-byte GIF that states a 65535 x 65535 frame on a 4000 x 4000 screen (with image data that
// does not decode): its sizes are read before any decoding, where decoding would paint the 64 MB screen
// first. Reports the peak memory above what the process held before.
static void BM_RefuseAGifStatingAHugeFrame(benchmark::State& state) {
    TempHome home;
    QByteArray gif("GIF89a");
    const auto little = [&gif](int value) {
        gif.append(char(value & 0xff));
        gif.append(char(value >> 8));
    };
    little(4000);
    little(4000);
    gif.append(3, '\0');
    gif.append(char(0x2c));
    little(0);
    little(0);
    little(65535);
    little(65535);
    gif.append(char(0x80));
    gif.append(QByteArray::fromHex("ff0000ffffff"));
    gif.append(QByteArray::fromHex("0253"));
    gif.append(83, '\xff');
    gif.append(QByteArray::fromHex("003b"));
    if (gif.size() != 116) {
        state.SkipWithError("the file is not the one described");
        return;
    }
    const QString path = home.path() + u"/frame.gif"_s;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(gif) != gif.size()) {
        state.SkipWithError("cannot write the file");
        return;
    }
    file.close();
    const qint64 before = residentBytes();
    resetPeak();
    for (auto _ : state) {
        if (UploadThumbnailCache::decodeImage(path, UploadThumbnailCache::thumbnailSide)) {
            state.SkipWithError("the picture was decoded");
        }
    }
    state.counters["peak_extra_MB"] =
        double(std::max<qint64>(0, peakResidentBytes() - before)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_RefuseAGifStatingAHugeFrame)->Unit(benchmark::kMicrosecond);

// A thumbnail found in the memory cache: the lookup a tile makes, and a whole load that ends there.
static void BM_ThumbnailFromMemory(benchmark::State& state) {
    TempHome home;
    UploadThumbnailCache cache;
    const VelmoraUpload::File file{
        u"tiny"_s, u"tiny.png"_s, 0, u"image/png"_s, 0, 0, u"https://files.example/t"_s};
    const QString copy = UploadLocalCopies::localCopyPath(file);
    QDir().mkpath(QFileInfo(copy).path());
    QImage(40, 40, QImage::Format_RGB32).save(copy, "png");
    waitForTask(cache.load(file));
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.thumbnail(file.token));
        QCoro::Task<std::optional<QImage>> load = cache.load(file);
        benchmark::DoNotOptimize(load.isReady());
    }
}
BENCHMARK(BM_ThumbnailFromMemory)->Unit(benchmark::kMicrosecond);

// A multipart upload of a 1 GiB file to the loopback stand-in (parts of 8 MiB). Reports the peak memory above
// what the process held before, the stand-in server's buffers included (it runs in this process).
static void BM_Multipart1GiB(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    StandInBackend backend;
    backend.setKeepsBodies(false);
    Backend::setBaseURLOverride(backend.baseUrl());
    StandInUploads uploads(backend);
    uploads.setKeepsBytes(false);
    uploads.setPartSize(8 * 1024 * 1024);
    AuthKeychain::replace(u"session"_s, u"session-token"_s);
    const QString path = home.file(u"big.bin"_s);
    {
        QFile big(path);
        big.open(QIODevice::WriteOnly);
        const QByteArray chunk(1024 * 1024, 'v');
        for (int i = 0; i < 1024; ++i) {
            big.write(chunk);
        }
    }
    qint64 peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const qint64 before = residentBytes();
        resetPeak();
        state.ResumeTiming();
        const QString link = waitForTask(VelmoraUpload::upload(path, u"big.bin"_s));
        state.PauseTiming();
        peak = std::max(peak, peakResidentBytes() - before);
        benchmark::DoNotOptimize(link);
        backend.clearRequests();
        state.ResumeTiming();
    }
    Backend::setBaseURLOverride(std::nullopt);
    state.counters["peak_extra_MB"] = double(peak) / (1024.0 * 1024.0);
    state.SetBytesProcessed(int64_t(state.iterations()) * 1024 * 1024 * 1024);
}
BENCHMARK(BM_Multipart1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
