/*
 * Matches request paths against route patterns and decides, from a request's head alone, how it is
 * to be answered. plan() checks in a fixed order (one allowed host, origin, OPTIONS, path, method,
 * path parameters, workspace guard, content type) and either sets a finished reply or tells the
 * connection what to do next: read the body, run on the blocking pool, try `ready`, then `run`.
 * The constructor groups routes with identical patterns into one PathEntry with its split segments
 * and Allow text. handle() runs a whole plan for a request whose body is already read, and
 * decorate() adds the cross-origin headers every reply gets.
 */
#include "main/http/router.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "lumox/text.hpp"
#include "lumox/utf8.hpp"
#include "main/http/workspace_guard.hpp"

namespace lumox::http {

namespace {

// Returned by PathParams::get for a name never added, so the reference it gives stays valid.
const std::string kEmpty;
// Sent on every reply, since the cross-origin headers depend on these request headers.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Splits at every slash and keeps empty pieces: "/a//b" gives "", "a", "", "b" and "/a/" gives "",
// "a", "", so patterns and paths line up piece by piece.
std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// ASCII comparison ignoring case; differing sizes never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The token characters of the HTTP field grammar.
bool is_tchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void PathParams::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

// The first value added under a name wins; a missing name gives the same empty string as an empty
// value.
const std::string& PathParams::get(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    if (n == name) return v;
  }
  return kEmpty;
}

Target split_target(std::string_view target) {
  std::optional<std::string> authority;
  // An absolute-form target carries a scheme and an authority in front of the path.
  if (!target.empty() && target.front() != '/') {
    std::size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      std::string_view rest = target.substr(scheme_end + 3);
      std::size_t path_start = rest.find_first_of("/?#");
      authority = std::string(rest.substr(0, path_start));
      if (path_start == std::string_view::npos) {
        target = "/";
      } else if (rest[path_start] == '/') {
        target = rest.substr(path_start);
      } else {
        // "http://host?q": the path is "/" and the rest is the query.
        Target t{"/", std::nullopt, std::move(authority)};
        if (rest[path_start] == '?') t.query = std::string(rest.substr(path_start + 1));
        return t;
      }
    }
  }
  // The fragment goes before the query is split off, so "/a#x?y" has path "/a" and no query.
  if (std::size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  Target t;
  t.authority = std::move(authority);
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    t.path = std::string(target);
  } else {
    t.path = std::string(target.substr(0, q));
    t.query = std::string(target.substr(q + 1));
  }
  return t;
}

// The whole value must follow the media-type grammar before the type is looked at:
// "application/json; charset=utf-8" and "application/vnd.x+json" pass, while "application/json;"
// fails on its empty parameter name and "application/+json" fails the length test at the end.
bool is_json_content_type(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    // Any control character but tab, and any byte from 0x7F up, refuses the whole value.
    if ((u < 0x20 && c != '\t') || u >= 0x7F) return false;
  }
  std::size_t i = 0;
  auto token = [&]() {
    std::size_t start = i;
    while (i < v.size() && is_tchar(v[i])) ++i;
    return v.substr(start, i - start);
  };
  std::string_view type = token();
  if (type.empty() || i >= v.size() || v[i] != '/') return false;
  ++i;
  std::string_view subtype = token();
  if (subtype.empty()) return false;
  // Parameters: *( OWS ";" OWS name "=" ( token / quoted-string ) ), trailing white space allowed.
  while (true) {
    while (i < v.size() && is_ows(v[i])) ++i;
    if (i == v.size()) break;
    if (v[i] != ';') return false;
    ++i;
    while (i < v.size() && is_ows(v[i])) ++i;
    if (token().empty()) return false;
    if (i >= v.size() || v[i] != '=') return false;
    ++i;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        // A backslash escapes the next character, so \" does not close the string; a backslash as
        // the last character leaves it unclosed and the value is refused.
        if (v[i] == '\\' && i + 1 < v.size()) {
          i += 2;
          continue;
        }
        if (v[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        ++i;
      }
      if (!closed) return false;
    } else if (token().empty()) {
      return false;
    }
  }
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // More than five characters, so something must come before "+json".
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

