/*
 * Forwards each desktop command to the daemon as one HTTP request, and answers the front end with
 * the reply decoded into a canonical record, with null, or with one error text. Route paths are
 * built by RoutePath from literal pieces and route values, each value checked by route_segment. A
 * refused value, or an unknown provider, is answered through `finish` on the calling thread before
 * anything is sent. Otherwise get_record, send_record and delete_route start the request, and the
 * reply is turned into the answer on the thread of the outgoing exchanges.
 */
#include "lib/commands/daemon_commands.hpp"

#include "lib/commands/daemon_client.hpp"
#include "lib/commands/request_url.hpp"

namespace lumox::commands {
namespace {

// Builds a route path from literal pieces and route values; the first refused value wins.
class RoutePath {
 public:
  // Appends unchecked text, even after an error, so only literal route pieces belong here.
  RoutePath& lit(std::string_view text) {
    path_ += text;
    return *this;
  }
  // Once a value has been refused, later values are skipped: value("workspace", bad).value("id",
  // x) answers the workspace error.
  RoutePath& value(std::string_view argument, std::string_view v) {
    if (error_) return *this;
    auto seg = route_segment(argument, v);
    if (!seg) error_ = std::move(seg).error();
    else path_ += *seg;
    return *this;
  }
  // Moves out of the builder, so call it once, last.
  Result<std::string> done() {
    if (error_) return std::move(*error_);
    return std::move(path_);
  }

