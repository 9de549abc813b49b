// The model list: the local server's models joined with the fixed hosted lists of every cloud
// provider whose key resolves. It never fails because of a provider.
#include "main/routes/models.hpp"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "main/chat/ollama_records.hpp"
#include "main/chat/providers.hpp"
#include "main/http/workspace_guard.hpp"
#include "main/keys/keys.hpp"
#include "main/net/http_client.hpp"
#include "main/records/records.hpp"
#include "main/records/writers.hpp"

namespace lumox::routes {

namespace {

void local_models(net::HttpClient& http, std::vector<records::ModelInfo>& out) {
  net::Request req{"GET", chat::Endpoints::from_environment().ollama + "/api/tags", {}, ""};
  // Only the body decides: a usable list under any status counts.
  req.fail_on_error_status = false;
  auto reply = http.fetch_blocking(std::move(req));
  if (!reply) return;
  auto read = records::read_json<chat::TagsResponse>(reply->body, records::Trailing::whitespace_only);
  auto* tags = std::get_if<chat::TagsResponse>(&read);
  if (!tags) return;
  for (auto& t : tags->models) {
    if (t.name.find("embed") != std::string::npos) continue;
    out.push_back({std::move(t.name), t.size, std::move(t.details.family), std::string(chat::kOllama)});
  }
}

// By provider, then by name, both as byte strings; equal entries keep the server's order.
std::vector<records::ModelInfo> sorted_models(std::vector<records::ModelInfo> list) {
  std::stable_sort(list.begin(), list.end(), [](const records::ModelInfo& a, const records::ModelInfo& b) {
    if (a.provider != b.provider) return a.provider < b.provider;
    return a.name < b.name;
  });
  return list;
}

}  // namespace

http::Reply handle_models(const AppState& state, records::ModelsQuery query) {
  std::optional<std::string> ws;
  if (query.workspace && !query.workspace->empty()) {
    if (auto refused = http::workspace_guard(*query.workspace)) return std::move(*refused);
    ws = *query.workspace;
  }
  std::vector<records::ModelInfo> list;
  if (state.http) local_models(*state.http, list);
  for (const chat::Provider& provider : chat::kProviders) {
    if (provider.hosted_models.empty() || !keys::resolve_api_key(ws, provider.name)) continue;
    for (const auto& m : provider.hosted_models)
      list.push_back({std::string(m.name), 0, std::string(m.family), std::string(provider.name)});
  }
  return http::json_reply(records::to_json_array(sorted_models(std::move(list))));
}

}  // namespace lumox::routes
