// The rule every workspace id must pass before it names a folder.
#pragma once

#include <string_view>

namespace lumox {

// True when the id is one plain folder name: not empty, not "." or "..", without '/' or NUL.
bool is_valid_workspace_id(std::string_view id);

}  // namespace lumox
