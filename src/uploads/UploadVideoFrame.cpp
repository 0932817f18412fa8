#include "uploads/UploadVideoFrame.h"

#include "base/SupportDiagnostics.h"
#include "uploads/LibavLibrary.h"

#include <QTransform>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace UploadVideoFrame {

namespace {

using Clock = std::chrono::steady_clock;

// Packets read before giving up on a stream that never yields a frame.
constexpr int maxPackets = 4096;
constexpr int maxDimension = 16384;
// The widest SIMD store of libswscale (AVX-512) and then some.
constexpr int scaleAlignment = 64;

int interrupted(void* opaque) {
    return Clock::now() >= *static_cast<Clock::time_point*>(opaque) ? 1 : 0;
}

// Made only once the library is loaded (a grab's first step).
const LibavApi& av() {
    return *LibavLibrary::api();
}

struct FormatCloser {
    void operator()(AVFormatContext* context) const { av().format_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { av().codec_free_context(&context); }
};
struct FrameCloser {
    void operator()(AVFrame* frame) const { av().frame_free(&frame); }
};
struct PacketCloser {
    void operator()(AVPacket* packet) const { av().packet_free(&packet); }
};

// The clockwise rotation in degrees the stream asks for (a multiple of 90), from its display matrix.
int rotation(const AVStream* stream) {
    size_t size = 0;
    const uint8_t* matrix = av().stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!matrix || size < 9 * sizeof(int32_t)) {
        return 0;
    }
    const double counterClockwise = av().display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    if (std::isnan(counterClockwise)) {
        return 0;
    }
    const int degrees = int(std::lround(-counterClockwise / 90.0)) * 90;
    return ((degrees % 360) + 360) % 360;
}

std::optional<QImage> convert(const AVFrame* frame, int maxSide, int degrees) {
    const int width = frame->width;
    const int height = frame->height;
    if (width <= 0 || height <= 0 || width > maxDimension || height > maxDimension) {
        return std::nullopt;
    }
    const double scale = std::min(1.0, double(maxSide) / double(std::max(width, height)));
    const int outWidth = std::max(1, int(std::lround(width * scale)));
    const int outHeight = std::max(1, int(std::lround(height * scale)));
    SwsContext* scaler =
        av().sws_get_context(width, height, AVPixelFormat(frame->format), outWidth, outHeight,
                             AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler) {
        return std::nullopt;
    }
    // libswscale writes whole SIMD blocks, past the end of a row that is not a multiple of their width:
    // it scales into a buffer of its own alignment, with tail room, and the rows are copied out.
    uint8_t* scaled[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    if (av().image_alloc(scaled, strides, outWidth, outHeight, AV_PIX_FMT_BGRA, scaleAlignment) < 0) {
        av().sws_free_context(scaler);
        return std::nullopt;
    }
    const int rows = av().sws_scale(scaler, frame->data, frame->linesize, 0, height, scaled, strides);
    av().sws_free_context(scaler);
    QImage image;
    if (rows > 0) {
        image = QImage(outWidth, outHeight, QImage::Format_ARGB32);
    }
    if (!image.isNull()) {
        const size_t rowBytes = size_t(outWidth) * 4;
        for (int y = 0; y < outHeight; ++y) {
            std::memcpy(image.scanLine(y), scaled[0] + qsizetype(y) * strides[0], rowBytes);
        }
    }
    av().freep(static_cast<void*>(&scaled[0]));
    if (image.isNull()) {
        return std::nullopt;
    }
    if (degrees != 0) {
        image = image.transformed(QTransform().rotate(degrees));
    }
    return image;
}

} // namespace

std::optional<QImage> grab(const QString& source, int maxSide, int limitMs) {
    if (!LibavLibrary::api()) {
        static std::once_flag told;
        std::call_once(told, [] {
            SupportDiagnostics::log(u"diagnostic"_s, {{u"message"_s, LibavLibrary::loadError()}});
        });
        return std::nullopt;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    AVFormatContext* opened = av().format_alloc_context();
    if (!opened) {
        return std::nullopt;
    }
    opened->interrupt_callback.callback = interrupted;
    opened->interrupt_callback.opaque = &deadline;
    // Only the protocols the source needs: a hostile file cannot make libav open others (playlists naming
    // local files, pipes).
    const bool remote = source.startsWith(u"https:"_s) || source.startsWith(u"http:"_s);
    AVDictionary* options = nullptr;
    av().dict_set(&options, "protocol_whitelist", remote ? "https,http,tls,tcp" : "file", 0);
    // Only containers of single media files: no playlists or concatenations that name further sources.
    av().dict_set(&options, "format_whitelist",
                  "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,mpeg,flv,ogg,asf", 0);
    const QByteArray location = remote ? source.toUtf8() : (u"file:"_s + source).toUtf8();
    const int openStatus = av().format_open_input(&opened, location.constData(), nullptr, &options);
    av().dict_free(&options);
    if (openStatus < 0) {
        return std::nullopt; // avformat_open_input has freed the context
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(opened);
    if (av().format_find_stream_info(format.get(), nullptr) < 0) {
        return std::nullopt;
    }
    const AVCodec* codec = nullptr;
    const int index = av().find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec) {
        return std::nullopt;
    }
    AVStream* stream = format->streams[index];
    std::unique_ptr<AVCodecContext, CodecCloser> decoder(av().codec_alloc_context3(codec));
    if (!decoder || av().codec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
        av().codec_open2(decoder.get(), codec, nullptr) < 0) {
        return std::nullopt;
    }
    // The frame at 0.1 s, or the key frame before it: any frame near the start serves.
    const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    av().seek_frame(format.get(), index, start + av().rescale_q(100000, AV_TIME_BASE_Q, stream->time_base),
                    AVSEEK_FLAG_BACKWARD);

    std::unique_ptr<AVPacket, PacketCloser> packet(av().packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av().frame_alloc());
    if (!packet || !frame) {
        return std::nullopt;
    }
    bool flushing = false;
    for (int read = 0; read < maxPackets && !interrupted(&deadline); ++read) {
        if (!flushing) {
            const int status = av().read_frame(format.get(), packet.get());
            if (status < 0) {
                flushing = true;
                av().codec_send_packet(decoder.get(), nullptr);
            } else {
                const bool ours = packet->stream_index == index;
                if (ours && av().codec_send_packet(decoder.get(), packet.get()) < 0) {
                    av().packet_unref(packet.get());
                    continue;
                }
                av().packet_unref(packet.get());
                if (!ours) {
                    continue;
                }
            }
        }
        const int received = av().codec_receive_frame(decoder.get(), frame.get());
        if (received == 0) {
            return convert(frame.get(), maxSide, rotation(stream));
        }
        if (received == AVERROR_EOF || (flushing && received == AVERROR(EAGAIN))) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace UploadVideoFrame
