// Loopback ports for tests that start servers: one the kernel has just handed out, and whether
// something accepts connections on a port.
#pragma once

namespace lumox::test {

// A free TCP port on 127.0.0.1 (bound, read, released).
int free_port();
// True when something accepts connections on 127.0.0.1:port.
bool port_answers(int port);

}  // namespace lumox::test
