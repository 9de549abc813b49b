// Placeholder handlers: each answers 501 until its route is built.
#include "main/routes/projects.hpp"

#if __has_include("main/records/records.hpp")
#include "main/records/records.hpp"
#define LUMOX_HAVE_RECORDS 1
#endif

namespace lumox::routes {

namespace {
[[maybe_unused]] http::Reply not_implemented() { return http::text_reply(501, "not implemented"); }
}  // namespace

http::Reply handle_list_projects(const AppState&, const std::string&) { return not_implemented(); }
http::Reply handle_get_project(const AppState&, const std::string&, const std::string&) { return not_implemented(); }
http::Reply handle_delete_project(const AppState&, const std::string&, const std::string&) { return not_implemented(); }
http::Reply handle_project_path(const AppState&, const std::string&, const std::string&) { return not_implemented(); }

#ifdef LUMOX_HAVE_RECORDS
http::Reply handle_create_project(const AppState&, const std::string&, records::NewProject) { return not_implemented(); }
http::Reply handle_update_project(const AppState&, const std::string&, const std::string&, records::ProjectUpdate) {
  return not_implemented();
}
#endif

}  // namespace lumox::routes