 private:
  std::string path_;
  std::optional<Error> error_;
};

// Returns the builder rather than the path so that callers can chain further values, such as a
// project or chat id, after `rest`.
RoutePath workspace_route(const std::string& workspace, std::string_view rest = {}) {
  RoutePath p;
  p.lit("/workspaces/").value("workspace", workspace).lit(rest);
  return p;
}

// An error passes through unchanged; only a decoded record is rewritten.
template <class T>
Result<ordered_json> answer(Result<T> record) {
  if (!record) return std::move(record).error();
  // The front end gets the canonical record, its keys in the declared order.
  return to_ordered_json(*record);
}

// Any success becomes JSON null, since a deletion or a folder opening has no record to answer.
Result<ordered_json> answer_null(Result<void> done) {
  if (!done) return std::move(done).error();
  return ordered_json(nullptr);
}

// Writes the body on one line with no indentation and without escaping non-ASCII text; invalid
// UTF-8 is replaced instead of throwing.
std::string compact(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

// A GET whose reply becomes the record T.
template <class T>
void get_record(Result<std::string> path, Finish finish) {
  // A refused path answers at once, on the calling thread, and nothing is sent.
  if (!path) return finish(std::move(path).error());
  start_daemon_get(*path,
                   [finish = std::move(finish)](Result<std::string> body) { finish(answer(decode_reply<T>(body))); });
}

// A POST, PUT or PATCH of `body` whose reply becomes the record T.
template <class T>
void send_record(void (*start)(const std::string&, const std::string&, BodyDone), Result<std::string> path,
                 const std::string& body, Finish finish) {
  // `start` is one of start_daemon_post, start_daemon_put or start_daemon_patch, so one template
  // serves all three verbs.
  if (!path) return finish(std::move(path).error());
  start(*path, body,
        [finish = std::move(finish)](Result<std::string> reply) { finish(answer(decode_reply<T>(reply))); });
}

// The reply body is not read, so every successful deletion answers null.
void delete_route(Result<std::string> path, Finish finish) {
  if (!path) return finish(std::move(path).error());
  start_daemon_delete(*path, [finish = std::move(finish)](Result<void> done) { finish(answer_null(std::move(done))); });
}

struct Provider {
  std::string_view name;
  std::string_view member;
};
// Maps a provider name to the single body member that carries its key, e.g. "openai" gives
// {"openai_api_key": key}.
constexpr Provider kProviders[] = {
    {"anthropic", "anthropic_api_key"},
    {"openai", "openai_api_key"},
    {"gemini", "gemini_api_key"},
};

}  // namespace

void daemon_version(Finish finish) { get_record<Version>(std::string("/version"), std::move(finish)); }

void get_secrets(const std::string& workspace, Finish finish) {
  get_record<SecretsStatus>(workspace_route(workspace, "/secrets").done(), std::move(finish));
}

void set_secret(const std::string& workspace, const std::string& provider, const std::string& key, Finish finish) {
  const Provider* match = nullptr;
  // The loop does not stop at a match, but the names are distinct, so at most one matches.
  for (const auto& p : kProviders)
    if (p.name == provider) match = &p;
  // An unlisted provider is refused before any request is sent.
  if (!match) return finish(fail("unknown provider: " + provider));
  json body = json::object();
  body[std::string(match->member)] = key;
  send_record<SecretsStatus>(start_daemon_put, workspace_route(workspace, "/secrets").done(), compact(body),
                             std::move(finish));
}

void list_models(const std::optional<std::string>& workspace, Finish finish) {
  std::string path = "/models";
  // The workspace goes in the query, percent-encoded; an absent one sends no query, while an empty
  // one still sends "?workspace=".
  if (workspace) path += "?workspace=" + percent_encode(*workspace);
  get_record<std::vector<ModelInfo>>(std::move(path), std::move(finish));
}

void detect_tool(const std::string& binary, Finish finish) {
  // The binary name is a route value and is checked like an id, so a refused name sends nothing.
  get_record<ToolStatus>(RoutePath().lit("/tools/").value("binary", binary).done(), std::move(finish));
}

void detect_tools(Finish finish) { get_record<std::vector<ToolStatus>>(std::string("/tools"), std::move(finish)); }

void list_projects(const std::string& workspace, Finish finish) {
  get_record<std::vector<Project>>(workspace_route(workspace, "/projects").done(), std::move(finish));
}

void create_project(const std::string& workspace, const std::string& name, Finish finish) {
  send_record<Project>(start_daemon_post, workspace_route(workspace, "/projects").done(), compact(json{{"name", name}}),
                       std::move(finish));
}

void update_project(const std::string& workspace, const std::string& id, const json& patch, Finish finish) {
  send_record<Project>(start_daemon_patch, workspace_route(workspace, "/projects/").value("id", id).done(),
                       compact(patch), std::move(finish));
}

void delete_project(const std::string& workspace, const std::string& id, Finish finish) {
  delete_route(workspace_route(workspace, "/projects/").value("id", id).done(), std::move(finish));
}

void open_project_folder(const std::string& workspace, const std::string& id, FolderOpener& opener, Finish finish) {
  auto path = workspace_route(workspace, "/projects/").value("id", id).lit("/path").done();
  if (!path) return finish(std::move(path).error());
  // `opener` is captured by reference and used when the reply arrives, which is why it must
  // outlive the call.
  start_daemon_get(*path, [&opener, finish = std::move(finish)](const Result<std::string>& body) {
    auto folder = decode_reply<PathResp>(body);
    // A transport or decode failure answers that error, and the opener is not called.
    if (!folder) return finish(std::move(folder).error());
    // The folder is opened on the thread of the outgoing exchanges; the opener's failure becomes
    // the answer's error.
    finish(answer_null(opener.open_folder(folder->path)));
  });
}

void list_skills(const std::string& workspace, Finish finish) {
  get_record<std::vector<Skill>>(workspace_route(workspace, "/skills").done(), std::move(finish));
}

void install_skill(const std::string& workspace, const std::string& source, Finish finish) {
  send_record<Skill>(start_daemon_post, workspace_route(workspace, "/skills").done(), compact(json{{"source", source}}),
                     std::move(finish));
}

void uninstall_skill(const std::string& workspace, const std::string& id, Finish finish) {
  delete_route(workspace_route(workspace, "/skills/").value("id", id).done(), std::move(finish));
}

void list_chats(const std::string& workspace, Finish finish) {
  get_record<std::vector<ChatSummary>>(workspace_route(workspace, "/chats").done(), std::move(finish));
}

void get_chat(const std::string& workspace, const std::string& id, Finish finish) {
  get_record<Chat>(workspace_route(workspace, "/chats/").value("id", id).done(), std::move(finish));
}

void create_chat(const std::string& workspace, const std::string& model, Finish finish) {
  send_record<Chat>(start_daemon_post, workspace_route(workspace, "/chats").done(), compact(json{{"model", model}}),
                    std::move(finish));
}

void send_message(const std::string& workspace, const std::string& id, const std::string& content, Finish finish) {
  send_record<Chat>(start_daemon_post, workspace_route(workspace, "/chats/").value("id", id).lit("/messages").done(),
                    compact(json{{"content", content}}), std::move(finish));
}

void update_chat(const std::string& workspace, const std::string& id, const std::optional<std::string>& model,
                 const std::optional<std::string>& title, Finish finish) {
  // Both keys always go out, model first; null tells the daemon to leave that field alone.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = model ? nlohmann::ordered_json(*model) : nlohmann::ordered_json(nullptr);
  body["title"] = title ? nlohmann::ordered_json(*title) : nlohmann::ordered_json(nullptr);
  // Dumped directly rather than through compact, which takes a json and so would not keep the
  // written order of model, then title.
  send_record<Chat>(start_daemon_patch, workspace_route(workspace, "/chats/").value("id", id).done(),
                    body.dump(-1, ' ', false, json::error_handler_t::replace), std::move(finish));
}

void delete_chat(const std::string& workspace, const std::string& id, Finish finish) {
  delete_route(workspace_route(workspace, "/chats/").value("id", id).done(), std::move(finish));
}

}  // namespace lumox::commands
