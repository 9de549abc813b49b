// The text both programs give for a failed system call.
#pragma once

#include <string>

namespace lumox {

// "<the system's description> (os error <n>)", as in "File exists (os error 17)".
std::string os_error_text(int err);

}  // namespace lumox
