// The daemon's router: route matching on the raw path, the cross-origin layer, the Host check and
// every rejection that happens before a handler runs. It holds no mutable state and knows nothing
// of sockets; the HTTP/1.1 and HTTP/2 connections both drive it in two steps:
//
//   1. `plan` looks at the request head alone (on an I/O thread, cheap and non-blocking) and
//      either answers at once or says whether a JSON body must be read first;
//   2. `Plan::run` gets the whole request and calls the handler. It may block (SQLite, files,
//      child processes), so connections run it on the blocking worker pool, never on an I/O thread.
//
// Every reply, however it was made, then passes `decorate` (the cross-origin headers).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/http/message.hpp"
#include "main/state/app_state.hpp"

namespace lumox::http {

// The largest request body that a JSON route accepts, in bytes.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// The one origin whose cross-origin requests the daemon allows: the desktop front end's.
inline constexpr std::string_view kFrontEndOrigin = "lumox-app://localhost";

// The decoded path parameters of a matched route (`ws`, `id`, `binary`).
class PathParams {
 public:
  void add(std::string name, std::string value);
  // The parameter's decoded value; empty when the route has no such parameter.
  const std::string& get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// What a route needs read before its handler runs.
enum class Input { none, json_body };

struct Route {
  std::string method;
  std::string path;  // literal segments and `:name` parameters
  Input input = Input::none;
  // Reads the route's query or body record and calls the handler. Runs on the blocking pool.
  std::function<Reply(const AppState&, const PathParams&, Request&)> run;
  // False only for handlers that never block (no file, database, process or network work):
  // those run on the I/O thread and skip the trip through the pool.
  bool blocking = true;
  // When set, tried on the I/O thread before `run` goes to the pool: the reply when it can be had
  // without blocking (a kept list that is still current), else std::nullopt and `run` answers.
  // Its reply must be the one `run` would give.
  std::function<std::optional<Reply>(const AppState&, const PathParams&)> ready = nullptr;
};

struct Plan {
  // Set when the request is answered without a handler (404, 405, OPTIONS, 400, 403, 415).
  std::optional<Reply> reply;
  // The route takes a JSON body: read it whole, up to kBodyLimit bytes, before `run`.
  bool read_body = false;
  // HEAD on a GET route: the handler runs, and only the status and headers are sent.
  bool head_only = false;
  // Runs the handler with the whole request (body read when `read_body`).
  std::function<Reply(Request&)> run;
  // `run` may block: run it on the blocking pool.
  bool blocking = true;
  // When set, the reply without blocking if there is one (see Route::ready); try it on the I/O
  // thread, with the whole request read, before `run` goes to the pool.
  std::function<std::optional<Reply>()> ready;
};

class Router {
 public:
  Router(AppState state, std::vector<Route> routes);
  // Plans refer back to the router, so it stays where it was made.
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Decides from the request head (method, path, query, headers) what happens next.
  Plan plan(const Request& head) const;

  // Adds the cross-origin layer's headers to a reply for this request.
  static void decorate(const Request& head, Reply& reply);

  // The whole pipeline in one call, body limit included: for tests and callers that already
  // hold the whole request. Blocks for as long as the handler does.
  Reply handle(Request request) const;

  const AppState& state() const { return state_; }

 private:
  struct PathEntry {
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<std::size_t> routes;  // indices into routes_, in the order added
    std::string allow;
  };
  const PathEntry* match(std::string_view path, std::vector<std::string>* raw_params) const;

  AppState state_;
  std::vector<Route> routes_;
  std::vector<PathEntry> paths_;
};

// Splits a request target into its path and query. An absolute-form target
// ("http://host/p?q") is reduced to its path ("/p"), "/" when it names none, and its authority
// ("host") is kept.
struct Target {
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> authority = std::nullopt;
};
Target split_target(std::string_view target);

// True when the content type names JSON: "application/json" or "application/<x>+json", with or
// without parameters.
bool is_json_content_type(std::string_view value);

// True when a Host value names the loopback by 127.0.0.1, localhost or [::1], with any port.
bool is_allowed_host(std::string_view host);

// The fixed rejection texts of the body step.
Reply body_too_large();
Reply body_read_failed(std::string_view why);

}  // namespace lumox::http
