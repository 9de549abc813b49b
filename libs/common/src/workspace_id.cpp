/*
 * Rejects an empty id, "." and "..", then any '/' or NUL; the explicit length keeps NUL in the
 * set.
 */
#include "lumox/workspace_id.hpp"

namespace lumox {

bool is_valid_workspace_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace lumox
