#pragma once

#include <curl/curl.h>

#include <QString>

// libcurl, opened on the first transfer rather than linked: linked, the dynamic loader would map and relocate
// it and its two dozen dependencies (TLS, Kerberos, LDAP, SSH...) at every start, before the tray icon, in a
// process that may not transfer anything for a while.
struct CurlApi {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* handle);
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM* multi);
    CURLMcode (*multi_setopt)(CURLM* multi, CURLMoption option, ...);
    CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle);
    CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle);
    CURLMcode (*multi_perform)(CURLM* multi, int* running);
    CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned count, int timeoutMs, int* ready);
    CURLMcode (*multi_wakeup)(CURLM* multi);
    CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
};

namespace CurlLibrary {

// The library's functions, loaded and globally initialised once, on the first call from any thread; null
// when it cannot be loaded (then `loadError` says why, and every later call answers the same).
const CurlApi* api();
QString loadError();

// The file opened by the first `api` call (the default is libcurl's run-time name); for tests only, and only
// before that first call.
void setFileForTesting(const char* file);

} // namespace CurlLibrary
