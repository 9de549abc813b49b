// Project routes: list, create, read, change, delete, and a project's folder.
#pragma once

#include <string>
#include <string_view>

#include "main/http/message.hpp"
#include "main/state/app_state.hpp"

namespace lumox::records {
struct NewProject;
struct ProjectUpdate;
}  // namespace lumox::records

namespace lumox::routes {

// The text of a new project's AGENTS.md: the heading "# {name}" and the fixed sections below it.
std::string agents_template(std::string_view name);

http::Reply handle_list_projects(const AppState& state, const std::string& ws);
http::Reply handle_create_project(const AppState& state, const std::string& ws, const records::NewProject& body);
http::Reply handle_get_project(const AppState& state, const std::string& ws, const std::string& id);
http::Reply handle_update_project(const AppState& state, const std::string& ws, const std::string& id,
                                  records::ProjectUpdate body);
http::Reply handle_delete_project(const AppState& state, const std::string& ws, const std::string& id);
http::Reply handle_project_path(const AppState& state, const std::string& ws, const std::string& id);

}  // namespace lumox::routes
