// A network namespace of this process's own, with only a loopback interface that is up. Black-box
// tests enter one before they start anything, so that the fixed ports the programs use (the
// desktop probes and starts its daemon on 47821) are free whatever else runs on the machine, and
// nothing the tests start can reach or disturb a server outside.
#pragma once

#include <string>

namespace lumox::test {

// Moves this process (which must not have started a thread yet) into a new network namespace and
// brings its loopback interface up; every process it starts later shares that namespace. As root
// it needs nothing else; other users get a user namespace too, mapping only their own ids. Gives
// an empty text, or why it failed.
std::string enter_private_network();

}  // namespace lumox::test