bool is_allowed_host(std::string_view host) {
  std::string_view name;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return name == "127.0.0.1" || iequals(name, "localhost") || name == "[::1]";
}

Reply body_too_large() { return text_reply(413, "Failed to buffer the request body: length limit exceeded"); }

Reply body_read_failed(std::string_view why) {
  return text_reply(400, "Failed to buffer the request body: " + std::string(why));
}

Router::Router(AppState state, std::vector<Route> routes) : state_(std::move(state)), routes_(std::move(routes)) {
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    // Routes with the same pattern share one entry; entries keep the order of their first route,
    // which is the order match() tries them in.
    auto it = std::find_if(paths_.begin(), paths_.end(), [&](const PathEntry& p) { return p.pattern == r.path; });
    if (it == paths_.end()) {
      paths_.push_back(PathEntry{r.path, split_segments(r.path), {}, {}});
      it = paths_.end() - 1;
    }
    it->routes.push_back(i);
  }
  // Methods in route order, with HEAD right after each GET: GET then POST gives "GET,HEAD,POST".
  for (PathEntry& p : paths_) {
    for (std::size_t i : p.routes) {
      if (!p.allow.empty()) p.allow += ",";
      p.allow += routes_[i].method;
      if (routes_[i].method == "GET") p.allow += ",HEAD";
    }
  }
}

// Only patterns with the same number of segments are tried; a ":" segment takes the request's
// piece still percent-encoded, and the first entry that matches wins when several could.
const Router::PathEntry* Router::match(std::string_view path, std::vector<std::string>* raw_params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  std::vector<std::string> segs = split_segments(path);
  for (const PathEntry& p : paths_) {
    if (p.segments.size() != segs.size()) continue;
    bool ok = true;
    std::vector<std::string> params;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& want = p.segments[i];
      if (!want.empty() && want.front() == ':') {
        // A parameter may be empty between two slashes, never as the last segment.
        if (segs[i].empty() && i + 1 == segs.size()) ok = false;
        params.push_back(segs[i]);
      } else {
        ok = want == segs[i];
      }
    }
    if (ok) {
      if (raw_params) *raw_params = std::move(params);
      return &p;
    }
  }
  return nullptr;
}

