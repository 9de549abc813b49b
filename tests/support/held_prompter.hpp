// Stands in for the desktop's system prompter (the program gnome-keyring asks to show its unlock
// dialog) on a private bus. It owns the prompter's name and holds every request to begin a prompt
// unanswered, as a dialog waits for the person in front of it, until the test refuses it, which
// the keyring takes as the user dismissing the dialog.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bus_peer.hpp"

namespace lumox::test {

class HeldPrompter {
 public:
  explicit HeldPrompter(const std::string& bus_address) {
    connection_ = connect_to_bus(bus_address);
    filter_ = g_dbus_connection_add_filter(connection_, &HeldPrompter::filter, this, nullptr);
    if (std::string why = own_bus_name(connection_, "org.gnome.keyring.SystemPrompter"); !why.empty()) {
      close();
      throw std::runtime_error("cannot own the prompter's name: " + why);
    }
  }
  ~HeldPrompter() { close(); }
  HeldPrompter(const HeldPrompter&) = delete;
  HeldPrompter& operator=(const HeldPrompter&) = delete;

  // Waits until `count` prompts have been asked for in all; false if that did not happen in time.
  bool wait_for_prompts(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return asked_.wait_for(lock, limit, [&] { return held_.size() >= count; });
  }

  // Answers the prompt asked for as number `index` (from 0) with a refusal.
  void refuse(std::size_t index) {
    GDBusMessage* request = nullptr;
    {
      std::lock_guard lock(mutex_);
      request = held_.at(index);
    }
    GDBusMessage* reply =
        g_dbus_message_new_method_error(request, "org.freedesktop.DBus.Error.AccessDenied", "dismissed by the user");
    g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
  }

 private:
  // Runs on GDBus's own thread for every message. Requests to begin prompting are kept instead of
  // being answered; everything else goes on to GDBus, which answers that no such object exists.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<HeldPrompter*>(data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* member = g_dbus_message_get_member(message);
    if (!member || std::strcmp(member, "BeginPrompting") != 0) return message;
    {
      std::lock_guard lock(self->mutex_);
      self->held_.push_back(message);  // the filter's reference moves into the list
    }
    self->asked_.notify_all();
    return nullptr;
  }

  void close() {
    if (!connection_) return;
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
    for (GDBusMessage* m : held_) g_object_unref(m);
    held_.clear();
  }

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::mutex mutex_;
  std::condition_variable asked_;
  std::vector<GDBusMessage*> held_;
};

}  // namespace lumox::test
