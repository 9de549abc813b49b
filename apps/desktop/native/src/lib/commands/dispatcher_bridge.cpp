#include "lib/commands/dispatcher_bridge.hpp"

#include "lib/commands/dispatcher.hpp"
#include "lib/platform/worker_pool.hpp"

namespace lumox::commands {

namespace {

// A session's output as one event stream of the shell: its text joined and paced by the page, the
// exit code as the stream's last event.
class StreamOutput final : public terminal::SessionOutput {
 public:
  StreamOutput(const desktop::shell::AppHandle& app, const std::string& id, std::shared_ptr<terminal::Backlog> backlog)
      : stream_(app.open_stream("shell-data:" + id,
                                [backlog = std::move(backlog)](std::size_t bytes) { backlog->delivered(bytes); })),
        exit_event_("shell-exit:" + id) {}

  void text(std::string piece) override { stream_->text(piece); }
  void exit(std::uint32_t code) override { stream_->end(exit_event_, nlohmann::json(code)); }

 private:
  std::unique_ptr<desktop::shell::EventStream> stream_;
  std::string exit_event_;
};

// The keychain's commands run one after another in the order they were called, on the pool's
// workers: D-Bus is never waited on from the window's thread.
desktop::platform::SerialLane& keychain_lane() {
  static auto* lane = new desktop::platform::SerialLane(desktop::platform::workers());
  return *lane;
}

}  // namespace

desktop::shell::CommandHandler command_handler() {
  return [](const desktop::shell::AppHandle& app, const std::string& name, const nlohmann::json& args,
            const desktop::shell::Reply& reply) {
    CommandServices services{
        app.state<terminal::ShellRegistry>(),
        // A refused event name (a session id with a dot or a space) just means nobody hears it.
        [app](const std::string& event, const nlohmann::json& payload) { (void)app.emit(event, payload); },
        [](std::function<void()> task) { desktop::platform::workers().post(std::move(task)); },
    };
    services.run_keychain_task = [](std::function<void()> task) { keychain_lane().post(std::move(task)); };
    services.open_output = [app](const std::string& id, std::shared_ptr<terminal::Backlog> backlog) {
      return std::unique_ptr<terminal::SessionOutput>(std::make_unique<StreamOutput>(app, id, std::move(backlog)));
    };
    return dispatch_command(services, name, args, [reply](Result<nlohmann::ordered_json> result) {
      if (result) reply.resolve(std::move(*result));
      else reply.reject(std::move(result).error().message);
    });
  };
}

}  // namespace lumox::commands
