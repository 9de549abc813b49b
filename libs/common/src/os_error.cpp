#include "lumox/os_error.hpp"

#include <string.h>

namespace lumox {

std::string os_error_text(int err) {
  char buffer[256];
  // The GNU strerror_r is thread-safe and returns the message, which may or may not live in
  // `buffer`.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace lumox
