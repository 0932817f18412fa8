/*
 * Opens the four libav libraries at run time and fills a table of pointers to their functions.
 * api() and loadError() both go through one loader, which is given load() to do the work. Loading
 * is all or nothing: a single missing library or function makes it fail.
 */
#include "uploads/LibavLibrary.h"

#include "base/SharedLibrary.h"

namespace LibavLibrary {

namespace {

// The run-time names of the major versions the headers describe: another major version has another ABI.
const char* formatFile = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
// The major version comes from the header the code is built with: 60 would give
// "libavcodec.so.60".
constexpr const char* codecFile = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* scaleFile = "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);
constexpr const char* utilFile = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

// Decoders and their threads belong to the libraries for the whole process.
bool load(LibavApi& api, QString& failure) {
    const auto open = [&](const char* file) {
        return SharedLibrary::open(file, QLatin1StringView("libav"), failure);
    };
    // Each library is opened only if the one before it was. The first failure therefore ends the
    // chain and its text stays in `failure`, and testing the last handle covers all four.
    void* format = open(formatFile);
    void* codec = format ? open(codecFile) : nullptr;
    void* scale = codec ? open(scaleFile) : nullptr;
    void* util = scale ? open(utilFile) : nullptr;
    if (!util) {
        return false;
    }
    SharedLibrary::Binder bind(QLatin1StringView("libav"), failure);
    bind(format, api.format_network_init, "avformat_network_init");
    bind(format, api.format_alloc_context, "avformat_alloc_context");
    bind(format, api.format_open_input, "avformat_open_input");
    bind(format, api.format_find_stream_info, "avformat_find_stream_info");
    bind(format, api.format_close_input, "avformat_close_input");
    bind(format, api.find_best_stream, "av_find_best_stream");
    bind(format, api.seek_frame, "av_seek_frame");
    bind(format, api.read_frame, "av_read_frame");
    bind(format, api.stream_get_side_data, "av_stream_get_side_data");
    bind(codec, api.codec_alloc_context3, "avcodec_alloc_context3");
    bind(codec, api.codec_free_context, "avcodec_free_context");
    bind(codec, api.codec_parameters_to_context, "avcodec_parameters_to_context");
    bind(codec, api.codec_open2, "avcodec_open2");
    bind(codec, api.codec_send_packet, "avcodec_send_packet");
    bind(codec, api.codec_receive_frame, "avcodec_receive_frame");
    bind(codec, api.packet_alloc, "av_packet_alloc");
    bind(codec, api.packet_free, "av_packet_free");
    bind(codec, api.packet_unref, "av_packet_unref");
    bind(util, api.frame_alloc, "av_frame_alloc");
    bind(util, api.frame_free, "av_frame_free");
    bind(util, api.dict_set, "av_dict_set");
    bind(util, api.dict_free, "av_dict_free");
    bind(util, api.rescale_q, "av_rescale_q");
    bind(util, api.display_rotation_get, "av_display_rotation_get");
    bind(util, api.image_alloc, "av_image_alloc");
    bind(util, api.freep, "av_freep");
    bind(util, api.log_set_level, "av_log_set_level");
    bind(scale, api.sws_get_context, "sws_getContext");
    bind(scale, api.sws_scale, "sws_scale");
    bind(scale, api.sws_free_context, "sws_freeContext");
    // Checked once after all the names, and before the first call through the table.
    if (!bind.complete()) {
        return false;
    }
    // libav's own log goes to the standard error stream, and what a damaged video makes it say is no news.
    api.log_set_level(AV_LOG_QUIET);
    // Comes after the log level, so that anything it logs is already silenced.
    api.format_network_init();
    return true;
}

// Initialised at compile time, so no library is opened during program start and static objects
// elsewhere can use the loader whatever their order.
constinit SharedLibrary::Loader<LibavApi> loader(load);

} // namespace

const LibavApi* api() {
    return loader.api();
}

QString loadError() {
    return loader.loadError();
}

void setFormatFileForTesting(const char* file) {
    // Only the pointer is kept, so the string has to stay alive. It affects only a load() that
    // runs after this call.
    formatFile = file;
}

} // namespace LibavLibrary
