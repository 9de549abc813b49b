#include "main/chat/system_prompt.hpp"

#include <fstream>

#include "db/paths.hpp"
#include "db/store.hpp"
#include "db/text.hpp"
#include "lumox/utf8.hpp"

namespace lumox::chat {

std::string first_message_title(std::string_view content) {
  size_t scalars = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    // Every byte that is not a continuation byte starts a new scalar value.
    if ((static_cast<unsigned char>(content[i]) & 0xC0) != 0x80) {
      if (scalars == kTitleLength) return std::string(content.substr(0, i)) + "\u2026";
      ++scalars;
    }
  }
  return std::string(content);
}

std::string system_prompt_text(std::string_view ws, std::string_view workspace_path,
                               const std::optional<PromptProject>& project) {
  std::string out = "You are an AI assistant running inside the Lumox desktop app.\n";
  out += "Workspace: \"";
  out += ws;
  out += "\"\nWorkspace path: ";
  out += workspace_path;
  out += "\nAll file paths you reference should be inside this workspace.";
  if (!project) return out;
  out += "\n\nCurrent project: \"" + project->name + "\"";
  out += "\nProject path: " + project->path;
  if (project->description && !db::trim_unicode_whitespace(*project->description).empty()) {
    out += "\nProject description: " + *project->description;
  }
  if (project->agents_md) {
    std::string_view text = db::trim_unicode_whitespace(*project->agents_md);
    if (!text.empty()) {
      out += "\n\n--- Project AGENTS.md ---\n";
      if (text.size() > kInstructionsLimit) {
        // A whole character more would pass the limit: the cut goes before its first byte.
        std::size_t cut = kInstructionsLimit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        out += text.substr(0, cut);
        out += "\n(AGENTS.md cut at 262,144 bytes)";
      } else {
        out += text;
      }
      out += "\n--- end AGENTS.md ---";
    }
  }
  return out;
}

namespace {

// Reads no more of the file than the prompt can carry, with room for leading white space and a
// character across the limit; a text cut here ends before its last whole character's end.
std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
  constexpr std::size_t kRead = kInstructionsLimit + 64 * 1024;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kRead + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kRead) {
    std::size_t cut = kRead;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  if (!lumox::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string build_system_prompt(std::string_view ws, const db::Chat& chat, db::WorkspaceDb& db) {
  std::optional<PromptProject> project;
  if (chat.project_id) {
    auto found = db::get_project(db, *chat.project_id);
    if (found.ok() && found->has_value()) {
      const db::Project& p = **found;
      auto dir = db::project_dir(ws, p.slug ? *p.slug : p.id);
      project = PromptProject{p.name, dir.string(), p.description, read_utf8_file(dir / "AGENTS.md")};
    }
  }
  return system_prompt_text(ws, db::workspace_dir(ws).string(), project);
}

}  // namespace lumox::chat
