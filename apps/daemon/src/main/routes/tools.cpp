// Placeholder handlers: each answers 501 until its route is built.
#include "main/routes/tools.hpp"


namespace lumox::routes {

namespace {
[[maybe_unused]] http::Reply not_implemented() { return http::text_reply(501, "not implemented"); }
}  // namespace

http::Reply handle_list_tools(const AppState&) { return not_implemented(); }
http::Reply handle_probe_tool(const AppState&, const std::string&) { return not_implemented(); }

}  // namespace lumox::routes
