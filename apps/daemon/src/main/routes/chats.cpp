// Placeholder handlers: each answers 501 until its route is built.
#include "main/routes/chats.hpp"

#if __has_include("main/records/records.hpp")
#include "main/records/records.hpp"
#define LUMOX_HAVE_RECORDS 1
#endif

namespace lumox::routes {

namespace {
[[maybe_unused]] http::Reply not_implemented() { return http::text_reply(501, "not implemented"); }
}  // namespace

http::Reply handle_list_chats(const AppState&, const std::string&) { return not_implemented(); }
http::Reply handle_get_chat(const AppState&, const std::string&, const std::string&) { return not_implemented(); }
http::Reply handle_delete_chat(const AppState&, const std::string&, const std::string&) { return not_implemented(); }

#ifdef LUMOX_HAVE_RECORDS
http::Reply handle_create_chat(const AppState&, const std::string&, records::NewChat) { return not_implemented(); }
http::Reply handle_update_chat(const AppState&, const std::string&, const std::string&, records::ChatPatch) {
  return not_implemented();
}
#endif

}  // namespace lumox::routes
