#include "lib/commands/dispatcher.hpp"

#include <array>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/commands/arguments.hpp"
#include "lib/commands/account.hpp"
#include "lib/commands/daemon_commands.hpp"
#include "lib/commands/session_storage.hpp"
#include "lib/commands/terminal_commands.hpp"

namespace lumox::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Decodes one argument into `var`, or returns the argument error from the enclosing handler.
#define LUMOX_ARG(var, expr)                        \
  auto var##_decoded = (expr);                      \
  if (!var##_decoded) return std::move(var##_decoded).error(); \
  auto var = std::move(*var##_decoded)

enum class Runs {
  kAtOnce,    // on the delivering thread, answered before dispatch returns
  kTask,      // on the worker pool: network commands
  kKeychain,  // on the worker pool too: a keychain call can wait on D-Bus for a long time
  kQueued,    // started on the delivering thread, answered when its queued work is done
};

using Handler = Result<ordered_json> (*)(const Arguments&, CommandServices&);
// A kQueued command decodes its arguments and starts its work, which answers through `answer`, now
// or later. A failure to start (an argument error) is returned instead, and the dispatcher answers it.
using QueuedHandler = Result<void> (*)(const Arguments&, CommandServices&, const Answer& answer);

struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
  QueuedHandler queued = nullptr;
};

Result<ordered_json> with_workspace(const Arguments& a, Result<ordered_json> (*command)(const std::string&)) {
  LUMOX_ARG(workspace, a.text("workspace"));
  return command(workspace);
}

Result<ordered_json> with_workspace_id(const Arguments& a, Result<ordered_json> (*command)(const std::string&, const std::string&)) {
  LUMOX_ARG(workspace, a.text("workspace"));
  LUMOX_ARG(id, a.text("id"));
  return command(workspace, id);
}

// The one table of the commands: their number, and which run as tasks, are read from it.
const auto kCommands = std::to_array<Command>({
    {"daemon_version", Runs::kTask, [](const Arguments&, CommandServices&) { return daemon_version(); }},
    {"detect_tools", Runs::kTask, [](const Arguments&, CommandServices&) { return detect_tools(); }},
    {"detect_tool", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(binary, a.text("binary"));
       return detect_tool(binary);
     }},
    {"list_models", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(workspace, a.optional_text("workspace"));
       return list_models(workspace);
     }},
    {"list_projects", Runs::kTask,
     [](const Arguments& a, CommandServices&) { return with_workspace(a, list_projects); }},
    {"create_project", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(workspace, a.text("workspace"));
       LUMOX_ARG(name, a.text("name"));
       return create_project(workspace, name);
     }},
    {"update_project", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(workspace, a.text("workspace"));
       LUMOX_ARG(id, a.text("id"));
       LUMOX_ARG(patch, a.value("patch"));
       return update_project(workspace, id, patch);
     }},
    {"delete_project", Runs::kTask,
     [](const Arguments& a, CommandServices&) { return with_workspace_id(a, delete_project); }},
    {"open_project_folder", Runs::kTask,
     [](const Arguments& a, CommandServices& s) -> Result<ordered_json> {
       LUMOX_ARG(workspace, a.text("workspace"));
       LUMOX_ARG(id, a.text("id"));
       return open_project_folder(workspace, id, s.opener);
     }},
    {"list_skills", Runs::kTask,
     [](const Arguments& a, CommandServices&) { return with_workspace(a, list_skills); }},
    {"install_skill", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(workspace, a.text("workspace"));
       LUMOX_ARG(source, a.text("source"));
       return install_skill(workspace, source);
     }},
    {"uninstall_skill", Runs::kTask,
     [](const Arguments& a, CommandServices&) { return with_workspace_id(a, uninstall_skill); }},
    {"list_chats", Runs::kTask,
     [](const Arguments& a, CommandServices&) { return with_workspace(a, list_chats); }},
    {"get_chat", Runs::kTask, [](const Arguments& a, CommandServices&) { return with_workspace_id(a, get_chat); }},
    {"create_chat", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(workspace, a.text("workspace"));
       LUMOX_ARG(model, a.text("model"));
       return create_chat(workspace, model);
     }},
    {"send_message", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(workspace, a.text("workspace"));
       LUMOX_ARG(id, a.text("id"));
       LUMOX_ARG(content, a.text("content"));
       return send_message(workspace, id, content);
     }},
    {"update_chat", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(workspace, a.text("workspace"));
       LUMOX_ARG(id, a.text("id"));
       LUMOX_ARG(model, a.optional_text("model"));
       LUMOX_ARG(title, a.optional_text("title"));
       return update_chat(workspace, id, model, title);
     }},
    {"delete_chat", Runs::kTask, [](const Arguments& a, CommandServices&) { return with_workspace_id(a, delete_chat); }},
    {"get_secrets", Runs::kTask,
     [](const Arguments& a, CommandServices&) { return with_workspace(a, get_secrets); }},
    {"set_secret", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(workspace, a.text("workspace"));
       LUMOX_ARG(provider, a.text("provider"));
       LUMOX_ARG(key, a.text("key"));
       return set_secret(workspace, provider, key);
     }},
    {"auth_exchange_code", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(client_id, a.text("clientId"));
       LUMOX_ARG(code, a.text("code"));
       LUMOX_ARG(code_verifier, a.text("codeVerifier"));
       return auth_exchange_code(client_id, code, code_verifier);
     }},
    {"auth_refresh", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(client_id, a.text("clientId"));
       LUMOX_ARG(refresh_token, a.text("refreshToken"));
       return auth_refresh(client_id, refresh_token);
     }},
    {"auth_ensure_org", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(endpoint, a.text("endpoint"));
       LUMOX_ARG(access_token, a.text("accessToken"));
       return auth_ensure_org(endpoint, access_token);
     }},
    {"auth_update_org", Runs::kTask,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(endpoint, a.text("endpoint"));
       LUMOX_ARG(access_token, a.text("accessToken"));
       LUMOX_ARG(organization_id, a.text("organizationId"));
       LUMOX_ARG(name, a.text("name"));
       return auth_update_org(endpoint, access_token, organization_id, name);
     }},
    {"auth_store", Runs::kKeychain,
     [](const Arguments& a, CommandServices&) -> Result<ordered_json> {
       LUMOX_ARG(session, a.text("session"));
       return auth_store(session);
     }},
    {"auth_load", Runs::kKeychain, [](const Arguments&, CommandServices&) { return auth_load(); }},
    {"auth_clear", Runs::kKeychain, [](const Arguments&, CommandServices&) { return auth_clear(); }},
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
  for (const auto& c : kCommands) names.push_back(c.name);
  return names;
}

std::size_t task_command_count() {
  std::size_t n = 0;
  for (const auto& c : kCommands) n += c.runs == Runs::kTask ? 1 : 0;
  return n;
}

bool is_task_command(std::string_view name) {
  const Command* c = find_command(name);
  return c != nullptr && c->runs == Runs::kTask;
}

bool dispatch_command(CommandServices& services, std::string_view name, const nlohmann::json& args,
                      const Answer& answer) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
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
  auto task = [command, args, answer, services]() mutable { answer(run_guarded(*command, args, services)); };
  try {
    if (command->runs == Runs::kKeychain && services.run_keychain_task) services.run_keychain_task(std::move(task));
    else services.run_task(std::move(task));
  } catch (const std::exception& e) {
    answer(Error(std::string("unable to start the command: ") + e.what()));
  }
  return true;
}

}  // namespace lumox::commands
