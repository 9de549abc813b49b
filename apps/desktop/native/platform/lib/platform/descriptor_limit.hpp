// The process's limit on open descriptors.
#pragma once

#include <sys/resource.h>

namespace lumox::desktop::platform {

// Raises the soft limit on open descriptors to the hard one. A desktop session hands programs a
// soft limit of about 1,024 under a far larger hard one, and every terminal session needs several
// descriptors (its terminal, its reader, its stream to the page); raising the soft limit needs no
// privilege. Gives the soft limit now in force (0 when it cannot be read).
rlim_t raise_descriptor_limit();

}  // namespace lumox::desktop::platform
