// An uploaded file as the thumbnails read it: decoded as an image at thumbnail and preview size, and as a
// video's first frame.
#include "FuzzInput.h"
#include "uploads/UploadThumbnailCache.h"
#include "uploads/UploadVideoFrame.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

// Removed again when the run ends.
QTemporaryDir* folder = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication application(*argc, *argv); // Qt's image format plugins
    static QTemporaryDir made;
    folder = &made;
    return folder->isValid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString path = folder->filePath(QStringLiteral("input"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(fuzzBytes(data, size)) != qint64(size)) {
        std::abort();
    }
    file.close();
    for (const int side : {UploadThumbnailCache::thumbnailSide, UploadThumbnailCache::previewSide}) {
        if (const std::optional<QImage> image = UploadThumbnailCache::decodeImage(path, side)) {
            if (std::max(image->width(), image->height()) > side) {
                std::abort();
            }
        }
    }
    if (const std::optional<QImage> frame =
            UploadVideoFrame::grab(path, UploadThumbnailCache::thumbnailSide, 2000)) {
        if (std::max(frame->width(), frame->height()) > UploadThumbnailCache::thumbnailSide) {
            std::abort();
        }
    }
    return 0;
}
