/*
 * Fills one table of function pointers from libsecret at run time and shares it with the whole
 * process. `load` opens the library and binds each entry by symbol name; the static loader holds
 * the outcome, which `api` and `loadError` both read. Changing the file name matters only before
 * `load` has run.
 */
#include "platform/linux/SecretLibrary.h"

#include "base/SharedLibrary.h"

namespace SecretLibrary {

namespace {

const char* libraryFile = "libsecret-1.so.0";

// GObject types registered by the library and its shared bus connection live for the whole process.
bool load(SecretApi& api, QString& failure) {
    void* library = SharedLibrary::open(libraryFile, QLatin1StringView("libsecret"), failure);
    if (!library) {
        return false;
    }
    // GIO's and GObject's functions come through libsecret's own dependencies.
    SharedLibrary::Binder bind(QLatin1StringView("libsecret"), failure);
    // Each slot is paired with its symbol by hand. The slot's type comes from the header, but the
    // compiler cannot check the string, so a wrong name here could bind a function with another
    // signature. A new entry needs both the struct member and a line here.
    bind(library, api.service_get_sync, "secret_service_get_sync");
    bind(library, api.service_search_sync, "secret_service_search_sync");
    bind(library, api.service_store_sync, "secret_service_store_sync");
    bind(library, api.service_unlock, "secret_service_unlock");
    bind(library, api.service_unlock_finish, "secret_service_unlock_finish");
    bind(library, api.service_disconnect, "secret_service_disconnect");
    bind(library, api.collection_for_alias_sync, "secret_collection_for_alias_sync");
    bind(library, api.item_get_locked, "secret_item_get_locked");
    bind(library, api.item_load_secret_sync, "secret_item_load_secret_sync");
    bind(library, api.item_get_secret, "secret_item_get_secret");
    bind(library, api.item_set_secret_sync, "secret_item_set_secret_sync");
    bind(library, api.item_delete_sync, "secret_item_delete_sync");
    bind(library, api.value_new, "secret_value_new");
    bind(library, api.value_get, "secret_value_get");
    bind(library, api.value_unref, "secret_value_unref");
    // The slot is shorter than its symbol, `secret_error_get_quark`; the two other quark slots
    // below name their domain.
    bind(library, api.error_quark, "secret_error_get_quark");
    bind(library, api.cancellable_new, "g_cancellable_new");
    bind(library, api.cancellable_cancel, "g_cancellable_cancel");
    bind(library, api.proxy_get_connection, "g_dbus_proxy_get_connection");
    bind(library, api.proxy_get_name, "g_dbus_proxy_get_name");
    bind(library, api.proxy_get_object_path, "g_dbus_proxy_get_object_path");
    bind(library, api.connection_call_sync, "g_dbus_connection_call_sync");
    bind(library, api.bus_get, "g_bus_get");
    bind(library, api.bus_get_finish, "g_bus_get_finish");
    bind(library, api.connection_set_exit_on_close, "g_dbus_connection_set_exit_on_close");
    bind(library, api.dbus_error_quark, "g_dbus_error_quark");
    bind(library, api.io_error_quark, "g_io_error_quark");
    bind(library, api.object_ref, "g_object_ref");
    bind(library, api.object_unref, "g_object_unref");
    // Asked once, after the last bind, so the result covers the whole table.
    return bind.complete();
}

// `constinit` demands constant initialization: the loader is ready before any dynamic initializer
// runs, and it adds no start-up code.
constinit SharedLibrary::Loader<SecretApi> loader(load);

} // namespace

const SecretApi* api() {
    return loader.api();
}

QString loadError() {
    return loader.loadError();
}

void setFileForTesting(const char* file) {
    // Keeps the pointer, not a copy, so the string must stay alive until the library has been
    // opened.
    libraryFile = file;
}

} // namespace SecretLibrary
