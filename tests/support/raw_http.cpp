/*
 * Plain-socket HTTP/1.1 client for tests. `RawConnection` sends bytes exactly as given and parses
 * responses out of `buffer_`. Bytes beyond one response stay there for the next `read_response`,
 * so pipelined replies can be read in turn. A response body is found through an interim 1xx skip,
 * the bodiless cases, chunked coding, Content-Length, or reading until the peer closes.
 * `raw_request` and `call` are one-shot helpers, and `post_to_small_window` leaves a connection
 * open with its reply unread.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace lumox::test {

// `read_response` stores names in lower case, so lookups must use lower-case names; the first
// match wins.
std::optional<std::string> RawResponse::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The descriptor is closed before throwing, so a failed connect leaks nothing.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops over partial sends and stops at the first error or zero-byte send. MSG_NOSIGNAL turns a
// closed peer into an error instead of SIGPIPE.
void RawConnection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Closes only the sending side; the reply can still be read.
void RawConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

// One recv of up to 16 KiB appended to the buffer; false on end of file or error.
bool RawConnection::fill() {
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Returns the whole buffer, not just up to `needle`, and consumes nothing. If the peer closes
// first, it returns what arrived.
std::string RawConnection::read_until(const std::string& needle) {
  while (buffer_.find(needle) == std::string::npos && fill()) {
  }
  return buffer_;
}

bool RawConnection::closed_by_peer() {
  // Reads until the peer closes or recv fails, keeping what arrived in the buffer.
  while (fill()) {
  }
  return true;
}

std::optional<RawResponse> RawConnection::read_response(bool head_request) {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string head = buffer_.substr(0, end);
  // The head and its blank line leave the buffer; whatever follows stays for the body or the next
  // response.
  buffer_.erase(0, end + 4);
  RawResponse r;
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters with the code at offsets 9 to 11, so "HTTP/1.1 404 Not Found"
  // gives 404.
  if (status_line.size() < 12) return std::nullopt;
  r.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    std::size_t colon = line.find(':');
    // Lines without a colon are skipped.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    // Only leading spaces are stripped from the value; trailing ones stay.
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(name, value);
  }
  // An interim reply such as 100 Continue has already been removed, so the next head in the buffer
  // is parsed as the response.
  if (r.status / 100 == 1) return read_response(head_request);  // an interim reply: the real one follows
  // HEAD replies, 204 and 304 carry no body even when they state a length.
  if (head_request || r.status == 204 || r.status == 304) return r;

  auto te = r.header("transfer-encoding");
  if (te && te->find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t le;
      while ((le = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      // The size line is hex: "1a" gives 26, and stoul stops at any ';' extension.
      std::size_t size = std::stoul(buffer_.substr(0, le), nullptr, 16);
      // Waits for the size line, its CRLF, the data and the CRLF after it.
      while (buffer_.size() < le + 2 + size + 2) {
        if (!fill()) return std::nullopt;
      }
      r.body.append(buffer_, le + 2, size);
      buffer_.erase(0, le + 2 + size + 2);
      // The zero-size chunk ends the body; the erase above has consumed its line and the blank
      // line after it.
      if (size == 0) return r;
    }
  }
  if (auto cl = r.header("content-length")) {
    std::size_t n = std::stoul(*cl);
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    r.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return r;
  }
  // With neither chunking nor a length, the body runs until the peer closes.
  while (fill()) {
  }
  r.body = std::move(buffer_);
  buffer_.clear();
  return r;
}

// The connection is closed when `c` goes out of scope.
std::optional<RawResponse> raw_request(int port, const std::string& bytes, bool head_request) {
  RawConnection c(port);
  c.send(bytes);
  return c.read_response(head_request);
}

RawResponse call(int port, const std::string& method, const std::string& target, const std::string& body, bool json) {
  std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (json) bytes += "Content-Type: application/json\r\n";
  // Content-Length is also sent for an empty JSON body, as Content-Length: 0.
  if (!body.empty() || json) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "Connection: close\r\n\r\n" + body;
  auto response = raw_request(port, bytes);
  // A response that cannot be read gives a value-initialised RawResponse.
  return response ? *response : RawResponse{};
}

std::string get_request(const std::string& target, const std::string& extra_headers) {
  // Each extra header must end with CRLF, since only the final blank line is added.
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

int post_to_small_window(int port, const std::string& target, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The receive buffer is shrunk before connect, so the small window holds from the start of the
  // connection.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const std::string request = "POST " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // A send that writes less than the whole request counts as failure. On success the caller owns
  // the returned descriptor, with the response unread.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace lumox::test
