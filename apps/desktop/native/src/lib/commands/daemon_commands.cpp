#include "lib/commands/daemon_commands.hpp"

#include "lib/commands/daemon_client.hpp"
#include "lib/commands/request_url.hpp"

namespace lumox::commands {
namespace {

// Builds a route path from literal pieces and route values; the first refused value wins.
class RoutePath {
 public:
  RoutePath& lit(std::string_view text) {
    path_ += text;
    return *this;
  }
  RoutePath& value(std::string_view argument, std::string_view v) {
    if (error_) return *this;
    auto seg = route_segment(argument, v);
    if (!seg) error_ = std::move(seg).error();
    else path_ += *seg;
    return *this;
  }
  Result<std::string> done() {
    if (error_) return std::move(*error_);
    return std::move(path_);
  }

 private:
  std::string path_;
  std::optional<Error> error_;
};

RoutePath workspace_route(const std::string& workspace, std::string_view rest = {}) {
  RoutePath p;
  p.lit("/workspaces/").value("workspace", workspace).lit(rest);
  return p;
}

template <class T>
Result<ordered_json> answer(Result<T> record) {
  if (!record) return std::move(record).error();
  // The front end gets the canonical record, its keys in the declared order.
  return to_ordered_json(*record);
}

Result<ordered_json> answer_null(Result<void> done) {
  if (!done) return std::move(done).error();
  return ordered_json(nullptr);
}

std::string compact(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

struct Provider {
  std::string_view name;
  std::string_view member;
};
constexpr Provider kProviders[] = {
    {"anthropic", "anthropic_api_key"},
    {"openai", "openai_api_key"},
    {"gemini", "gemini_api_key"},
};

}  // namespace

Result<ordered_json> daemon_version() { return answer(daemon_get<Version>("/version")); }

Result<ordered_json> get_secrets(const std::string& workspace) {
  auto path = workspace_route(workspace, "/secrets").done();
  if (!path) return std::move(path).error();
  return answer(daemon_get<SecretsStatus>(*path));
}

Result<ordered_json> set_secret(const std::string& workspace, const std::string& provider, const std::string& key) {
  const Provider* match = nullptr;
  for (const auto& p : kProviders)
    if (p.name == provider) match = &p;
  if (!match) return fail("unknown provider: " + provider);
  auto path = workspace_route(workspace, "/secrets").done();
  if (!path) return std::move(path).error();
  json body = json::object();
  body[std::string(match->member)] = key;
  return answer(daemon_put<SecretsStatus>(*path, compact(body)));
}

Result<ordered_json> list_models(const std::optional<std::string>& workspace) {
  std::string path = "/models";
  if (workspace) path += "?workspace=" + percent_encode(*workspace);
  return answer(daemon_get<std::vector<ModelInfo>>(path));
}

Result<ordered_json> detect_tool(const std::string& binary) {
  auto path = RoutePath().lit("/tools/").value("binary", binary).done();
  if (!path) return std::move(path).error();
  return answer(daemon_get<ToolStatus>(*path));
}

Result<ordered_json> detect_tools() { return answer(daemon_get<std::vector<ToolStatus>>("/tools")); }

Result<ordered_json> list_projects(const std::string& workspace) {
  auto path = workspace_route(workspace, "/projects").done();
  if (!path) return std::move(path).error();
  return answer(daemon_get<std::vector<Project>>(*path));
}

Result<ordered_json> create_project(const std::string& workspace, const std::string& name) {
  auto path = workspace_route(workspace, "/projects").done();
  if (!path) return std::move(path).error();
  return answer(daemon_post<Project>(*path, compact(json{{"name", name}})));
}

Result<ordered_json> update_project(const std::string& workspace, const std::string& id, const json& patch) {
  auto path = workspace_route(workspace, "/projects/").value("id", id).done();
  if (!path) return std::move(path).error();
  return answer(daemon_patch<Project>(*path, compact(patch)));
}

Result<ordered_json> delete_project(const std::string& workspace, const std::string& id) {
  auto path = workspace_route(workspace, "/projects/").value("id", id).done();
  if (!path) return std::move(path).error();
  return answer_null(daemon_delete(*path));
}

Result<ordered_json> open_project_folder(const std::string& workspace, const std::string& id, FolderOpener& opener) {
  auto path = workspace_route(workspace, "/projects/").value("id", id).lit("/path").done();
  if (!path) return std::move(path).error();
  auto folder = daemon_get<PathResp>(*path);
  if (!folder) return std::move(folder).error();
  return answer_null(opener.open_folder(folder->path));
}

Result<ordered_json> list_skills(const std::string& workspace) {
  auto path = workspace_route(workspace, "/skills").done();
  if (!path) return std::move(path).error();
  return answer(daemon_get<std::vector<Skill>>(*path));
}

Result<ordered_json> install_skill(const std::string& workspace, const std::string& source) {
  auto path = workspace_route(workspace, "/skills").done();
  if (!path) return std::move(path).error();
  return answer(daemon_post<Skill>(*path, compact(json{{"source", source}})));
}

Result<ordered_json> uninstall_skill(const std::string& workspace, const std::string& id) {
  auto path = workspace_route(workspace, "/skills/").value("id", id).done();
  if (!path) return std::move(path).error();
  return answer_null(daemon_delete(*path));
}

Result<ordered_json> list_chats(const std::string& workspace) {
  auto path = workspace_route(workspace, "/chats").done();
  if (!path) return std::move(path).error();
  return answer(daemon_get<std::vector<ChatSummary>>(*path));
}

Result<ordered_json> get_chat(const std::string& workspace, const std::string& id) {
  auto path = workspace_route(workspace, "/chats/").value("id", id).done();
  if (!path) return std::move(path).error();
  return answer(daemon_get<Chat>(*path));
}

Result<ordered_json> create_chat(const std::string& workspace, const std::string& model) {
  auto path = workspace_route(workspace, "/chats").done();
  if (!path) return std::move(path).error();
  return answer(daemon_post<Chat>(*path, compact(json{{"model", model}})));
}

Result<ordered_json> send_message(const std::string& workspace, const std::string& id, const std::string& content) {
  auto path = workspace_route(workspace, "/chats/").value("id", id).lit("/messages").done();
  if (!path) return std::move(path).error();
  return answer(daemon_post<Chat>(*path, compact(json{{"content", content}})));
}

Result<ordered_json> update_chat(const std::string& workspace, const std::string& id,
                                 const std::optional<std::string>& model, const std::optional<std::string>& title) {
  auto path = workspace_route(workspace, "/chats/").value("id", id).done();
  if (!path) return std::move(path).error();
  // Both keys always go out, model first; null tells the daemon to leave that field alone.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = model ? nlohmann::ordered_json(*model) : nlohmann::ordered_json(nullptr);
  body["title"] = title ? nlohmann::ordered_json(*title) : nlohmann::ordered_json(nullptr);
  return answer(daemon_patch<Chat>(*path, body.dump(-1, ' ', false, json::error_handler_t::replace)));
}

Result<ordered_json> delete_chat(const std::string& workspace, const std::string& id) {
  auto path = workspace_route(workspace, "/chats/").value("id", id).done();
  if (!path) return std::move(path).error();
  return answer_null(daemon_delete(*path));
}

}  // namespace lumox::commands
