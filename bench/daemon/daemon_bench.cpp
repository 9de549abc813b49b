// The daemon benchmark's compiled tools, one program with three roles:
//
//   lumox-daemon-bench fake PORT STREAMS TOKENS INTERVAL_US
//       A local model server (the NDJSON chat stream) on 127.0.0.1:PORT. Requests are taken in
//       rounds of STREAMS: each reply's head goes out at once, but its tokens are held until all
//       STREAMS requests of the round have arrived, so that the streams really run side by side.
//       Each stream then gets TOKENS tokens, INTERVAL_US apart (the streams' phases spread evenly
//       over one interval), or, with INTERVAL_US 0, as fast as the socket takes them. Every token's
//       content is the CLOCK_MONOTONIC time in nanoseconds taken just before its write.
//
//   lumox-daemon-bench streams PORT TARGET N HEALTH_PORT [CONTROL_PORT]
//       Opens N reply streams at once on 127.0.0.1:PORT and reads them to their end. TARGET is "@"
//       and a file of chat ids, one a line (the daemon's stream route of workspace "bench"), or the
//       path that every stream posts to (nginx relaying the fake). Meanwhile a probe process of its
//       own (forked before anything else starts, so that it shares no thread, heap or socket with
//       the streams) times GET /health on HEALTH_PORT on one connection made beforehand: one
//       request due every millisecond while the streams open, then one every 5 ms from the moment
//       every stream has its head until the last one ends. A request is sent when it is due, or at
//       once when the one before came back late, and timed from its send to the end of its reply.
//       With CONTROL_PORT, a second probe process times the same requests to a server that does
//       nothing else (`lumox-daemon-bench ok`) at the same moments: what the machine, the streams'
//       client and the probe itself add to every reading. Prints "streams tokens open_s
//       add_p50_ms add_p99_ms health_p99_ms health_n open_health_p99_ms open_health_n
//       open_health_max_ms control_open_p99_ms control_p99_ms" (the control's columns -1 without
//       one).
//       With BENCH_STALL=AT:MS (one stream), the reader stops reading for MS milliseconds once AT
//       tokens are read, and prints instead "tokens before_p50_ms stall_ms worst_ms back_ms
//       last_p50_ms": the p50 of the added latency over the BENCH_WINDOW tokens (default 1,000)
//       before the stall, the worst after it, how long after the stall's end the first window's p50
//       was back within twice the level before (plus 50 µs; -1: never), and the p50 of the last
//       window.
//
//   lumox-daemon-bench ok PORT
//       A server that answers every HTTP/1.1 request on 127.0.0.1:PORT with "ok" and does nothing
//       else: the control of the /health probe.
//
//   lumox-daemon-bench mkchats PORT N FILE
//       Creates N chats in workspace "bench" over one connection and writes their ids to FILE.
//
// The fake, the control server and the stream client are single-threaded epoll loops, so that one
// core each serves every connection, like the daemon's own per-core contexts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "daemon-bench: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int connect_blocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

