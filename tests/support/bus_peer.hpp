// The two steps every stand-in service of the tests takes on a private D-Bus bus: a connection of
// its own to the bus, and a well-known name owned on it. Each throws with the bus's own text.
#pragma once

#include <gio/gio.h>

#include <stdexcept>
#include <string>

namespace lumox::test {

// A new connection to the bus at `bus_address`, which the caller owns; the process is not ended
// when the bus goes away.
inline GDBusConnection* connect_to_bus(const std::string& bus_address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    std::string why = error ? error->message : "no connection";
    g_clear_error(&error);
    throw std::runtime_error("cannot reach the bus: " + why);
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

// Asks the bus for `name` on `connection`; the text of a refusal is returned, empty when owned.
inline std::string own_bus_name(GDBusConnection* connection, const std::string& name) {
  GError* error = nullptr;
  GVariant* owned = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owned) {
    std::string why = error ? error->message : "no reply";
    g_clear_error(&error);
    return why;
  }
  g_variant_unref(owned);
  return {};
}

}  // namespace lumox::test
