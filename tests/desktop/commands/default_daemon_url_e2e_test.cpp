// With LUMOXD_URL unset the daemon commands go to the daemon's fixed default address. These tests
// use the real port 47821, which is free in the network namespace each e2e test runs in.
#include <arpa/inet.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>

#include "lib/commands/daemon_commands.hpp"
#include "support/command_answer.hpp"
#include "support/scoped_env.hpp"

namespace lumox::commands {
namespace {

using test::answer;
using test::ScopedEnv;

// Binds 127.0.0.1:47821; -1 when that fails.
int bind_default_port() {
  // SOCK_CLOEXEC keeps the socket out of any child the test process starts; SO_REUSEADDR lets the
  // port be bound again right after an earlier test closed it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(47821);
  // On failure the socket is closed before returning -1, so no descriptor leaks.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DefaultDaemonUrl, UnsetBaseRequestsVersionOnTheDefaultPort) {
  ScopedEnv env("LUMOXD_URL", std::nullopt);
  const int listener = bind_default_port();
  ASSERT_GE(listener, 0) << "cannot listen on 127.0.0.1:47821";
  // Serves one connection. It reads a byte at a time up to the blank line, so nothing past the
  // head is taken. It then sends a length-framed reply with connection close and returns the head
  // it read.
  auto served = std::async(std::launch::async, [listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
    const std::string body = R"({"name":"lumoxd","version":"0.0.2","core":"0.0.2"})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
        "\r\nconnection: close\r\n\r\n" + body;
    (void)!::write(fd, reply.data(), reply.size());
    ::close(fd);
    return head;
  });
  auto r = answer(daemon_version);
  // get() waits for the whole exchange before the listener is closed.
  const std::string head = served.get();
  ::close(listener);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /version HTTP/1.1");
  // The Host header shows the command used the default address.
  EXPECT_NE(head.find("Host: 127.0.0.1:47821\r\n"), std::string::npos) << head;
}

TEST(DefaultDaemonUrl, NoDaemonRunningGivesTheSendErrorForTheDefaultUrl) {
  ScopedEnv env("LUMOXD_URL", std::nullopt);
  // Binding then closing proves the port was free and leaves nothing listening, so the connection
  // is refused and the error names the full default URL.
  const int probe = bind_default_port();
  ASSERT_GE(probe, 0) << "cannot listen on 127.0.0.1:47821";
  ::close(probe);
  auto r = answer(daemon_version);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "error sending request for url (http://127.0.0.1:47821/version)");
}

}  // namespace
}  // namespace lumox::commands
