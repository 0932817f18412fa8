#pragma once

#include <libsecret/secret.h>

#include <QString>

// libsecret, opened on the first keychain call rather than linked: linked, the dynamic loader would map and
// relocate it and what it brings (GIO, GObject, libmount, libselinux, libffi, libblkid) at every start,
// before the tray icon, while the first call is made off the main thread once the icon is up. GLib itself
// stays linked (the toolkit's event loop uses it). Each entry has the type of the function the headers
// declare.
struct SecretApi {
    decltype(&::secret_service_get_sync) service_get_sync;
    decltype(&::secret_service_search_sync) service_search_sync;
    decltype(&::secret_service_store_sync) service_store_sync;
    decltype(&::secret_service_unlock) service_unlock;
    decltype(&::secret_service_unlock_finish) service_unlock_finish;
    decltype(&::secret_service_disconnect) service_disconnect;
    decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync;
    decltype(&::secret_item_get_locked) item_get_locked;
    decltype(&::secret_item_load_secret_sync) item_load_secret_sync;
    decltype(&::secret_item_get_secret) item_get_secret;
    decltype(&::secret_item_set_secret_sync) item_set_secret_sync;
    decltype(&::secret_item_delete_sync) item_delete_sync;
    decltype(&::secret_value_new) value_new;
    decltype(&::secret_value_get) value_get;
    decltype(&::secret_value_unref) value_unref;
    decltype(&::secret_error_get_quark) error_quark;
    decltype(&::g_cancellable_new) cancellable_new;
    decltype(&::g_cancellable_cancel) cancellable_cancel;
    decltype(&::g_dbus_proxy_get_connection) proxy_get_connection;
    decltype(&::g_dbus_proxy_get_name) proxy_get_name;
    decltype(&::g_dbus_proxy_get_object_path) proxy_get_object_path;
    decltype(&::g_dbus_connection_call_sync) connection_call_sync;
    decltype(&::g_bus_get) bus_get;
    decltype(&::g_bus_get_finish) bus_get_finish;
    decltype(&::g_dbus_connection_set_exit_on_close) connection_set_exit_on_close;
    decltype(&::g_dbus_error_quark) dbus_error_quark;
    decltype(&::g_io_error_quark) io_error_quark;
    decltype(&::g_object_ref) object_ref;
    decltype(&::g_object_unref) object_unref;
};

namespace SecretLibrary {

// The library's functions, loaded once, on the first call from any thread; null when it cannot be loaded
// (then `loadError` says why, and every later call answers the same).
const SecretApi* api();
QString loadError();

// The file opened by the first `api` call (the default is libsecret's run-time name); for tests only, and
// only before that first call.
void setFileForTesting(const char* file);

} // namespace SecretLibrary
