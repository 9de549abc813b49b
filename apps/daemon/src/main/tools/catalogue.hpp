// The agent command-line tools that GET /tools reports, in the order of the reply.
#pragma once

#include <array>
#include <string_view>

namespace lumox::tools {

struct ToolEntry {
  std::string_view name;    // shown to the user
  std::string_view binary;  // the program probed
  std::string_view icon;    // a path of the front end's own assets
  std::string_view description;
};

inline constexpr std::array<ToolEntry, 12> kToolCatalogue{{
    {"Ollama", "ollama", "/icons/ollama.svg", "Local model runtime"},
    {"LM Studio", "lms", "/icons/lmstudio.svg", "Local model server"},
    {"Claude Code", "claude", "/icons/claude-color.svg", "Anthropic CLI agent"},
    {"Codex", "codex", "/icons/openai.svg", "OpenAI CLI agent"},
    {"Cursor", "cursor", "/icons/cursor.svg", "Cursor AI editor"},
    {"Windsurf", "windsurf", "/icons/windsurf.svg", "Codeium Windsurf"},
    {"Cline", "cline", "/icons/cline.svg", "Cline AI assistant"},
    {"Goose", "goose", "/icons/goose.svg", "Block Goose agent"},
    {"Aider", "aider", "/icons/api.svg", "AI pair programming"},
    {"Trae", "trae", "/icons/trae.svg", "ByteDance Trae"},
    {"Gemini", "gemini", "/icons/gemini-color.svg", "Google Gemini CLI"},
    {"GitHub Copilot", "gh", "/icons/githubcopilot.svg", "GitHub CLI + Copilot"},
}};

}  // namespace lumox::tools
