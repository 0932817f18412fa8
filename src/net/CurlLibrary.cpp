/*
 * Opens libcurl at run time and fills a table of function pointers through which the HTTP code
 * makes its curl calls. `api` asks a loader object for the table; the loader is built around
 * `load`, which opens the file, binds each entry and runs curl's global initialisation, and
 * `loadError` reads the failure text back from the same loader. `load` reports success only when
 * all three steps worked.
 */
#include "net/CurlLibrary.h"

#include "base/SharedLibrary.h"

namespace CurlLibrary {

namespace {

const char* libraryFile = "libcurl.so.4";

bool load(CurlApi& api, QString& failure) {
    void* library = SharedLibrary::open(libraryFile, QLatin1StringView("libcurl"), failure);
    if (!library) {
        return false;
    }
    // A library lacking one entry (older than 7.68, which added the wake-up) is unusable.
    SharedLibrary::Binder bind(QLatin1StringView("libcurl"), failure);
    bind(library, api.global_init, "curl_global_init");
    bind(library, api.easy_init, "curl_easy_init");
    bind(library, api.easy_cleanup, "curl_easy_cleanup");
    bind(library, api.easy_setopt, "curl_easy_setopt");
    bind(library, api.easy_getinfo, "curl_easy_getinfo");
    bind(library, api.easy_strerror, "curl_easy_strerror");
    bind(library, api.multi_init, "curl_multi_init");
    bind(library, api.multi_cleanup, "curl_multi_cleanup");
    bind(library, api.multi_setopt, "curl_multi_setopt");
    bind(library, api.multi_add_handle, "curl_multi_add_handle");
    bind(library, api.multi_remove_handle, "curl_multi_remove_handle");
    bind(library, api.multi_perform, "curl_multi_perform");
    bind(library, api.multi_poll, "curl_multi_poll");
    bind(library, api.multi_wakeup, "curl_multi_wakeup");
    bind(library, api.multi_info_read, "curl_multi_info_read");
    bind(library, api.slist_append, "curl_slist_append");
    bind(library, api.slist_free_all, "curl_slist_free_all");
    if (!bind.complete()) {
        return false;
    }
    // Global initialisation has to come before the other curl calls, so it belongs to loading, and
    // its failure is a failed load.
    if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        failure = QStringLiteral("libcurl cannot be initialised: %1").arg(int(code));
        return false;
    }
    return true;
}

// Constant-initialised, so it is ready even for a call made by another file's static initialiser.
constinit SharedLibrary::Loader<CurlApi> loader(load);

} // namespace

const CurlApi* api() {
    return loader.api();
}

QString loadError() {
    return loader.loadError();
}

void setFileForTesting(const char* file) {
    libraryFile = file;
}

} // namespace CurlLibrary
