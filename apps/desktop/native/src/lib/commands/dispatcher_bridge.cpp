#include "lib/commands/dispatcher_bridge.hpp"

#include "lib/commands/dispatcher.hpp"
#include "lib/commands/task_pool.hpp"

namespace lumox::commands {

desktop::shell::CommandHandler command_handler() {
  return [](const desktop::shell::AppHandle& app, const std::string& name, const nlohmann::json& args,
            desktop::shell::Reply reply) {
    CommandServices services{
        app.state<terminal::ShellRegistry>(),
        // A refused event name (a session id with a dot or a space) just means nobody hears it.
        [app](const std::string& event, const nlohmann::json& payload) { (void)app.emit(event, payload); },
        [](std::function<void()> task) { shared_task_pool().post(std::move(task)); },
    };
    services.run_keychain_task = [](std::function<void()> task) { keychain_task_pool().post(std::move(task)); };
    return dispatch_command(services, name, args, [reply](Result<nlohmann::json> result) {
      if (result) reply.resolve(std::move(*result));
      else reply.reject(std::move(result).error().message);
    });
  };
}

}  // namespace lumox::commands
