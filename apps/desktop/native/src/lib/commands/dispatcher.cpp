#include "lib/commands/dispatcher.hpp"

#include <array>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/commands/account.hpp"
#include "lib/commands/arguments.hpp"
#include "lib/commands/daemon_commands.hpp"
#include "lib/commands/session_storage.hpp"
#include "lib/commands/terminal_commands.hpp"

namespace lumox::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Decodes one argument into `var`, or returns the argument error from the enclosing handler. `var`
// is a name being declared, which cannot stand in parentheses.
#define LUMOX_ARG(var, expr)                                   \
  auto var##_decoded = (expr);                                 \
  if (!var##_decoded) return std::move(var##_decoded).error(); \
  auto var = std::move(*var##_decoded)  // NOLINT(bugprone-macro-parentheses)

enum class Runs {
  kAtOnce,    // on the delivering thread, answered before dispatch returns
  kKeychain,  // on the worker pool: a keychain call can wait on D-Bus for a long time
  kQueued,    // started on the delivering thread, answered when its queued work is done
  kNetwork,   // started on the worker pool, answered when the network has answered
};

using Handler = Result<ordered_json> (*)(const Arguments&, CommandServices&);
// A kQueued or kNetwork command decodes its arguments and starts its work, which answers through `answer`, now
// or later. A failure to start (an argument error) is returned instead, and the dispatcher answers it.
using QueuedHandler = Result<void> (*)(const Arguments&, CommandServices&, const Answer& answer);

struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
  QueuedHandler queued = nullptr;
};

// The daemon and account commands decode their arguments on a worker, like every task, and then
// start their request there: the answer comes from the thread of the outgoing exchanges, and no
// worker waits for the network meanwhile.
#define LUMOX_NETWORK(name, ...)                                                                                      \
  {                                                                                                                   \
    name, Runs::kNetwork, nullptr,                                                                                    \
        [](const Arguments& a, [[maybe_unused]] CommandServices& s, const Answer& answer) -> Result<void> __VA_ARGS__ \
  }

// The one table of the commands: their number, and which run as tasks, are read from it.
const auto kCommands = std::to_array<Command>({
    LUMOX_NETWORK("daemon_version", {
      (void)a;
      daemon_version(answer);
      return {};
    }),
    LUMOX_NETWORK("detect_tools", {
      (void)a;
      detect_tools(answer);
      return {};
    }),
    LUMOX_NETWORK("detect_tool", {
      LUMOX_ARG(binary, a.text("binary"));
      detect_tool(binary, answer);
      return {};
    }),
    LUMOX_NETWORK("list_models", {
      LUMOX_ARG(workspace, a.optional_text("workspace"));
      list_models(workspace, answer);
      return {};
    }),
    LUMOX_NETWORK("list_projects", {
      LUMOX_ARG(workspace, a.text("workspace"));
      list_projects(workspace, answer);
      return {};
    }),
    LUMOX_NETWORK("create_project", {
      LUMOX_ARG(workspace, a.text("workspace"));
      LUMOX_ARG(name, a.text("name"));
      create_project(workspace, name, answer);
      return {};
    }),
    LUMOX_NETWORK("update_project", {
      LUMOX_ARG(workspace, a.text("workspace"));
      LUMOX_ARG(id, a.text("id"));
      LUMOX_ARG(patch, a.value("patch"));
      update_project(workspace, id, patch, answer);
      return {};
    }),
    LUMOX_NETWORK("delete_project", {
      LUMOX_ARG(workspace, a.text("workspace"));
      LUMOX_ARG(id, a.text("id"));
      delete_project(workspace, id, answer);
      return {};
    }),
    LUMOX_NETWORK("open_project_folder", {
      LUMOX_ARG(workspace, a.text("workspace"));
      LUMOX_ARG(id, a.text("id"));
      open_project_folder(workspace, id, s.opener, answer);
      return {};
    }),
    LUMOX_NETWORK("list_skills", {
      LUMOX_ARG(workspace, a.text("workspace"));
      list_skills(workspace, answer);
      return {};
    }),
    LUMOX_NETWORK("install_skill", {
      LUMOX_ARG(workspace, a.text("workspace"));
      LUMOX_ARG(source, a.text("source"));
      install_skill(workspace, source, answer);
      return {};
    }),
    LUMOX_NETWORK("uninstall_skill", {
      LUMOX_ARG(workspace, a.text("workspace"));
      LUMOX_ARG(id, a.text("id"));
      uninstall_skill(workspace, id, answer);
      return {};
    }),
    LUMOX_NETWORK("list_chats", {
      LUMOX_ARG(workspace, a.text("workspace"));
      list_chats(workspace, answer);
      return {};
    }),
    LUMOX_NETWORK("get_chat", {
      LUMOX_ARG(workspace, a.text("workspace"));
      LUMOX_ARG(id, a.text("id"));
      get_chat(workspace, id, answer);
      return {};
    }),
    LUMOX_NETWORK("create_chat", {
      LUMOX_ARG(workspace, a.text("workspace"));
      LUMOX_ARG(model, a.text("model"));
      create_chat(workspace, model, answer);
      return {};
    }),
    LUMOX_NETWORK("send_message", {
      LUMOX_ARG(workspace, a.text("workspace"));
      LUMOX_ARG(id, a.text("id"));
      LUMOX_ARG(content, a.text("content"));
      send_message(workspace, id, content, answer);
      return {};
    }),
    LUMOX_NETWORK("update_chat", {
      LUMOX_ARG(workspace, a.text("workspace"));
      LUMOX_ARG(id, a.text("id"));
      LUMOX_ARG(model, a.optional_text("model"));
      LUMOX_ARG(title, a.optional_text("title"));
      update_chat(workspace, id, model, title, answer);
      return {};
    }),
    LUMOX_NETWORK("delete_chat", {
      LUMOX_ARG(workspace, a.text("workspace"));
      LUMOX_ARG(id, a.text("id"));
      delete_chat(workspace, id, answer);
      return {};
    }),
    LUMOX_NETWORK("get_secrets", {
      LUMOX_ARG(workspace, a.text("workspace"));
      get_secrets(workspace, answer);
      return {};
    }),
    LUMOX_NETWORK("set_secret", {
      LUMOX_ARG(workspace, a.text("workspace"));
      LUMOX_ARG(provider, a.text("provider"));
      LUMOX_ARG(key, a.text("key"));
      set_secret(workspace, provider, key, answer);
      return {};
    }),
    // The account commands wait on the sign-in service and the account backend the same way.
    LUMOX_NETWORK("auth_exchange_code", {
      LUMOX_ARG(client_id, a.text("clientId"));
      LUMOX_ARG(code, a.text("code"));
      LUMOX_ARG(code_verifier, a.text("codeVerifier"));
      auth_exchange_code(client_id, code, code_verifier, answer);
      return {};
    }),
    LUMOX_NETWORK("auth_refresh", {
      LUMOX_ARG(client_id, a.text("clientId"));
      LUMOX_ARG(refresh_token, a.text("refreshToken"));
      auth_refresh(client_id, refresh_token, answer);
      return {};
    }),
    LUMOX_NETWORK("auth_ensure_org", {
      LUMOX_ARG(endpoint, a.text("endpoint"));
      LUMOX_ARG(access_token, a.text("accessToken"));
      auth_ensure_org(endpoint, access_token, answer);
      return {};
    }),
    LUMOX_NETWORK("auth_update_org", {
      LUMOX_ARG(endpoint, a.text("endpoint"));
      LUMOX_ARG(access_token, a.text("accessToken"));
      LUMOX_ARG(organization_id, a.text("organizationId"));
      LUMOX_ARG(name, a.text("name"));
      auth_update_org(endpoint, access_token, organization_id, name, answer);
      return {};
    }),
    {"auth_store", Runs::kKeychain,
     [](const Arguments& a, CommandServices& s) -> Result<ordered_json> {
       LUMOX_ARG(session, a.text("session"));
       return auth_store(session, s.called);
     }},
    {"auth_load", Runs::kKeychain, [](const Arguments&, CommandServices& s) { return auth_load(s.called); }},
    {"auth_clear", Runs::kKeychain, [](const Arguments&, CommandServices& s) { return auth_clear(s.called); }},
    {"save_session", Runs::kAtOnce,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(session_json, a.text("json"));
       return save_session(session_json);
     }},
    {"load_session", Runs::kAtOnce, [](const Arguments&, CommandServices&) { return load_session(); }},
    {"clear_session", Runs::kAtOnce, [](const Arguments&, CommandServices&) { return clear_session(); }},
    {"workspace_path", Runs::kAtOnce,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(workspace, a.text("workspace"));
       return workspace_path(workspace);
     }},
    {"open_workspace_folder", Runs::kAtOnce,
     [](const Arguments& a, CommandServices& s) -> Result<ordered_json> {
       LUMOX_ARG(workspace, a.text("workspace"));
       return open_workspace_folder(workspace, s.opener);
     }},
    {"shell_spawn", Runs::kAtOnce,
     [](const Arguments& a, CommandServices& s) -> Result<ordered_json> {
       LUMOX_ARG(id, a.text("id"));
       LUMOX_ARG(cmd, a.text("cmd"));
       LUMOX_ARG(args, a.text_list("args"));
       LUMOX_ARG(cwd, a.optional_text("cwd"));
       LUMOX_ARG(cols, a.count16("cols"));
       LUMOX_ARG(rows, a.count16("rows"));
       return shell_spawn(s.shells, s.pty, s.open_output ? s.open_output : terminal::event_output(s.emit),
                          SpawnRequest{std::move(id), std::move(cmd), std::move(args), std::move(cwd), cols, rows});
     }},
    // A write may wait for a program that does not read its input: it is queued on the session,
    // so the window goes on at once and the call is answered when the bytes are in the terminal.
    {"shell_write", Runs::kQueued, nullptr,
     [](const Arguments& a, CommandServices& s, const Answer& answer) -> Result<void> {
       LUMOX_ARG(id, a.text("id"));
       LUMOX_ARG(data, a.text("data"));
       shell_write(s.shells, id, std::move(data), answer);
       return {};
     }},
    {"shell_resize", Runs::kAtOnce,
     [](const Arguments& a, CommandServices& s) -> Result<ordered_json> {
       LUMOX_ARG(id, a.text("id"));
       LUMOX_ARG(cols, a.count16("cols"));
       LUMOX_ARG(rows, a.count16("rows"));
       return shell_resize(s.shells, id, cols, rows);
     }},
    {"shell_close", Runs::kAtOnce,
     [](const Arguments& a, CommandServices& s) -> Result<ordered_json> {
       LUMOX_ARG(id, a.text("id"));
       return shell_close(s.shells, id);
     }},
});

