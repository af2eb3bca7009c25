#pragma once

// libdbus-1, the reference D-Bus library, loaded with dlopen when the first
// call connects, so that runs which never reach the bus (a refused command
// line or key) do not pay for loading it; and owners of its objects. Only
// libdbus's headers are used at build time. libdbus waits for the server's
// OK before it sends BEGIN, which filtering proxies (Flatpak's
// xdg-dbus-proxy before 0.1.6) require.

#include <dbus/dbus.h>

#include <memory>

namespace zorbel::secret_service {

// Every libdbus function the programs load; the package's dependency on
// libdbus-1-3 is worked out from this list (cmake/Packaging.cmake).
#define ZORBEL_DBUS_FUNCTIONS(X)                 \
  X(dbus_error_init)                             \
  X(dbus_error_free)                             \
  X(dbus_validate_utf8)                          \
  X(dbus_connection_set_change_sigpipe)          \
  X(dbus_connection_open_private)                \
  X(dbus_connection_set_exit_on_disconnect)      \
  X(dbus_connection_set_max_message_size)        \
  X(dbus_connection_set_max_received_size)       \
  X(dbus_connection_add_filter)                  \
  X(dbus_connection_close)                       \
  X(dbus_connection_unref)                       \
  X(dbus_connection_send)                        \
  X(dbus_connection_read_write)                  \
  X(dbus_connection_dispatch)                    \
  X(dbus_bus_set_unique_name)                    \
  X(dbus_bus_get_unique_name)                    \
  X(dbus_message_new_method_call)                \
  X(dbus_message_ref)                            \
  X(dbus_message_unref)                          \
  X(dbus_message_set_auto_start)                 \
  X(dbus_message_get_type)                       \
  X(dbus_message_get_reply_serial)               \
  X(dbus_message_get_sender)                     \
  X(dbus_message_get_error_name)                 \
  X(dbus_message_get_path)                       \
  X(dbus_message_get_interface)                  \
  X(dbus_message_get_member)                     \
  X(dbus_message_iter_init)                      \
  X(dbus_message_iter_init_append)               \
  X(dbus_message_iter_append_basic)              \
  X(dbus_message_iter_append_fixed_array)        \
  X(dbus_message_iter_open_container)            \
  X(dbus_message_iter_close_container)           \
  X(dbus_message_iter_abandon_container_if_open) \
  X(dbus_message_iter_get_arg_type)              \
  X(dbus_message_iter_get_element_type)          \
  X(dbus_message_iter_get_basic)                 \
  X(dbus_message_iter_get_fixed_array)           \
  X(dbus_message_iter_recurse)                   \
  X(dbus_message_iter_next)

// The functions of the loaded library.
struct DbusLibrary {
#define ZORBEL_DECLARE(name) decltype(&::name) name = nullptr;
  ZORBEL_DBUS_FUNCTIONS(ZORBEL_DECLARE)
#undef ZORBEL_DECLARE
};

// Loads the library once; sets db. False when it cannot be loaded.
bool loadDbusLibrary();

// The loaded library's functions; null until loadDbusLibrary has succeeded.
extern const DbusLibrary* db;

// Closes without flushing: every call has been answered or given up by then,
// and a flush could wait forever on a peer that reads nothing.
struct ConnectionCloser {
  void operator()(DBusConnection* connection) const noexcept {
    db->dbus_connection_close(connection);
    db->dbus_connection_unref(connection);
  }
};
struct MessageReleaser {
  void operator()(DBusMessage* message) const noexcept { db->dbus_message_unref(message); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageReleaser>;

}  // namespace zorbel::secret_service
