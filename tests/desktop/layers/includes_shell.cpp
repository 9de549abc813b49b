#include "lib/shell/scheme.hpp"
