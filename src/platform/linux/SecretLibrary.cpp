#include "platform/linux/SecretLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace SecretLibrary {

namespace {

const char* libraryFile = "libsecret-1.so.0";
std::once_flag loaded;
SecretApi table;
const SecretApi* loadedApi = nullptr;
QString failure;

void load() {
    // Never closed: GObject types registered by it and its shared bus connection live for the whole process.
    void* library = ::dlopen(libraryFile, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = ::dlerror();
        failure = QStringLiteral("libsecret cannot be loaded: %1")
                      .arg(QString::fromLocal8Bit(reason ? reason : ""));
        return;
    }
    // Every entry or none. GIO's and GObject's functions come through libsecret's own dependencies.
    bool complete = true;
    const auto bind = [&](auto& entry, const char* name) {
        void* symbol = ::dlsym(library, name);
        if (!symbol) {
            failure = QStringLiteral("libsecret lacks %1").arg(QLatin1StringView(name));
            complete = false;
        }
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
    bind(table.service_get_sync, "secret_service_get_sync");
    bind(table.service_search_sync, "secret_service_search_sync");
    bind(table.service_store_sync, "secret_service_store_sync");
    bind(table.service_unlock, "secret_service_unlock");
    bind(table.service_unlock_finish, "secret_service_unlock_finish");
    bind(table.service_disconnect, "secret_service_disconnect");
    bind(table.collection_for_alias_sync, "secret_collection_for_alias_sync");
    bind(table.item_get_locked, "secret_item_get_locked");
    bind(table.item_load_secret_sync, "secret_item_load_secret_sync");
    bind(table.item_get_secret, "secret_item_get_secret");
    bind(table.item_set_secret_sync, "secret_item_set_secret_sync");
    bind(table.item_delete_sync, "secret_item_delete_sync");
    bind(table.value_new, "secret_value_new");
    bind(table.value_get, "secret_value_get");
    bind(table.value_unref, "secret_value_unref");
    bind(table.error_quark, "secret_error_get_quark");
    bind(table.cancellable_new, "g_cancellable_new");
    bind(table.cancellable_cancel, "g_cancellable_cancel");
    bind(table.proxy_get_connection, "g_dbus_proxy_get_connection");
    bind(table.proxy_get_name, "g_dbus_proxy_get_name");
    bind(table.proxy_get_object_path, "g_dbus_proxy_get_object_path");
    bind(table.connection_call_sync, "g_dbus_connection_call_sync");
    bind(table.bus_get, "g_bus_get");
    bind(table.bus_get_finish, "g_bus_get_finish");
    bind(table.connection_set_exit_on_close, "g_dbus_connection_set_exit_on_close");
    bind(table.dbus_error_quark, "g_dbus_error_quark");
    bind(table.io_error_quark, "g_io_error_quark");
    bind(table.object_ref, "g_object_ref");
    bind(table.object_unref, "g_object_unref");
    if (complete) {
        loadedApi = &table;
    }
}

} // namespace

const SecretApi* api() {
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

} // namespace SecretLibrary
