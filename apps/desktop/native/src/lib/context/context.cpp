#include "lib/context/context.hpp"

#ifndef LUMOX_APP_ID
#define LUMOX_APP_ID "app.lumox.desktop"
#endif
#ifndef LUMOX_VERSION
#define LUMOX_VERSION "0.0.2"
#endif

namespace lumox::desktop::context {

shell::SchemeResponse placeholder_page(std::string_view uri) {
  auto path = uri.substr(std::min(uri.size(), shell::kAppOrigin.size()));
  path = path.substr(0, path.find_first_of("?#"));
  shell::SchemeResponse r;
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(shell::kAppOrigin));
  if (path.empty() || path == "/" || path == "/index.html") {
    r.body =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Lumox</title></head>"
        "<body><div id=\"root\"><p>Lumox</p></div></body></html>\n";
    return r;
  }
  r.status = 404;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "not found";
  return r;
}

EmbeddedAssets embedded_assets() { return EmbeddedAssets{placeholder_page}; }

ApplicationContext inner(EmbeddedAssets assets) {
  ApplicationContext ctx;
  ctx.product_name = "Lumox";
  ctx.identifier = LUMOX_APP_ID;
  ctx.windows.push_back(WindowConfig{});
  ctx.deep_link_schemes = {"lumox"};
  ctx.package.version = LUMOX_VERSION;
  ctx.assets = std::move(assets.provider);
  return ctx;
}

}  // namespace lumox::desktop::context
