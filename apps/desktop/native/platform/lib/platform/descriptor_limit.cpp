/*
 * Lifts the soft descriptor limit to the hard limit when the two differ.
 */
#include "lib/platform/descriptor_limit.hpp"

namespace lumox::desktop::platform {

rlim_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    const rlimit raised{lim.rlim_max, lim.rlim_max};
    // A refused setrlimit leaves the old soft limit, which is then returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = lim.rlim_max;
  }
  return lim.rlim_cur;
}

}  // namespace lumox::desktop::platform
