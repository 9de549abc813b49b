#include "lib/context/context.hpp"