double percentile_ms(std::vector<std::int64_t>& v, double q) {
  if (v.empty()) return -1;
  std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

// Reads one HTTP/1.1 reply with a Content-Length body from a blocking socket; the body, or
// nothing when the connection fails.
bool read_reply(int fd, std::string& buf, std::string* body) {
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      auto cl = buf.find("ontent-Length:");
      if (cl == std::string::npos || cl > end) cl = buf.find("ontent-length:");
      if (cl != std::string::npos && cl < end) length = std::strtoull(buf.c_str() + cl + 14, nullptr, 10);
      if (buf.size() >= end + 4 + length) {
        if (body) body->assign(buf, end + 4, length);
        buf.erase(0, end + 4 + length);
        return true;
      }
    }
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------------------------------------
// The fake local model server.

struct FakeStream {
  int fd = -1;
  std::string in;
  bool have_request = false;
  int sent = 0;           // tokens written
  std::int64_t next = 0;  // when the next token is due (paced)
  std::string out;        // bytes of a token that the socket did not take yet
  bool want_out = false;  // waiting for EPOLLOUT (flood, or a full socket)
  bool finished = false;
};

constexpr std::string_view kReplyHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n"
    "Connection: close\r\n\r\n";

std::string chunk(std::string_view line) {
  char size[16];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", line.size());
  std::string out(size, static_cast<std::size_t>(n));
  out.append(line);
  out.append("\r\n");
  return out;
}

std::string token_chunk(std::int64_t stamp) {
  char line[256];
  int n = std::snprintf(line, sizeof line,
                        "{\"model\":\"bench\",\"created_at\":\"2026-12-16T00:00:00.000000Z\",\"message\":"
                        "{\"role\":\"assistant\",\"content\":\"%lld\"},\"done\":false}\n",
                        static_cast<long long>(stamp));
  return chunk(std::string_view(line, static_cast<std::size_t>(n)));
}

std::string final_chunks() {
  return chunk(
             "{\"model\":\"bench\",\"created_at\":\"2026-12-16T00:00:00.000000Z\",\"message\":{\"role\":"
             "\"assistant\",\"content\":\"\"},\"done\":true,\"done_reason\":\"stop\",\"total_duration\":1}\n") +
         "0\r\n\r\n";
}

// True when the request's head and its Content-Length body have arrived.
bool request_complete(const std::string& in) {
  auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t length = 0;
  std::string head = in.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto cl = head.find("content-length:");
  if (cl != std::string::npos) length = std::strtoull(head.c_str() + cl + 15, nullptr, 10);
  return in.size() >= end + 4 + length;
}

int run_fake(int port, int streams, int tokens, std::int64_t interval_ns) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (listen(lfd, 4096) != 0) die("listen");
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{EPOLLIN, {.fd = lfd}};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);

  std::vector<std::unique_ptr<FakeStream>> by_fd(65536);
  std::vector<FakeStream*> round;  // the requests of the round being gathered or played
  bool playing = false;
  std::int64_t first_request = 0;

  std::size_t finished = 0;  // streams of the round that have ended
  auto close_stream = [&](FakeStream* s) {
    epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, nullptr);
    ::close(s->fd);
    s->finished = true;
    if (s->have_request) ++finished;
  };
  auto watch_out = [&](FakeStream* s, bool on) {
    if (s->want_out == on) return;
    s->want_out = on;
    epoll_event ev{EPOLLIN | (on ? EPOLLOUT : 0u), {.fd = s->fd}};
    epoll_ctl(ep, EPOLL_CTL_MOD, s->fd, &ev);
  };
  // Writes what is pending; false when the socket is full.
  auto flush = [&](FakeStream* s) {
    while (!s->out.empty()) {
      ssize_t n = ::write(s->fd, s->out.data(), s->out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n <= 0) {
        close_stream(s);
        return false;
      }
      s->out.erase(0, static_cast<std::size_t>(n));
    }
    return true;
  };
  // Sends the next token (or the end) of a stream; false when the socket is full.
  auto send_one = [&](FakeStream* s) {
    if (s->finished) return false;
    if (!flush(s)) return false;
    if (s->sent < tokens) {
      s->out = token_chunk(now_ns());
      ++s->sent;
    } else {
      s->out = final_chunks();
      if (flush(s)) close_stream(s);
      return false;
    }
    return flush(s);
  };
  // Paced streams by the time their next token is due, earliest first; a stream whose socket is
  // full leaves it until the socket takes its pending bytes.
  using Due = std::pair<std::int64_t, FakeStream*>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  auto start_round = [&] {
    playing = true;
    const std::int64_t t0 = now_ns();
    for (std::size_t i = 0; i < round.size(); ++i) {
      round[i]->next = t0 + (interval_ns * static_cast<std::int64_t>(i)) / static_cast<std::int64_t>(round.size());
      if (interval_ns == 0) {
        watch_out(round[i], true);
      } else {
        due.emplace(round[i]->next, round[i]);
      }
    }
  };

  std::vector<epoll_event> events(1024);
  for (;;) {
    if (playing && finished == round.size()) {
      round.clear();
      finished = 0;
      playing = false;
    }
    if (!playing && !round.empty() &&
        (static_cast<int>(round.size()) >= streams || now_ns() - first_request > 30'000'000'000LL))
      start_round();

    std::int64_t wait_ns = 1'000'000'000;
    if (!due.empty()) wait_ns = std::clamp<std::int64_t>(due.top().first - now_ns(), 0, wait_ns);
    timespec ts{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    int n = epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &ts, nullptr);
    for (int i = 0; i < n; ++i) {
      int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          by_fd[static_cast<std::size_t>(c)] = std::make_unique<FakeStream>();
          by_fd[static_cast<std::size_t>(c)]->fd = c;
          epoll_event ev{EPOLLIN, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      FakeStream* s = by_fd[static_cast<std::size_t>(fd)].get();
      if (!s || s->finished) continue;
      const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
      if (what & EPOLLIN) {
        char buf[16384];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          close_stream(s);
          continue;
        }
        if (got > 0 && !s->have_request) {
          s->in.append(buf, static_cast<std::size_t>(got));
          if (request_complete(s->in)) {
            s->have_request = true;
            s->out = std::string(kReplyHead);
            flush(s);
            if (round.empty()) first_request = now_ns();
            if (playing) {
              // A request beyond the round waits for the next one.
              std::fprintf(stderr, "daemon-bench fake: a request arrived during a round\n");
            }
            round.push_back(s);
          }
        }
      }
      if ((what & EPOLLOUT) && playing && !s->finished) {
        if (interval_ns == 0) {
          while (send_one(s)) {
          }
        } else if (flush(s)) {
          watch_out(s, false);
          due.emplace(s->next, s);
        }
      }
    }
    const std::int64_t t = now_ns();
    while (!due.empty() && due.top().first <= t) {
      FakeStream* s = due.top().second;
      due.pop();
      if (s->finished) continue;
      s->next += interval_ns;
      if (send_one(s)) {
        due.emplace(s->next, s);
      } else if (!s->finished) {
        watch_out(s, true);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The stream client.

struct Tally {
  std::vector<std::int64_t> added;  // nanoseconds from the fake's stamp to the read
  std::vector<std::int64_t> at;     // when each was read, kept only for a stall's report
  bool keep_at = false;
  long tokens = 0;
};

// One reply read incrementally: its head, then a chunked body, split into lines. The lines are
// event-stream lines (the daemon) or NDJSON lines (nginx relaying the fake).
struct ClientStream {
  enum class State { head, size, data, data_crlf, end };
  int fd = -1;
  std::string request;
  std::size_t written = 0;
  State state = State::head;
  std::string pending;         // bytes of the head or of a chunk-size line
  std::size_t chunk_left = 0;  // data bytes left in the current chunk
  std::size_t crlf_left = 0;
  std::string line;  // the body's unfinished line
  bool token_event = false;
  std::int64_t head_at = 0;
  int tokens = 0;
  bool failed = false;

  bool ended() const { return state == State::end || failed; }

  void on_line(std::string_view l, std::int64_t at, Tally& tally) {
    std::string_view digits;
    if (l.substr(0, 7) == "event: ") {
      token_event = l.substr(7) == "token";
      return;
    }
    if (l.substr(0, 6) == "data: ") {
      if (!token_event) return;
      digits = l.substr(6);
    } else {
      auto c = l.find("\"content\":\"");
      if (c == std::string_view::npos) return;
      digits = l.substr(c + 11);
    }
    std::int64_t stamp = 0;
    std::size_t k = 0;
    while (k < digits.size() && digits[k] >= '0' && digits[k] <= '9') stamp = stamp * 10 + (digits[k++] - '0');
    if (k == 0) return;
    ++tokens;
    ++tally.tokens;
    tally.added.push_back(at - stamp);
    if (tally.keep_at) tally.at.push_back(at);
  }

  void body_bytes(std::string_view data, std::int64_t at, Tally& tally) {
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        line.append(data);
        return;
      }
      if (line.empty()) {
        on_line(data.substr(0, nl), at, tally);
      } else {
        line.append(data.substr(0, nl));
        on_line(line, at, tally);
        line.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }

  void feed(std::string_view data, std::int64_t at, Tally& tally) {
    while (!data.empty() && !ended()) {
      switch (state) {
        case State::head: {
          pending.append(data);
          data = {};
          auto end = pending.find("\r\n\r\n");
          if (end == std::string::npos) break;
          if (pending.compare(0, 12, "HTTP/1.1 200") != 0) {
            std::fprintf(stderr, "daemon-bench: reply %s\n", pending.substr(0, pending.find('\r')).c_str());
            failed = true;
            return;
          }
          head_at = at;
          std::string rest = pending.substr(end + 4);
          pending.clear();
          state = State::size;
          feed(rest, at, tally);
          return;
        }
        case State::size: {
          auto nl = data.find('\n');
          if (nl == std::string_view::npos) {
            pending.append(data);
            data = {};
            break;
          }
          pending.append(data.substr(0, nl));
          data.remove_prefix(nl + 1);
          chunk_left = std::strtoul(pending.c_str(), nullptr, 16);
          pending.clear();
          state = chunk_left == 0 ? State::end : State::data;
          break;
        }
        case State::data: {
          std::size_t take = std::min(chunk_left, data.size());
          body_bytes(data.substr(0, take), at, tally);
          data.remove_prefix(take);
          chunk_left -= take;
          if (chunk_left == 0) {
            state = State::data_crlf;
            crlf_left = 2;
          }
          break;
        }
        case State::data_crlf: {
          std::size_t take = std::min(crlf_left, data.size());
          data.remove_prefix(take);
          crlf_left -= take;
          if (crlf_left == 0) state = State::size;
          break;
        }
        case State::end: return;
      }
    }
  }
};

// What a probe process and the stream client share: the phase the streams are in, set by the
// client, and the probe's timings, written by the probe. Lives in memory mapped shared before the
// fork, so that neither process waits for the other.
struct ProbeShared {
  static constexpr std::size_t kMost = 1 << 16;
  enum Phase : int { kConnecting, kReady, kOpening, kStreaming, kStop };
  std::atomic<int> phase{kConnecting};
  std::atomic<bool> failed{false};
  std::size_t opening_n = 0, streaming_n = 0;
  std::int64_t opening[kMost];
  std::int64_t streaming[kMost];
};

ProbeShared* map_probe_shared() {
  void* p = mmap(nullptr, sizeof(ProbeShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) die("mmap");
  return new (p) ProbeShared();
}

void sleep_until_ns(std::int64_t at) {
  timespec ts{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The probe process: times GET /health on one keep-alive connection, made and answered once
// before it says it is ready, so that it never queues behind the streams' own connections. While
// the streams open, one request is due every millisecond; once they stream, one every 5 ms, until
// told to stop. Requests go out on that schedule, not a pause after each reply, so that a slow
// reply cannot thin out the readings around it.
[[noreturn]] void run_probe(int port, ProbeShared& shared) {
  int fd = connect_blocking(port);
  std::string buf;
  constexpr std::string_view kGet = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (!write_all(fd, kGet) || !read_reply(fd, buf, nullptr)) {
    shared.failed = true;
    shared.phase = ProbeShared::kReady;
    _exit(1);
  }
  shared.phase = ProbeShared::kReady;
  while (shared.phase.load() == ProbeShared::kReady) sleep_until_ns(now_ns() + 100'000);
  std::int64_t due = now_ns();
  for (;;) {
    const int phase = shared.phase.load();
    if (phase == ProbeShared::kStop) break;
    const bool open_phase = phase == ProbeShared::kOpening;
    const std::int64_t t = now_ns();
    if (!write_all(fd, kGet) || !read_reply(fd, buf, nullptr)) {
      shared.failed = true;
      break;
    }
    const std::int64_t took = now_ns() - t;
    if (open_phase && shared.opening_n < ProbeShared::kMost) shared.opening[shared.opening_n++] = took;
    if (!open_phase && shared.streaming_n < ProbeShared::kMost) shared.streaming[shared.streaming_n++] = took;
    due += open_phase ? 1'000'000 : 5'000'000;
    if (due > now_ns()) {
      sleep_until_ns(due);
    } else {
      due = now_ns();
    }
  }
  ::close(fd);
  _exit(0);
}

// A probe process forked now, before the caller has threads or streams; nullopt-like pid -1
// without a port.
struct Probe {
  pid_t pid = -1;
  ProbeShared* shared = nullptr;

  static Probe start(int port) {
    Probe p;
    if (port <= 0) return p;
    p.shared = map_probe_shared();
    p.pid = fork();
    if (p.pid < 0) die("fork");
    if (p.pid == 0) run_probe(port, *p.shared);
    return p;
  }
  void wait_ready() const {
    if (!shared) return;
    while (shared->phase.load() == ProbeShared::kConnecting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (shared->failed) {
      std::fprintf(stderr, "daemon-bench: the /health probe could not make its first request\n");
      std::exit(2);
    }
  }
  void set(int phase) const {
    if (shared) shared->phase = phase;
  }
  void finish() const {
    if (!shared) return;
    shared->phase = ProbeShared::kStop;
    int status = 0;
    waitpid(pid, &status, 0);
  }
  std::vector<std::int64_t> opening() const {
    if (!shared) return {};
    return {shared->opening, shared->opening + shared->opening_n};
  }
  std::vector<std::int64_t> streaming() const {
    if (!shared) return {};
    return {shared->streaming, shared->streaming + shared->streaming_n};
  }
};

// A stall of the reader: once `at` tokens are read, nothing is read for `ms` milliseconds.
struct Stall {
  long at = 0;
  long ms = 0;
  std::int64_t ended = 0;  // when reading began again
  long first = 0;          // the first token read after it
};

// How a stream that fell behind comes back: the p50 of the added latency over the `window` tokens
// before the stall, the worst after it, the time from the stall's end until the first window of
// tokens whose p50 is back within twice that level (plus 50 µs, the noise of a quiet run), and
// the p50 of the last window.
void report_stall(const Stall& stall, const std::vector<std::int64_t>& added, const std::vector<std::int64_t>& at,
                  long window) {
  const auto p50 = [&](std::size_t from, std::size_t to) {
    std::vector<std::int64_t> w(added.begin() + static_cast<std::ptrdiff_t>(from),
                                added.begin() + static_cast<std::ptrdiff_t>(to));
    return percentile_ms(w, 0.5);
  };
  const std::size_t n = added.size();
  const std::size_t stop = static_cast<std::size_t>(stall.first);
  if (stop < static_cast<std::size_t>(window) || n < stop + 2 * static_cast<std::size_t>(window)) {
    std::fprintf(stderr, "daemon-bench: %zu tokens are too few for a stall at %ld and windows of %ld\n", n, stall.at,
                 window);
    std::printf("failed\n");
    return;
  }
  const double before = p50(stop - static_cast<std::size_t>(window), stop);
  const double level = 2 * before + 0.05;
  double worst = 0;
  for (std::size_t i = stop; i < n; ++i) worst = std::max(worst, static_cast<double>(added[i]) / 1e6);
  double back_ms = -1;
  for (std::size_t from = stop; from + static_cast<std::size_t>(window) <= n;
       from += static_cast<std::size_t>(window) / 4) {
    if (p50(from, from + static_cast<std::size_t>(window)) <= level) {
      back_ms = static_cast<double>(at[from] - stall.ended) / 1e6;
      break;
    }
  }
  std::printf("%zu %.3f %ld %.3f %.3f %.3f\n", n, before, stall.ms, worst, back_ms,
              p50(n - static_cast<std::size_t>(window), n));
}

int run_streams(int port, const std::string& target, int n, int health_port, int control_port) {
  // The probes first, while this process is still a single thread.
  const Probe probe = Probe::start(health_port);
  const Probe control = Probe::start(control_port);
  std::vector<std::string> paths;
  if (target.empty() || target[0] != '@') {
    paths.assign(static_cast<std::size_t>(n), target);
  } else {
    std::ifstream ids(target.substr(1));
    std::string id;
    while (std::getline(ids, id) && static_cast<int>(paths.size()) < n) {
      if (!id.empty()) paths.push_back("/workspaces/bench/chats/" + id + "/stream");
    }
    if (static_cast<int>(paths.size()) < n) {
      std::fprintf(stderr, "daemon-bench: %s holds fewer than %d ids\n", target.c_str(), n);
      return 2;
    }
  }
  constexpr std::string_view kBody = "{\"content\":\"Say something.\"}";

  probe.wait_ready();
  control.wait_ready();
  Stall stall;
  if (const char* v = std::getenv("BENCH_STALL")) std::sscanf(v, "%ld:%ld", &stall.at, &stall.ms);
  std::vector<std::int64_t> read_at;

  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<ClientStream> streams(static_cast<std::size_t>(n));
  std::vector<ClientStream*> by_fd(65536, nullptr);
  Tally tally;
  tally.added.reserve(static_cast<std::size_t>(n) * 256);
  tally.keep_at = stall.ms > 0;
  const std::int64_t t0 = now_ns();
  probe.set(ProbeShared::kOpening);
  control.set(ProbeShared::kOpening);
  for (int i = 0; i < n; ++i) {
    ClientStream& s = streams[static_cast<std::size_t>(i)];
    s.request = "POST " + paths[static_cast<std::size_t>(i)] +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) die("socket");
    sockaddr_in a = loopback(port);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) die("connect");
    by_fd[static_cast<std::size_t>(s.fd)] = &s;
    epoll_event ev{EPOLLOUT | EPOLLIN, {.fd = s.fd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  }

  int heads = 0, ended = 0;
  std::int64_t open_ns = -1;
  std::vector<epoll_event> events(1024);
  std::vector<char> buf(1 << 16);
  const std::int64_t deadline = t0 + 180'000'000'000LL;
  while (ended < n && now_ns() < deadline) {
    int got = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int i = 0; i < got; ++i) {
      ClientStream* s = by_fd[static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.fd)];
      if (!s || s->ended()) continue;
      const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
      if ((what & EPOLLOUT) && s->written < s->request.size()) {
        ssize_t w = ::write(s->fd, s->request.data() + s->written, s->request.size() - s->written);
        if (w > 0) s->written += static_cast<std::size_t>(w);
        if (s->written == s->request.size()) {
          epoll_event ev{EPOLLIN, {.fd = s->fd}};
          epoll_ctl(ep, EPOLL_CTL_MOD, s->fd, &ev);
        }
      }
      if (stall.ms > 0 && stall.ended == 0 && tally.tokens >= stall.at) {
        // The reader looks away: what arrives meanwhile waits in the socket and behind it.
        std::this_thread::sleep_for(std::chrono::milliseconds(stall.ms));
        stall.ended = now_ns();
        stall.first = tally.tokens;
      }
      if (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        const bool had_head = s->head_at != 0;
        for (;;) {
          ssize_t r = ::read(s->fd, buf.data(), buf.size());
          if (r < 0 && errno == EINTR) continue;
          if (r < 0 && errno == EAGAIN) break;
          if (r <= 0) {
            if (!s->ended()) s->failed = s->state != ClientStream::State::end;
            break;
          }
          s->feed(std::string_view(buf.data(), static_cast<std::size_t>(r)), now_ns(), tally);
          if (s->ended()) break;
        }
        if (!had_head && s->head_at != 0 && ++heads == n) {
          open_ns = s->head_at - t0;
          probe.set(ProbeShared::kStreaming);
          control.set(ProbeShared::kStreaming);
        }
        if (s->ended()) {
          ++ended;
          epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, nullptr);
          ::close(s->fd);
        }
      }
    }
  }
  probe.finish();
  control.finish();
  std::vector<std::int64_t> opening_health = probe.opening(), health = probe.streaming();
  std::vector<std::int64_t> control_opening = control.opening(), control_streaming = control.streaming();
  int failed = 0;
  for (auto& s : streams) {
    if (s.failed || !s.ended()) ++failed;
  }
  if (failed) std::fprintf(stderr, "daemon-bench: %d of %d streams failed or did not end\n", failed, n);
  if (std::getenv("BENCH_VERBOSE")) {
    std::vector<std::int64_t> heads;
    for (auto& s : streams) {
      if (s.head_at) heads.push_back(s.head_at - t0);
    }
    std::fprintf(stderr, "heads after (ms): p10 %.1f p50 %.1f p90 %.1f max %.1f\n", percentile_ms(heads, 0.1),
                 percentile_ms(heads, 0.5), percentile_ms(heads, 0.9), percentile_ms(heads, 1.0));
  }
  // The added latency of every token in the order read, for a look at how a run went.
  if (const char* trace = std::getenv("BENCH_TRACE")) {
    if (std::FILE* f = std::fopen(trace, "w")) {
      for (std::int64_t a : tally.added) std::fprintf(f, "%lld\n", static_cast<long long>(a));
      std::fclose(f);
    }
  }
  if (stall.ms > 0) {
    if (failed) {
      std::printf("failed\n");
    } else {
      report_stall(stall, tally.added, tally.at,
                   std::getenv("BENCH_WINDOW") ? std::atol(std::getenv("BENCH_WINDOW")) : 1000);
    }
    return failed ? 1 : 0;
  }
  const std::size_t open_n = opening_health.size();
  std::printf("%d %ld %.3f %.3f %.3f %.3f %zu %.3f %zu %.3f %.3f %.3f\n", n - failed, tally.tokens,
              open_ns < 0 ? -1.0 : static_cast<double>(open_ns) / 1e9, percentile_ms(tally.added, 0.50),
              percentile_ms(tally.added, 0.99), percentile_ms(health, 0.99), health.size(),
              percentile_ms(opening_health, 0.99), open_n, percentile_ms(opening_health, 1.0),
              percentile_ms(control_opening, 0.99), percentile_ms(control_streaming, 0.99));
  return failed ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------

// The control server: every request on every connection is answered "ok" at once.
int run_ok(int port) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (listen(lfd, 128) != 0) die("listen");
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{EPOLLIN, {.fd = lfd}};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
  std::vector<std::string> in(65536);
  std::vector<epoll_event> events(64);
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == lfd) {
        for (int c; (c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ev{EPOLLIN, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          in[static_cast<std::size_t>(c)].clear();
        }
        continue;
      }
      char buf[4096];
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        continue;
      }
      if (got < 0) continue;
      std::string& pending = in[static_cast<std::size_t>(fd)];
      pending.append(buf, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
        pending.erase(0, end + 4);
        if (!write_all(fd, kOk)) break;
      }
    }
  }
}

int run_mkchats(int port, int n, const std::string& file) {
  int fd = connect_blocking(port);
  constexpr std::string_view kBody = "{\"model\":\"llama3.2:latest\"}";
  const std::string request =
      "POST /workspaces/bench/chats HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
  std::ofstream out(file);
  std::string buf, body;
  for (int i = 0; i < n; ++i) {
    if (!write_all(fd, request) || !read_reply(fd, buf, &body)) die("create chat");
    auto at = body.find("\"id\":\"");
    if (at == std::string::npos) {
      std::fprintf(stderr, "daemon-bench: unexpected reply %s\n", body.c_str());
      return 2;
    }
    out << body.substr(at + 6, body.find('"', at + 6) - at - 6) << '\n';
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "fake")
    return run_fake(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]), std::stoll(a[4]) * 1000);
  if ((a.size() == 5 || a.size() == 6) && a[0] == "streams")
    return run_streams(std::stoi(a[1]), a[2], std::stoi(a[3]), std::stoi(a[4]), a.size() == 6 ? std::stoi(a[5]) : 0);
  if (a.size() == 2 && a[0] == "ok") return run_ok(std::stoi(a[1]));
  if (a.size() == 4 && a[0] == "mkchats") return run_mkchats(std::stoi(a[1]), std::stoi(a[2]), a[3]);
  std::fprintf(stderr,
               "usage: lumox-daemon-bench fake PORT STREAMS TOKENS INTERVAL_US\n"
               "       lumox-daemon-bench streams PORT @IDS_FILE|PATH N HEALTH_PORT [CONTROL_PORT]\n"
               "       lumox-daemon-bench ok PORT\n"
               "       lumox-daemon-bench mkchats PORT N FILE\n");
  return 2;
}
