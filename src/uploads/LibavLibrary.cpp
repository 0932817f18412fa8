#include "uploads/LibavLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace LibavLibrary {

namespace {

// The run-time names of the major versions the headers describe: another major version has another ABI.
const char* formatFile = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
constexpr const char* codecFile = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* scaleFile = "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);
constexpr const char* utilFile = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

std::once_flag loaded;
LibavApi table;
const LibavApi* loadedApi = nullptr;
QString failure;

void* open(const char* file) {
    // Never closed: decoders and their threads belong to the libraries for the whole process.
    void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = ::dlerror();
        failure =
            QStringLiteral("libav cannot be loaded: %1").arg(QString::fromLocal8Bit(reason ? reason : ""));
    }
    return library;
}

void load() {
    void* format = open(formatFile);
    void* codec = format ? open(codecFile) : nullptr;
    void* scale = codec ? open(scaleFile) : nullptr;
    void* util = scale ? open(utilFile) : nullptr;
    if (!util) {
        return;
    }
    // Every entry or none.
    bool complete = true;
    const auto bind = [&](void* library, auto& entry, const char* name) {
        void* symbol = ::dlsym(library, name);
        if (!symbol) {
            failure = QStringLiteral("libav lacks %1").arg(QLatin1StringView(name));
            complete = false;
        }
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
    bind(format, table.format_network_init, "avformat_network_init");
    bind(format, table.format_alloc_context, "avformat_alloc_context");
    bind(format, table.format_open_input, "avformat_open_input");
    bind(format, table.format_find_stream_info, "avformat_find_stream_info");
    bind(format, table.format_close_input, "avformat_close_input");
    bind(format, table.find_best_stream, "av_find_best_stream");
    bind(format, table.seek_frame, "av_seek_frame");
    bind(format, table.read_frame, "av_read_frame");
    bind(format, table.stream_get_side_data, "av_stream_get_side_data");
    bind(codec, table.codec_alloc_context3, "avcodec_alloc_context3");
    bind(codec, table.codec_free_context, "avcodec_free_context");
    bind(codec, table.codec_parameters_to_context, "avcodec_parameters_to_context");
    bind(codec, table.codec_open2, "avcodec_open2");
    bind(codec, table.codec_send_packet, "avcodec_send_packet");
    bind(codec, table.codec_receive_frame, "avcodec_receive_frame");
    bind(codec, table.packet_alloc, "av_packet_alloc");
    bind(codec, table.packet_free, "av_packet_free");
    bind(codec, table.packet_unref, "av_packet_unref");
    bind(util, table.frame_alloc, "av_frame_alloc");
    bind(util, table.frame_free, "av_frame_free");
    bind(util, table.dict_set, "av_dict_set");
    bind(util, table.dict_free, "av_dict_free");
    bind(util, table.rescale_q, "av_rescale_q");
    bind(util, table.display_rotation_get, "av_display_rotation_get");
    bind(util, table.image_alloc, "av_image_alloc");
    bind(util, table.freep, "av_freep");
    bind(util, table.log_set_level, "av_log_set_level");
    bind(scale, table.sws_get_context, "sws_getContext");
    bind(scale, table.sws_scale, "sws_scale");
    bind(scale, table.sws_free_context, "sws_freeContext");
    if (!complete) {
        return;
    }
    // libav's own log goes to the standard error stream, and what a damaged video makes it say is no news.
    table.log_set_level(AV_LOG_QUIET);
    table.format_network_init();
    loadedApi = &table;
}

} // namespace

const LibavApi* api() {
    std::call_once(loaded, load);
    return loadedApi;
}

QString loadError() {
    std::call_once(loaded, load);
    return failure;
}

void setFormatFileForTesting(const char* file) {
    formatFile = file;
}

} // namespace LibavLibrary
