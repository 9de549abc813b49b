#include "lib/platform/gobject.hpp"
#include "lib/platform/spawn.hpp"
