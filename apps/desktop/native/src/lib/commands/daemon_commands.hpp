// The desktop commands that forward to the daemon's HTTP API. Each takes its already-decoded
// arguments, sends exactly one request through the daemon client and answers the JSON value the
// front end receives (a record written canonically, or null) or one error text.
//
// Each command comes twice: one that starts the request and hands the answer to `finish` (on the
// calling thread when nothing could be sent, otherwise on the thread of the outgoing exchanges, so
// nothing waits meanwhile), and one that waits for the answer. They share no state, so any number
// may run at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "lumox/result.hpp"

namespace lumox::commands {

using nlohmann::json;
// What a command answers: an object keeps its keys in the order they were written.
using nlohmann::ordered_json;

// GET /version → Version.
Result<ordered_json> daemon_version();

// Models, tools and provider keys.
Result<ordered_json> get_secrets(const std::string& workspace);
Result<ordered_json> set_secret(const std::string& workspace, const std::string& provider, const std::string& key);
Result<ordered_json> list_models(const std::optional<std::string>& workspace);
Result<ordered_json> detect_tool(const std::string& binary);
Result<ordered_json> detect_tools();

// Projects.
Result<ordered_json> list_projects(const std::string& workspace);
Result<ordered_json> create_project(const std::string& workspace, const std::string& name);
Result<ordered_json> update_project(const std::string& workspace, const std::string& id, const json& patch);
Result<ordered_json> delete_project(const std::string& workspace, const std::string& id);
Result<ordered_json> open_project_folder(const std::string& workspace, const std::string& id);

// Skills.
Result<ordered_json> list_skills(const std::string& workspace);
Result<ordered_json> install_skill(const std::string& workspace, const std::string& source);
Result<ordered_json> uninstall_skill(const std::string& workspace, const std::string& id);

// Chats.
Result<ordered_json> list_chats(const std::string& workspace);
Result<ordered_json> get_chat(const std::string& workspace, const std::string& id);
Result<ordered_json> create_chat(const std::string& workspace, const std::string& model);
Result<ordered_json> send_message(const std::string& workspace, const std::string& id, const std::string& content);
Result<ordered_json> update_chat(const std::string& workspace, const std::string& id,
                                 const std::optional<std::string>& model, const std::optional<std::string>& title);
Result<ordered_json> delete_chat(const std::string& workspace, const std::string& id);

// What a started command calls with its answer, exactly once.
using Finish = std::function<void(Result<ordered_json>)>;

void daemon_version(Finish finish);
void get_secrets(const std::string& workspace, Finish finish);
void set_secret(const std::string& workspace, const std::string& provider, const std::string& key, Finish finish);
void list_models(const std::optional<std::string>& workspace, Finish finish);
void detect_tool(const std::string& binary, Finish finish);
void detect_tools(Finish finish);
void list_projects(const std::string& workspace, Finish finish);
void create_project(const std::string& workspace, const std::string& name, Finish finish);
void update_project(const std::string& workspace, const std::string& id, const json& patch, Finish finish);
void delete_project(const std::string& workspace, const std::string& id, Finish finish);
void open_project_folder(const std::string& workspace, const std::string& id, Finish finish);
void list_skills(const std::string& workspace, Finish finish);
void install_skill(const std::string& workspace, const std::string& source, Finish finish);
void uninstall_skill(const std::string& workspace, const std::string& id, Finish finish);
void list_chats(const std::string& workspace, Finish finish);
void get_chat(const std::string& workspace, const std::string& id, Finish finish);
void create_chat(const std::string& workspace, const std::string& model, Finish finish);
void send_message(const std::string& workspace, const std::string& id, const std::string& content, Finish finish);
void update_chat(const std::string& workspace, const std::string& id, const std::optional<std::string>& model,
                 const std::optional<std::string>& title, Finish finish);
void delete_chat(const std::string& workspace, const std::string& id, Finish finish);

}  // namespace lumox::commands
