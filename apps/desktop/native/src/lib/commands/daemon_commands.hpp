// The desktop commands that forward to the daemon's HTTP API. Each takes its already-decoded
// arguments, sends exactly one request through the daemon client and answers the JSON value the
// front end receives (a record written canonically, or null) or one error text.
//
// Every function blocks until the daemon answers: call them from a worker thread, never from the
// window's thread. They share no state, so any number may run at once.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lumox/result.hpp"

namespace lumox::commands {

using nlohmann::json;

// GET /version → Version.
Result<json> daemon_version();

// Models, tools and provider keys.
Result<json> get_secrets(const std::string& workspace);
Result<json> set_secret(const std::string& workspace, const std::string& provider, const std::string& key);
Result<json> list_models(const std::optional<std::string>& workspace);
Result<json> detect_tool(const std::string& binary);
Result<json> detect_tools();

// Projects.
Result<json> list_projects(const std::string& workspace);
Result<json> create_project(const std::string& workspace, const std::string& name);
Result<json> update_project(const std::string& workspace, const std::string& id, const json& patch);
Result<json> delete_project(const std::string& workspace, const std::string& id);
Result<json> open_project_folder(const std::string& workspace, const std::string& id);

// Skills.
Result<json> list_skills(const std::string& workspace);
Result<json> install_skill(const std::string& workspace, const std::string& source);
Result<json> uninstall_skill(const std::string& workspace, const std::string& id);

// Chats.
Result<json> list_chats(const std::string& workspace);
Result<json> get_chat(const std::string& workspace, const std::string& id);
Result<json> create_chat(const std::string& workspace, const std::string& model);
Result<json> send_message(const std::string& workspace, const std::string& id, const std::string& content);
Result<json> update_chat(const std::string& workspace, const std::string& id, const std::optional<std::string>& model,
                         const std::optional<std::string>& title);
Result<json> delete_chat(const std::string& workspace, const std::string& id);

}  // namespace lumox::commands
