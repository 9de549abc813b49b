// A peer on a D-Bus bus that owns a well-known name and never answers a call made to it: what a
// hung service looks like to its callers, who see the name taken and wait for replies that never
// come. It lets go of the name when it is destroyed.
#pragma once

#include <gio/gio.h>

#include <stdexcept>
#include <string>

namespace lumox::test {

class SilentBusName {
 public:
  SilentBusName(const std::string& bus_address, const std::string& name) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      std::string why = error ? error->message : "no connection";
      g_clear_error(&error);
      throw std::runtime_error("cannot reach the bus: " + why);
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // Method calls are dropped before GDBus could answer them (even with "unknown method").
    g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!owned) {
      std::string why = error ? error->message : "no reply";
      g_clear_error(&error);
      close();
      throw std::runtime_error("cannot own " + name + ": " + why);
    }
    g_variant_unref(owned);
  }
  ~SilentBusName() { close(); }
  SilentBusName(const SilentBusName&) = delete;
  SilentBusName& operator=(const SilentBusName&) = delete;

 private:
  void close() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  GDBusConnection* connection_ = nullptr;
};

}  // namespace lumox::test
