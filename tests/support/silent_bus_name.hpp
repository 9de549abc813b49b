// A peer on a D-Bus bus that owns a well-known name and never answers a call made to it: what a
// hung service looks like to its callers, who see the name taken and wait for replies that never
// come. It lets go of the name when it is destroyed.
#pragma once

#include <gio/gio.h>

#include <stdexcept>
#include <string>

#include "support/bus_peer.hpp"

namespace lumox::test {

class SilentBusName {
 public:
  SilentBusName(const std::string& bus_address, const std::string& name) {
    connection_ = connect_to_bus(bus_address);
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
    if (std::string why = own_bus_name(connection_, name); !why.empty()) {
      close();
      throw std::runtime_error("cannot own " + name + ": " + why);
    }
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
