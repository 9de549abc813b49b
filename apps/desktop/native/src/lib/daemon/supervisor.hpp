// Finding or starting the daemon lumoxd beside the desktop, relaying its output into our log,
// and killing the daemon we started when the application exits.
#pragma once

#include <memory>
#include <mutex>

#include "lib/platform/child.hpp"
#include "lib/shell/app.hpp"

namespace lumox::desktop::daemon {

// Managed state: the daemon child this desktop started, if any. A daemon the desktop found
// already running is never held here.
struct DaemonHandle {
  std::mutex mu;
  std::unique_ptr<platform::Child> child;
  // Set once the application exits: a daemon whose start was still under way is killed as soon
  // as it has started.
  bool exiting = false;
};

// The shell's setup hook: subscribes the deep-link relay, then, on a thread of its own, probes
// 127.0.0.1:47821 and starts lumoxd when nothing answers. Never fails the desktop.
void app_setup(const shell::AppHandle& app);

// The run-event callback: on exit requested and on exit, kills the daemon we started.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

}  // namespace lumox::desktop::daemon
