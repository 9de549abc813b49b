/*
 * Runs a loopback HTTP/1.1 server: the constructor binds a kernel-chosen port and starts an
 * acceptor thread, which hands each accepted connection to its own worker thread running serve.
 * Serve parses requests one after another on that connection, records each under mu_, wakes
 * waiters through cv_, asks the handler for a reply and writes it step by step in the chosen
 * framing. The list of requests, the open sockets, the worker threads and the live-connection
 * count are all shared under mu_. Stop sets stopping_, closes the listener, joins the acceptor,
 * shuts down open sockets and joins the workers.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace lumox::test {

// The flag is set under the lock and the notify comes after it, so a waiter that re-checks open_
// under the lock cannot miss it.
void Gate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool Gate::wait(const std::atomic<bool>& stop) const {
  // Polls every 20 ms because `stop` is a plain atomic that nothing notifies cv_ about when it
  // turns true.
  std::unique_lock lock(mu_);
  while (!open_ && !stop) cv_.wait_for(lock, std::chrono::milliseconds(20));
  return open_;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Loops over partial sends. MSG_NOSIGNAL makes a peer that has gone away an error return rather
// than a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Lower-case hex without leading zeros, for chunk sizes: 300 gives "c", then "2c", then "12c".
std::string hex(size_t n) {
  static const char* digits = "0123456789abcdef";
  if (n == 0) return "0";
  std::string out;
  while (n) {
    out.insert(out.begin(), digits[n % 16]);
    n /= 16;
  }
  return out;
}

}  // namespace

// Linear scan, so with repeated headers the first one wins.
std::string RecordedRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  std::string want = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == want; });
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(lower(h.first));
  return out;
}

FakeReply FakeReply::with_body(int status, std::string content_type, std::vector<std::string> pieces) {
  FakeReply r;
  r.status = status;
  // Every code other than 200 gets the reason "Status".
  r.reason = status == 200 ? "OK" : "Status";
  r.headers.emplace_back("content-type", std::move(content_type));
  // Each piece becomes one step with no gates and no delay.
  for (auto& p : pieces) r.body.push_back(FakeStep{std::move(p), nullptr, nullptr, {}});
  return r;
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so port_ and listen_fd_ are set before accept_loop reads them.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeHttpServer::wait_for_requests(size_t n) const {
  std::unique_lock lock(mu_);
  // False when the server stopped before n requests arrived.
  cv_.wait(lock, [&] { return requests_.size() >= n || stopping_; });
  return requests_.size() >= n;
}

void FakeHttpServer::wait_idle() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return live_connections_ == 0 || stopping_; });
}

void FakeHttpServer::stop() {
  // The exchange makes a second call, such as the destructor after an explicit stop, return at
  // once.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Shutting each socket down wakes workers blocked in recv. The workers are joined outside the
    // lock because serve takes mu_ as it finishes, so joining under the lock would deadlock.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& t : workers) t.join();
}

void FakeHttpServer::accept_loop() {
  while (!stopping_) {
    // A failed accept while still running is retried.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // Checked under the lock so no worker is added after stop has swapped workers_ out, since that
    // thread would never be joined.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    ++live_connections_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHttpServer::serve(int fd) {
  std::string buf;
  char tmp[16384];
  auto read_more = [&]() -> bool {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };

  bool keep = true;
  while (keep && !stopping_) {
    size_t end;
    // Reads until the end of the head. Bytes past it, such as a pipelined next request, stay in
    // buf for the next turn.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        keep = false;
        break;
      }
    }
    if (!keep) break;

    RecordedRequest req;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    // The target is the text between the first and the last space: "GET /a?b HTTP/1.1" gives
    // "/a?b".
    size_t sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // Leading spaces of the value are stripped; trailing ones are kept.
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = e + 2;
    }
    size_t length = 0;
    // Without content-length the body is taken as empty.
    if (req.has_header("content-length")) length = std::stoul(req.header("content-length"));
    while (buf.size() < length) {
      if (!read_more()) {
        keep = false;
        break;
      }
    }
    if (!keep) break;
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    if (lower(req.header("connection")) == "close") keep = false;

    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so wait_for_requests can return while the reply is still
      // being written.
      requests_.push_back(req);
    }
    cv_.notify_all();

    FakeReply reply = handler_(req);
    // Drop closes the socket with nothing written.
    if (reply.drop) break;
    size_t total = 0;
    for (const auto& s : reply.body) total += s.bytes.size();

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    switch (reply.framing) {
      case FakeReply::Framing::Chunked: out += "transfer-encoding: chunked\r\n"; break;
      case FakeReply::Framing::Length:
        // A cut reply announces 16 bytes more than it sends: a 10-byte body is framed as
        // content-length 26, so the peer sees a short body.
        out += "content-length: " + std::to_string(reply.cut ? total + 16 : total) + "\r\n";
        break;
      case FakeReply::Framing::Close:
        out += "connection: close\r\n";
        keep = false;
        break;
    }
    // Cut or hung replies end the connection rather than keeping it alive for the next request.
    if (reply.cut || reply.hang) keep = false;
    out += "\r\n";
    bool alive = send_all(fd, out);
    for (const auto& step : reply.body) {
      if (!alive) break;
      // A gate still closed when the server stops abandons the rest of the reply.
      if (step.wait_for && !step.wait_for->wait(stopping_)) {
        alive = false;
        break;
      }
      if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
      if (!step.bytes.empty()) {
        if (reply.framing == FakeReply::Framing::Chunked) {
          alive = send_all(fd, hex(step.bytes.size()) + "\r\n" + step.bytes + "\r\n");
        } else {
          alive = send_all(fd, step.bytes);
        }
      }
      // Opened after the write, even for a step with no bytes.
      if (step.then_open) step.then_open->open();
    }
    if (alive && reply.hang) {
      // Hold the connection until the peer leaves or the server stops.
      while (!stopping_ && ::recv(fd, tmp, sizeof tmp, 0) > 0) {
      }
      break;
    }
    // The closing zero-length chunk is left off for cut replies, which is what makes the body
    // unfinished.
    if (alive && !reply.cut && reply.framing == FakeReply::Framing::Chunked) {
      alive = send_all(fd, "0\r\n\r\n");
    }
    if (!alive || !keep) break;
  }

  {
    std::lock_guard lock(mu_);
    // The fd leaves open_fds_ under the lock before it is closed, so stop never shuts down a
    // number the system has already handed out again.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // The decrement and the notify below wake wait_idle.
    --live_connections_;
  }
  cv_.notify_all();
}

}  // namespace lumox::test
