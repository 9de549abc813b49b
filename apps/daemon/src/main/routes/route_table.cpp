/*
 * Builds the daemon's route table and hands it, with the app state, to an http::Router. Each Route
 * pairs a method and a path pattern with an adapter that takes the path parameters, and either the
 * query or a JSON body record, then calls a handle_* function. The plain and with_body helpers
 * build the adapters, and with_body answers unreadable bodies itself. The on_io_thread and
 * kept_on_io_thread helpers then change where a built route runs.
 */
#include "main/routes/route_table.hpp"

#include <string>
#include <utility>
#include <variant>

#include "main/routes/chats.hpp"
#include "main/routes/health.hpp"
#include "main/routes/lists.hpp"
#include "main/routes/messages.hpp"
#include "main/routes/models.hpp"
#include "main/routes/projects.hpp"
#include "main/routes/secrets.hpp"
#include "main/routes/skills.hpp"
#include "main/routes/tools.hpp"

#include "main/records/json_reader.hpp"

namespace lumox::routes {

namespace {

using http::Input;
using http::PathParams;
using http::Reply;
using http::Request;
using http::Route;

// A route without a query or body record.
template <class F>
Route plain(std::string method, std::string path, F handler) {
  // The two-argument handler is copied into a lambda with the Route's three-argument signature,
  // and the Request is ignored.
  return Route{std::move(method), std::move(path), Input::none,
               [handler](const AppState& state, const PathParams& p, Request&) { return handler(state, p); }};
}

// A route whose body is read as `Record` first; a body that cannot be read is answered here.
template <class Record, class F>
Route with_body(std::string method, std::string path, F handler) {
  return Route{std::move(method), std::move(path), Input::json_body,
               [handler](const AppState& state, const PathParams& p, Request& request) -> Reply {
                 // read_body yields either the decoded Record or a BodyError. Only the Record
                 // reaches the handler.
                 auto read = records::read_body<Record>(request.body);
                 if (auto* failure = std::get_if<records::BodyError>(&read)) {
                   // Text that is not JSON at all gets 400. JSON that does not fit the record gets
                   // 422, with the field path put before the message when it is known, as in
                   // "...target type: name: " followed by the message.
                   if (failure->malformed)
                     return http::text_reply(400, "Failed to parse the request body as JSON: " + failure->message);
                   std::string text = "Failed to deserialize the JSON body into the target type: ";
                   if (!failure->field_path.empty()) text += failure->field_path + ": ";
                   return http::text_reply(422, text + failure->message);
                 }
                 // The BodyError branch has already returned, so the variant holds a Record here.
                 // It is moved into the handler, which takes it by value.
                 return handler(state, p, std::get<Record>(std::move(read)));
               }};
}

// Marks a route whose handler never blocks (no file, database, process or network work), so that it
// answers on the I/O thread instead of going through the blocking pool.
Route on_io_thread(Route route) {
  // The route changes only this flag, so its method, path, input kind and handler stay as built.
  route.blocking = false;
  return route;
}

// Marks a workspace list whose rendered text is kept: while that text is current it is answered on
// the I/O thread, and only otherwise does the route's handler run on the blocking pool.
Route kept_on_io_thread(Route route, const char* name) {
  // The check reads the "ws" path parameter, so a route wrapped here needs a :ws segment in its
  // path. The name is kept as a raw pointer, so it must point to storage that outlives the route,
  // as the list-name constants do.
  route.ready = [name](const AppState& s, const PathParams& p) { return kept_list(s, p.get("ws"), name); };
  return route;
}

Route models_route() {
  // This route is built by hand because its input is the query string, not a body. A request with
  // no query passes an empty optional, and a query that cannot be read gets 400 before
  // handle_models runs.
  return Route{"GET", "/models", Input::none, [](const AppState& state, const PathParams&, Request& request) -> Reply {
                 std::optional<std::string_view> query;
                 if (request.query) query = *request.query;
                 auto read = records::read_models_query(query);
                 if (!read.ok())
                   return http::text_reply(400, "Failed to deserialize query string: " + read.error().message);
                 return handle_models(state, std::move(read).value());
               }};
}

}  // namespace

std::vector<Route> route_table() {
  // Both return references into the PathParams of the current request. They are captured by value
  // into each handler below, so the handlers hold no state of their own.
  const auto ws = [](const PathParams& p) -> const std::string& { return p.get("ws"); };
  const auto id = [](const PathParams& p) -> const std::string& { return p.get("id"); };
  std::vector<Route> r;
  // Neither reads anything: they answer on the I/O thread.
  r.push_back(
      on_io_thread(plain("GET", "/health", [](const AppState&, const PathParams&) { return handle_health(); })));
  r.push_back(
      on_io_thread(plain("GET", "/version", [](const AppState&, const PathParams&) { return handle_version(); })));
  // This route is not moved to the I/O thread: handle_models fetches the local model list with a
  // blocking HTTP call.
  r.push_back(models_route());
  r.push_back(plain("GET", "/tools", [](const AppState& s, const PathParams&) { return handle_list_tools(s); }));
  r.push_back(plain("GET", "/tools/:binary",
                    [](const AppState& s, const PathParams& p) { return handle_probe_tool(s, p.get("binary")); }));
  // kProjectList is the same name that handle_list_projects passes to rendered(). Because of that,
  // the ready check and the handler look at the same kept text.
  r.push_back(
      kept_on_io_thread(plain("GET", "/workspaces/:ws/projects",
                              [=](const AppState& s, const PathParams& p) { return handle_list_projects(s, ws(p)); }),
                        kProjectList));
  r.push_back(with_body<records::NewProject>("POST", "/workspaces/:ws/projects",
                                             [=](const AppState& s, const PathParams& p, auto body) {
                                               return handle_create_project(s, ws(p), std::move(body));
                                             }));
  r.push_back(plain("GET", "/workspaces/:ws/projects/:id",
                    [=](const AppState& s, const PathParams& p) { return handle_get_project(s, ws(p), id(p)); }));
  r.push_back(with_body<records::ProjectUpdate>("PATCH", "/workspaces/:ws/projects/:id",
                                                [=](const AppState& s, const PathParams& p, auto body) {
                                                  return handle_update_project(s, ws(p), id(p), std::move(body));
                                                }));
  r.push_back(plain("DELETE", "/workspaces/:ws/projects/:id",
                    [=](const AppState& s, const PathParams& p) { return handle_delete_project(s, ws(p), id(p)); }));
  // The chat and skill lists follow the same pattern, with their own list names.
  r.push_back(
      kept_on_io_thread(plain("GET", "/workspaces/:ws/chats",
                              [=](const AppState& s, const PathParams& p) { return handle_list_chats(s, ws(p)); }),
                        kChatList));
  r.push_back(with_body<records::NewChat>("POST", "/workspaces/:ws/chats",
                                          [=](const AppState& s, const PathParams& p, auto body) {
                                            return handle_create_chat(s, ws(p), std::move(body));
                                          }));
  r.push_back(plain("GET", "/workspaces/:ws/chats/:id",
                    [=](const AppState& s, const PathParams& p) { return handle_get_chat(s, ws(p), id(p)); }));
  r.push_back(with_body<records::ChatPatch>("PATCH", "/workspaces/:ws/chats/:id",
                                            [=](const AppState& s, const PathParams& p, auto body) {
                                              return handle_update_chat(s, ws(p), id(p), std::move(body));
                                            }));
  r.push_back(plain("DELETE", "/workspaces/:ws/chats/:id",
                    [=](const AppState& s, const PathParams& p) { return handle_delete_chat(s, ws(p), id(p)); }));
  // This route and the stream route below read the same SendMessage body. This one answers only
  // after the whole model reply is stored, while the stream route answers with an event stream at
  // once.
  r.push_back(with_body<records::SendMessage>("POST", "/workspaces/:ws/chats/:id/messages",
                                              [=](const AppState& s, const PathParams& p, auto body) {
                                                return handle_send_message(s, ws(p), id(p), std::move(body));
                                              }));
  r.push_back(with_body<records::SendMessage>("POST", "/workspaces/:ws/chats/:id/stream",
                                              [=](const AppState& s, const PathParams& p, auto body) {
                                                return handle_stream_message(s, ws(p), id(p), std::move(body));
                                              }));
  // This route may create the project folder and may move a parked folder back, so it stays on the
  // blocking pool.
  r.push_back(plain("GET", "/workspaces/:ws/projects/:id/path",
                    [=](const AppState& s, const PathParams& p) { return handle_project_path(s, ws(p), id(p)); }));
  r.push_back(
      kept_on_io_thread(plain("GET", "/workspaces/:ws/skills",
                              [=](const AppState& s, const PathParams& p) { return handle_list_skills(s, ws(p)); }),
                        kSkillList));
  r.push_back(with_body<records::InstallSkill>("POST", "/workspaces/:ws/skills",
                                               [=](const AppState& s, const PathParams& p, auto body) {
                                                 return handle_install_skill(s, ws(p), std::move(body));
                                               }));
  r.push_back(plain("DELETE", "/workspaces/:ws/skills/:id",
                    [=](const AppState& s, const PathParams& p) { return handle_delete_skill(s, ws(p), id(p)); }));
  // The secrets routes read and write through the workspace, so they go through the pool like the
  // other workspace routes.
  r.push_back(plain("GET", "/workspaces/:ws/secrets",
                    [=](const AppState& s, const PathParams& p) { return handle_get_secrets(s, ws(p)); }));
  r.push_back(with_body<records::SecretsUpdate>("PUT", "/workspaces/:ws/secrets",
                                                [=](const AppState& s, const PathParams& p, auto body) {
                                                  return handle_put_secrets(s, ws(p), std::move(body));
                                                }));
  return r;
}

// The state is moved into the router, and route_table() builds a fresh vector of routes for each
// router.
http::Router make_router(AppState state) { return http::Router(std::move(state), route_table()); }

}  // namespace lumox::routes
