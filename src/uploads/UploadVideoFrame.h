#pragma once

#include <QImage>
#include <QString>
#include <optional>

// A video's frame near its start (0.1 s, or the nearest frame before it), upright and scaled to fit a square
// of `maxSide` pixels, through libavformat, libavcodec and libswscale. `source` is a local path or a usable
// remote URL (https, or http to loopback). Blocking: run it on a worker. Gives up, with no frame, after
// `limitMs` milliseconds, whatever libav is waiting for.
namespace UploadVideoFrame {
std::optional<QImage> grab(const QString& source, int maxSide, int limitMs);
}
