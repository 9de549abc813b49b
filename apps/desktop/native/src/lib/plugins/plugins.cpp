/*
 * Builds the shell, opener, deep-link, process and, in test builds, test plug-ins as Plugin
 * values. Each command callback returns false for a command it does not own, and true once it has
 * answered the Reply. The callbacks read the ApplicationContext held in the app's state for the
 * opener scope and the deep-link schemes. The deep-link plug-in's listen hook and its get_current
 * command share one cache of the links the program started with.
 */
#include "lib/plugins/plugins.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "lib/context/context.hpp"
#include "lib/deeplink/relay.hpp"
#include "lib/permissions/authority.hpp"
#include "lib/permissions/page_scripts.hpp"
#include "lib/shell/open.hpp"

namespace lumox::desktop::plugins {
namespace {

using nlohmann::json;
using shell::AppHandle;
using shell::Reply;

const context::ApplicationContext& context_of(const AppHandle& app) { return app.state<context::ApplicationContext>(); }

// Non-object args, a missing key or a non-string value all give nullopt. Callers turn that into an
// "invalid args" rejection.
std::optional<std::string> text_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Success resolves with JSON null; a failure rejects with the error's message text.
void answer(const Reply& reply, const lumox::Result<void>& r) {
  if (r) reply.resolve(nullptr);
  else reply.reject(r.error().message);
}

}  // namespace

Plugin shell_plugin() {
  Plugin p;
  p.name = "shell";
  p.page_scripts.emplace_back(permissions::shell_link_script());
  p.command = [](const AppHandle&, const std::string& cmd, const json& args, const Reply& reply) {
    if (cmd != "open") return false;
    auto path = text_arg(args, "path");
    // The comma expression rejects and then returns true, so the command counts as handled rather
    // than unknown.
    if (!path) return reply.reject("invalid args `path` for command `open`: expected a string"), true;
    // The plug-in's default scope: a web, mail or phone address with something after the scheme.
    if (!permissions::shell_open_allowed(*path))
      return reply.reject(fmt::format("Not allowed to open path {}", *path)), true;
    answer(reply, shell::open_url(*path));
    return true;
  };
  return p;
}

Plugin opener_plugin() {
  Plugin p;
  p.name = "opener";
  p.page_scripts.emplace_back(permissions::opener_link_script());
  p.command = [](const AppHandle& app, const std::string& cmd, const json& args, const Reply& reply) {
    if (cmd != "open_url") return false;
    auto url = text_arg(args, "url");
    // Unlike the shell plug-in's fixed pattern, the check below goes through the authority's
    // "opener" scope, which built_in fills.
    if (!url) return reply.reject("invalid args `url` for command `open_url`: expected a string"), true;
    // The command authority's URL scope decides what the page may open.
    if (auto allowed = permissions::check_open_url(context_of(app).authority.global_scope("opener"), *url); !allowed)
      return reply.reject(allowed.error().message), true;
    answer(reply, shell::open_url(*url));
    return true;
  };
  return p;
}

Plugin deep_link_plugin() {
  Plugin p;
  p.name = "deep-link";
  // The links among a launch's arguments: those whose scheme is one of the context's.
  auto links_of = [](const AppHandle& app, const std::vector<std::string>& args) {
    json urls = json::array();
    for (const auto& a : args) {
      // Arguments without a colon cannot carry a scheme and are skipped. The whole argument, not
      // just its scheme, is added when the scheme is listed.
      auto colon = a.find(':');
      if (colon == std::string::npos) continue;
      std::string scheme;
      // ASCII upper-case letters are folded to lower case, so an argument "Ab:x" yields the scheme
      // "ab" before the comparison.
      for (char c : a.substr(0, colon)) scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      for (const auto& s : context_of(app).deep_link_schemes)
        if (scheme == s) urls.push_back(a);
    }
    return urls;
  };
  // The links this program was started with, as the relay passes links on (normalised, all or
  // none); worked out once, on the main thread, after the arguments are known.
  auto start_links = [links_of, cache = std::make_shared<std::optional<std::vector<std::string>>>()](
                         const AppHandle& app) -> const std::vector<std::string>& {
    // The cache is empty only until the first call. Setting it to an empty list first means a
    // failed relay leaves no links rather than being retried.
    if (!*cache) {
      const auto& argv = app.arguments();
      // argv[0] is dropped. With one or no arguments, begin and end coincide and the list is
      // empty.
      std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
      json urls = links_of(app, args);
      *cache = std::vector<std::string>{};
      // relay_urls is all or nothing: one link that fails to parse as a URL discards the rest too.
      if (!urls.empty()) *cache = deeplink::relay_urls(urls.dump()).value_or(std::vector<std::string>{});
    }
    return **cache;
  };
  // The array goes out as serialised JSON text, which the relay's on_deep_link parses back because
  // the payload is a string.
  p.remote_args = [links_of](const AppHandle& app, const std::vector<std::string>& args) {
    json urls = links_of(app, args);
    if (!urls.empty()) (void)app.emit("deep-link://new-url", urls.dump());
  };
  // A link that started the program came before the page could listen: each listener of the
  // relay's event gets it when it subscribes, as if it had been handed over then.
  p.page_listen = [start_links](const AppHandle& app, const std::string& event) {
    // Only a listener of the relay's page event receives the start links; any other event gets no
    // payloads.
    std::vector<json> payloads;
    if (event == deeplink::kPageEvent)
      for (const auto& url : start_links(app)) payloads.emplace_back(url);
    return payloads;
  };
  p.command = [start_links](const AppHandle& app, const std::string& cmd, const json&, const Reply& reply) {
    if (cmd != "get_current") return false;
    const auto& links = start_links(app);
    // No start links answer null rather than an empty array.
    if (links.empty()) reply.resolve(nullptr);
    else reply.resolve(json(links));
    return true;
  };
  return p;
}

Plugin process_plugin() {
  Plugin p;
  p.name = "process";
  p.command = [](const AppHandle& app, const std::string& cmd, const json& args, const Reply& reply) {
    if (cmd == "exit") {
      // A missing "code" means exit code 0. A "code" that is present but not an integer is refused
      // before anything exits.
      int code = 0;
      if (args.is_object() && args.contains("code")) {
        const auto& c = args["code"];
        if (!c.is_number_integer())
          return reply.reject("invalid args `code` for command `exit`: expected an integer"), true;
        code = c.get<int>();
      }
      // The reply is resolved before exit or restart starts, so the page receives its answer
      // first.
      reply.resolve(nullptr);
      app.exit(code);
      return true;
    }
    if (cmd == "restart") {
      reply.resolve(nullptr);
      app.restart();
      return true;
    }
    return false;
  };
  return p;
}

#ifdef LUMOX_TEST_SEAMS
Plugin test_plugin() {
  Plugin p;
  p.name = "lumox-test";
  // The Reply is taken by value so that the worker lambda below can hold its own copy after this
  // callback returns.
  p.command = [](const AppHandle& app, const std::string& cmd, const json& args, Reply reply) {
    if (cmd == "emit_from_thread") {
      auto event = text_arg(args, "event").value_or("");
      int count = args.value("count", 1);
      // On the spawned thread every emit is attempted and only the first failure's message is
      // kept. Otherwise the reply resolves with the count, for example 3 after emitting payloads
      // 0, 1 and 2.
      app.spawn([app, event, count, reply] {
        std::string error;
        for (int i = 0; i < count; ++i) {
          auto r = app.emit(event, json(i));
          if (!r && error.empty()) error = r.error().message;
        }
        if (error.empty()) reply.resolve(count);
        else reply.reject(error);
      });
      return true;
    }
    if (cmd == "emit") {
      // An absent event name becomes empty text and an absent payload becomes JSON null. The
      // emit's result decides the reply through answer.
      auto r = app.emit(text_arg(args, "event").value_or(""), args.value("payload", json()));
      answer(reply, r);
      return true;
    }
    return false;
  };
  return p;
}
#endif

}  // namespace lumox::desktop::plugins
