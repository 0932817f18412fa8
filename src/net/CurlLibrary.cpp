#include "net/CurlLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace CurlLibrary {

namespace {

const char* libraryFile = "libcurl.so.4";
std::once_flag loaded;
CurlApi table;
const CurlApi* loadedApi = nullptr;
QString failure;

// Resolves every entry or none: a library lacking one (older than 7.68, which added the wake-up) is unusable.
bool resolve(void* library, CurlApi& api) {
    bool complete = true;
    const auto bind = [&](auto& entry, const char* name) {
        void* symbol = ::dlsym(library, name);
        if (!symbol) {
            failure = QStringLiteral("libcurl lacks %1").arg(QLatin1StringView(name));
            complete = false;
        }
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.multi_init, "curl_multi_init");
    bind(api.multi_cleanup, "curl_multi_cleanup");
    bind(api.multi_setopt, "curl_multi_setopt");
    bind(api.multi_add_handle, "curl_multi_add_handle");
    bind(api.multi_remove_handle, "curl_multi_remove_handle");
    bind(api.multi_perform, "curl_multi_perform");
    bind(api.multi_poll, "curl_multi_poll");
    bind(api.multi_wakeup, "curl_multi_wakeup");
    bind(api.multi_info_read, "curl_multi_info_read");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    return complete;
}

void load() {
    // Never closed: transfers and their threads may outlive every session.
    void* library = ::dlopen(libraryFile, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = ::dlerror();
        failure =
            QStringLiteral("libcurl cannot be loaded: %1").arg(QString::fromLocal8Bit(reason ? reason : ""));
        return;
    }
    if (!resolve(library, table)) {
        return;
    }
    if (const CURLcode code = table.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        failure = QStringLiteral("libcurl cannot be initialised: %1").arg(int(code));
        return;
    }
    loadedApi = &table;
}

} // namespace

const CurlApi* api() {
    std::call_once(loaded, load);
    return loadedApi;
}

QString loadError() {
    std::call_once(loaded, load);
    return failure;
}

void setFileForTesting(const char* file) {
    libraryFile = file;
}

} // namespace CurlLibrary
