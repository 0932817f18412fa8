/*
 * Encodes a run of solid red frames as MPEG-4 and muxes them into an MP4 through libav. Setup,
 * encoding and the closing flush share one `ok` flag: once a step fails, the later ones are
 * skipped and control falls through to the common cleanup at the end. The order is fixed by libav:
 * encoder opened, its parameters copied to the stream, header written, frames sent, encoder
 * flushed, trailer written.
 */
#include "TestVideo.h"

#include <QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace {

// Moves the packets the encoder has ready into the file. EAGAIN means it wants another frame first
// and EOF that a flush is complete, so both count as success; other negative codes end the write.
bool drain(AVCodecContext* encoder, AVFormatContext* format, AVStream* stream, AVPacket* packet) {
    for (;;) {
        const int status = avcodec_receive_packet(encoder, packet);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
            return true;
        }
        if (status < 0) {
            return false;
        }
        // Writing the header may replace the stream's time base, so timestamps are converted for
        // each packet. With a stream base of 1/10240, pts 3 in tenths of a second becomes 3072.
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (av_interleaved_write_frame(format, packet) < 0) {
            return false;
        }
    }
}

} // namespace

bool writeTestVideo(const QString& path, int width, int height, int frames, int rotation) {
    const QByteArray file = QFile::encodeName(path);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVFormatContext* format = nullptr;
    if (!codec || avformat_alloc_output_context2(&format, nullptr, "mp4", file.constData()) < 0) {
        return false;
    }
    AVStream* stream = avformat_new_stream(format, nullptr);
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = stream && encoder && packet && frame;
    if (ok) {
        encoder->width = width;
        encoder->height = height;
        encoder->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder->time_base = AVRational{1, 10};
        encoder->framerate = AVRational{10, 1};
        encoder->gop_size = 10;
        // MP4 keeps the codec configuration in its header instead of in the packets, and the
        // encoder has to know that before it is opened.
        if (format->oformat->flags & AVFMT_GLOBALHEADER) {
            encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        ok = avcodec_open2(encoder, codec, nullptr) >= 0 &&
             avcodec_parameters_from_context(stream->codecpar, encoder) >= 0;
    }
    if (ok && rotation != 0) {
        auto* matrix = reinterpret_cast<int32_t*>(
            av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
        ok = matrix != nullptr;
        if (ok) {
            av_display_rotation_set(matrix, -rotation);
        }
    }
    if (ok) {
        stream->time_base = encoder->time_base;
        ok = avio_open(&format->pb, file.constData(), AVIO_FLAG_WRITE) >= 0 &&
             avformat_write_header(format, nullptr) >= 0;
    }
    if (ok) {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        ok = av_frame_get_buffer(frame, 0) >= 0;
    }
    for (int i = 0; ok && i < frames; ++i) {
        // The encoder may still hold a reference to the buffers of the previous frame; this gives
        // the loop a private copy in that case.
        ok = av_frame_make_writable(frame) >= 0;
        // Red in BT.601: Y 81, Cb 90, Cr 240.
        for (int y = 0; ok && y < height; ++y) {
            memset(frame->data[0] + y * frame->linesize[0], 81, size_t(width));
        }
        // Odd sizes round the chroma planes up.
        for (int y = 0; ok && y < (height + 1) / 2; ++y) {
            memset(frame->data[1] + y * frame->linesize[1], 90, size_t((width + 1) / 2));
            memset(frame->data[2] + y * frame->linesize[2], 240, size_t((width + 1) / 2));
        }
        frame->pts = i;
        ok = ok && avcodec_send_frame(encoder, frame) >= 0 && drain(encoder, format, stream, packet);
    }
    if (ok) {
        // A null frame starts the flush: the encoder hands out what it still buffers, which must
        // be written before the trailer.
        ok = avcodec_send_frame(encoder, nullptr) >= 0 && drain(encoder, format, stream, packet) &&
             av_write_trailer(format) >= 0;
    }
    if (format && format->pb) {
        avio_closep(&format->pb);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    avformat_free_context(format);
    return ok;
}
