// Standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace lumox {

// The standard reason phrase of a status code ("Not Found"), or "" when there is none.
std::string_view canonical_reason(long status);

}  // namespace lumox
