/*
 * Turns a deep-link payload into page events. relay_urls accepts the text only as a JSON array of
 * strings and normalises each string through the URL parser, returning nothing if any element
 * fails. on_deep_link, which subscribe registers for the opened-URL event, emits one page event
 * per normalised URL.
 */
#include "lib/deeplink/relay.hpp"

#include "lib/url/url.hpp"

namespace lumox::desktop::deeplink {

std::optional<std::vector<std::string>> relay_urls(std::string_view payload) {
  // The JSON reader stops at a NUL byte and would accept what comes before it.
  if (payload.find('\0') != std::string_view::npos) return std::nullopt;
  auto list = nlohmann::json::parse(payload, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : list) {
    if (!item.is_string()) return std::nullopt;
    auto parsed = url::parse_url(item.get<std::string>());
    if (!parsed) return std::nullopt;
    urls.push_back(parsed->href());
  }
  return urls;
}

void on_deep_link(const shell::AppHandle& app, const nlohmann::json& payload) {
  // A string payload is read as JSON text in its own right. Any other JSON value, such as an array
  // sent directly, is serialised again, so both forms reach the same parser.
  std::string text = payload.is_string() ? payload.get<std::string>() : payload.dump();
  auto urls = relay_urls(text);
  if (!urls) return;
  for (auto& url : *urls) (void)app.emit(kPageEvent, nlohmann::json(std::move(url)));
}

void subscribe(const shell::AppHandle& app) {
  app.listen(kOpenedEvent, [app](const nlohmann::json& payload) { on_deep_link(app, payload); });
}

}  // namespace lumox::desktop::deeplink