const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Runs a command and turns anything it throws into its error text, so the call is still answered.
Result<ordered_json> run_guarded(const Command& command, const json& args, CommandServices& services) {
  try {
    return command.handler(Arguments(command.name, args), services);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  names.reserve(std::size(kCommands));
  for (const auto& c : kCommands) names.push_back(c.name);
  return names;
}

std::size_t task_command_count() {
  std::size_t n = 0;
  for (const auto& c : kCommands) n += c.runs == Runs::kNetwork ? 1 : 0;
  return n;
}

bool is_task_command(std::string_view name) {
  const Command* c = find_command(name);
  return c != nullptr && c->runs == Runs::kNetwork;
}

bool dispatch_command(CommandServices& services, std::string_view name, const nlohmann::json& args,
                      const Answer& answer) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  services.called = std::chrono::steady_clock::now();
  if (command->runs == Runs::kAtOnce) {
    answer(run_guarded(*command, args, services));
    return true;
  }
  if (command->runs == Runs::kQueued) {
    Result<void> started;
    try {
      started = command->queued(Arguments(command->name, args), services, answer);
    } catch (const std::exception& e) {
      started = Error(e.what());
    }
    if (!started) answer(std::move(started).error());
    return true;
  }
  // The task owns its own copies of the arguments, the answer and the services.
  std::function<void()> task;
  if (command->runs == Runs::kNetwork) {
    task = [command, args, answer, services]() mutable {
      Result<void> started;
      try {
        started = command->queued(Arguments(command->name, args), services, answer);
      } catch (const std::exception& e) {
        started = Error(e.what());
      }
      if (!started) answer(std::move(started).error());
    };
  } else {
    task = [command, args, answer, services]() mutable { answer(run_guarded(*command, args, services)); };
  }
  try {
    if (command->runs == Runs::kKeychain && services.run_keychain_task) services.run_keychain_task(std::move(task));
    else services.run_task(std::move(task));
  } catch (const std::exception& e) {
    answer(Error(std::string("unable to start the command: ") + e.what()));
  }
  return true;
}

}  // namespace lumox::commands
