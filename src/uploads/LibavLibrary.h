#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <QString>

// libav (libavformat, libavcodec, libswscale, libavutil), opened on the first video frame grab rather than
// linked: linked, the dynamic loader would map and relocate it and its ninety dependencies (every codec, TLS,
// SRT, SSH, ZeroMQ, librsvg...) at every start, before the tray icon, in a process that may never show a
// video. Each entry has the type of the function the headers declare, so the table cannot drift from them.
struct LibavApi {
    decltype(&::avformat_network_init) format_network_init;
    decltype(&::avformat_alloc_context) format_alloc_context;
    decltype(&::avformat_open_input) format_open_input;
    decltype(&::avformat_find_stream_info) format_find_stream_info;
    decltype(&::avformat_close_input) format_close_input;
    decltype(&::av_find_best_stream) find_best_stream;
    decltype(&::av_seek_frame) seek_frame;
    decltype(&::av_read_frame) read_frame;
    decltype(&::av_stream_get_side_data) stream_get_side_data;
    decltype(&::avcodec_alloc_context3) codec_alloc_context3;
    decltype(&::avcodec_free_context) codec_free_context;
    decltype(&::avcodec_parameters_to_context) codec_parameters_to_context;
    decltype(&::avcodec_open2) codec_open2;
    decltype(&::avcodec_send_packet) codec_send_packet;
    decltype(&::avcodec_receive_frame) codec_receive_frame;
    decltype(&::av_packet_alloc) packet_alloc;
    decltype(&::av_packet_free) packet_free;
    decltype(&::av_packet_unref) packet_unref;
    decltype(&::av_frame_alloc) frame_alloc;
    decltype(&::av_frame_free) frame_free;
    decltype(&::av_dict_set) dict_set;
    decltype(&::av_dict_free) dict_free;
    decltype(&::av_rescale_q) rescale_q;
    decltype(&::av_display_rotation_get) display_rotation_get;
    decltype(&::av_image_alloc) image_alloc;
    decltype(&::av_freep) freep;
    decltype(&::av_log_set_level) log_set_level;
    decltype(&::sws_getContext) sws_get_context;
    decltype(&::sws_scale) sws_scale;
    decltype(&::sws_freeContext) sws_free_context;
};

namespace LibavLibrary {

// The libraries' functions, loaded and initialised once, on the first call from any thread; null when they
// cannot be loaded (then `loadError` says why, and every later call answers the same).
const LibavApi* api();
QString loadError();

// The libavformat file opened by the first `api` call (the default is its run-time name for the headers built
// against); for tests only, and only before that first call.
void setFormatFileForTesting(const char* file);

} // namespace LibavLibrary
