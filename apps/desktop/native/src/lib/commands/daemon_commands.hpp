// The desktop commands that forward to the daemon's HTTP API. Each takes its already-decoded
// arguments, sends exactly one request through the daemon client and answers the JSON value the
// front end receives (a record written canonically, or null) or one error text.
//
// Each command starts the request and hands the answer to `finish` (on the calling thread when
// nothing could be sent, otherwise on the thread of the outgoing exchanges, so nothing waits
// meanwhile). They share no state, so any number may run at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "lib/commands/folder_commands.hpp"
#include "lumox/result.hpp"

namespace lumox::commands {

using nlohmann::json;
// What a command answers: an object keeps its keys in the order they were written.
using nlohmann::ordered_json;

// What a started command calls with its answer, exactly once.
using Finish = std::function<void(Result<ordered_json>)>;

// GET /version → Version.
void daemon_version(Finish finish);

// Models, tools and provider keys.
void get_secrets(const std::string& workspace, Finish finish);
void set_secret(const std::string& workspace, const std::string& provider, const std::string& key, Finish finish);
void list_models(const std::optional<std::string>& workspace, Finish finish);
void detect_tool(const std::string& binary, Finish finish);
void detect_tools(Finish finish);

// Projects.
void list_projects(const std::string& workspace, Finish finish);
void create_project(const std::string& workspace, const std::string& name, Finish finish);
void update_project(const std::string& workspace, const std::string& id, const json& patch, Finish finish);
void delete_project(const std::string& workspace, const std::string& id, Finish finish);
// Asks the daemon for the project's folder and hands it to `opener`, which must outlive the call.
void open_project_folder(const std::string& workspace, const std::string& id, FolderOpener& opener, Finish finish);

// Skills.
void list_skills(const std::string& workspace, Finish finish);
void install_skill(const std::string& workspace, const std::string& source, Finish finish);
void uninstall_skill(const std::string& workspace, const std::string& id, Finish finish);

// Chats.
void list_chats(const std::string& workspace, Finish finish);
void get_chat(const std::string& workspace, const std::string& id, Finish finish);
void create_chat(const std::string& workspace, const std::string& model, Finish finish);
void send_message(const std::string& workspace, const std::string& id, const std::string& content, Finish finish);
void update_chat(const std::string& workspace, const std::string& id, const std::optional<std::string>& model,
                 const std::optional<std::string>& title, Finish finish);
void delete_chat(const std::string& workspace, const std::string& id, Finish finish);

}  // namespace lumox::commands