Plan Router::plan(const Request& head) const {
  Plan plan;
  // The rebinding defence. A request may name its host once; an absolute-form target's authority
  // is the host that counts, whatever Host says.
  const std::string* host = nullptr;
  // Two Host headers refuse the request outright; a request with no Host and no authority passes
  // the host check.
  for (const Header& h : head.headers) {
    if (h.name != "host") continue;
    if (host) {
      plan.reply = text_reply(400, "more than one host");
      return plan;
    }
    host = &h.value;
  }
  if (head.authority) host = &*head.authority;
  if (host && !is_allowed_host(*host)) {
    plan.reply = text_reply(403, "forbidden host");
    return plan;
  }
  // A page of another site may not make the daemon act, even though it could never read the
  // answer: simple cross-origin requests are sent by browsers without a preflight.
  if (head.method != "OPTIONS") {
    for (const Header& h : head.headers) {
      if (h.name == "origin" && h.value != kFrontEndOrigin) {
        plan.reply = text_reply(403, "forbidden origin");
        return plan;
      }
    }
  }

  std::vector<std::string> raw;
  const PathEntry* entry = match(head.path, &raw);

  // OPTIONS is answered here for any path, known or not, and never reaches a handler; Allow is
  // added only when the path matched.
  if (head.method == "OPTIONS") {
    Reply r = empty_reply(200);
    r.headers.push_back(Header{"access-control-allow-methods", "*"});
    r.headers.push_back(Header{"access-control-allow-headers", "*"});
    if (entry) r.headers.push_back(Header{"allow", entry->allow});
    plan.reply = std::move(r);
    return plan;
  }
  if (!entry) {
    plan.reply = empty_reply(404);
    return plan;
  }

  const Route* route = nullptr;
  for (std::size_t i : entry->routes) {
    // With two routes of the same method on one pattern, the later one is used.
    if (routes_[i].method == head.method) route = &routes_[i];
  }
  // HEAD falls back to the GET route, marked head_only so the body is dropped later; an explicit
  // HEAD route is used as it is.
  if (!route && head.method == "HEAD") {
    for (std::size_t i : entry->routes) {
      if (routes_[i].method == "GET") route = &routes_[i];
    }
    plan.head_only = route != nullptr;
  }
  if (!route) {
    Reply r = empty_reply(405);
    r.headers.push_back(Header{"allow", entry->allow});
    plan.reply = std::move(r);
    return plan;
  }

  PathParams params;
  // `raw` holds the parameter pieces in segment order, so `k` walks it in step with the ":"
  // segments.
  std::size_t k = 0;
  for (const std::string& seg : entry->segments) {
    if (seg.empty() || seg.front() != ':') continue;
    std::string name = seg.substr(1);
    // "+" stays as it is in a path.
    std::string value = lumox::percent_decode(raw[k++]);
    if (!lumox::is_valid_utf8(value)) {
      plan.reply = text_reply(400, "Invalid URL: Invalid UTF-8 in `" + name + "`");
      return plan;
    }
    params.add(std::move(name), std::move(value));
  }

  // Tested on the pattern, not the request path, so every route under that prefix is guarded.
  if (entry->pattern.rfind("/workspaces/:ws/", 0) == 0) {
    if (auto refused = workspace_guard(params.get("ws"))) {
      plan.reply = std::move(*refused);
      return plan;
    }
  }

  // The content type is refused before any body is read; read_body asks the connection to read it.
  if (route->input == Input::json_body) {
    const std::string* ct = head.header("content-type");
    if (!ct || !is_json_content_type(*ct)) {
      plan.reply = text_reply(415, "Expected request with `Content-Type: application/json`");
      return plan;
    }
    plan.read_body = true;
  }

  plan.blocking = route->blocking;
  if (route->ready) {
    // Takes a copy of `params` because `run` below moves them; swapping the two would leave this
    // handler with none.
    plan.ready = [this, route, params]() -> std::optional<Reply> {
      // An exception, like a nullopt, leaves the answer to `run`.
      try {
        return route->ready(state_, params);
      } catch (const std::exception&) {
        // The handler on the pool answers instead, and reports what failed.
        return std::nullopt;
      }
    };
  }
  plan.run = [this, route, params = std::move(params)](Request& request) -> Reply {
    // Handlers return expected failures as replies; an exception here is a programming error or
    // a library failure, and it must not take the connection (or the process) down with it.
    try {
      return route->run(state_, params, request);
    } catch (const std::exception& e) {
      return text_reply(500, e.what());
    }
  };
  return plan;
}

// Allow-origin is added only for the exact front-end origin; set_header replaces any such header a
// handler already set.
void Router::decorate(const Request& head, Reply& reply) {
  const std::string* origin = head.header("origin");
  if (origin && *origin == kFrontEndOrigin)
    reply.set_header("access-control-allow-origin", std::string(kFrontEndOrigin));
  reply.set_header("vary", std::string(kVary));
}

// The body is already in `request`, so the size limit applies only to routes that read a body, and
// `ready` is tried before `run`.
Reply Router::handle(Request request) const {
  Plan p = plan(request);
  Reply reply;
  if (p.reply) {
    reply = std::move(*p.reply);
  } else if (p.read_body && request.body.size() > kBodyLimit) {
    reply = body_too_large();
  } else if (auto ready = p.ready ? p.ready() : std::nullopt) {
    reply = std::move(*ready);
  } else {
    reply = p.run(request);
  }
  decorate(request, reply);
  // Callers of this form read `body` alone.
  if (reply.shared_body) reply.body = *std::exchange(reply.shared_body, nullptr);
  reply.body_file = nullptr;
  // The body is cleared only after decorate, so a HEAD reply keeps every header the GET would have
  // had.
  if (p.head_only || request.method == "HEAD") reply.body.clear();
  return reply;
}

}  // namespace lumox::http
