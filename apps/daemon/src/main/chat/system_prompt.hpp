// The system prompt of a streamed reply and the title a chat takes from its first message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/connection_cache.hpp"
#include "db/models.hpp"

namespace lumox::chat {

inline constexpr std::size_t kTitleLength = 48;

// The most of a project's AGENTS.md that a prompt carries, in bytes; a longer text is cut at a
// character boundary and followed by the line "(AGENTS.md cut at 262,144 bytes)". A provider
// refuses a request of that size anyway, and each stream would hold the whole file.
inline constexpr std::size_t kInstructionsLimit = 256 * 1024;

// The first 48 Unicode scalar values of the content, then "…" when there were more.
std::string first_message_title(std::string_view content);

// What the prompt says about the chat's project, when it has one that was found.
struct PromptProject {
  std::string name;
  std::string path;
  std::optional<std::string> description;
  // The file's text, when it was read as UTF-8; a long file only as far as the prompt needs.
  std::optional<std::string> agents_md;
};

// The prompt's lines joined by line feeds, without a final line feed.
std::string system_prompt_text(std::string_view ws, std::string_view workspace_path,
                               const std::optional<PromptProject>& project);

// Looks up the chat's project and its AGENTS.md; a project or file that cannot be read leaves
// its lines out.
std::string build_system_prompt(std::string_view ws, const db::Chat& chat, db::WorkspaceDb& db);

}  // namespace lumox::chat
