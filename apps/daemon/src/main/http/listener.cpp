#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumox/os_error.hpp"
#include "main/http/asio.hpp"
#include "main/log/logger.hpp"
#include "main/net/event_loop.hpp"

namespace lumox::http {

// The event loop of one I/O thread, as the HTTP client drives transfers from it. Its Asio objects
// belong to the shard's context and are let go of when the runtime ends, even while a transfer
// handle that watched them lives on.
class ShardLoop final : public net::EventLoop, public std::enable_shared_from_this<ShardLoop> {
 public:
  explicit ShardLoop(asio::io_context& io) : io_(&io) {}

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (io_) return asio::post(*io_, std::move(fn));
    }
    // `fn` is dropped here, outside the lock: what it holds may end a watch of this loop.
  }

  std::unique_ptr<Watch> watch(int fd, std::function<void()> ready, std::function<void()> due) override {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    std::lock_guard lock(mu_);
    if (!io_) {
      ::close(copy);
      return nullptr;
    }
    auto state = std::make_shared<State>(*io_, std::move(ready), std::move(due));
    boost::system::error_code ec;
    state->fd->assign(copy, ec);
    if (ec) {
      ::close(copy);
      return nullptr;
    }
    std::erase_if(states_, [](const std::weak_ptr<State>& w) { return w.expired(); });
    states_.push_back(state);
    asio::post(*io_, [state] { wait_ready(state); });
    return std::make_unique<ShardWatch>(shared_from_this(), state);
  }

  // After the shard's thread has stopped: nothing more is posted, and every watch lets go of its
  // descriptor and timer before the context they belong to goes.
  void shut_down() {
    std::lock_guard lock(mu_);
    io_ = nullptr;
    for (auto& weak : states_) {
      if (auto state = weak.lock()) state->end();
    }
    states_.clear();
  }

 private:
  struct State {
    State(asio::io_context& io, std::function<void()> r, std::function<void()> d)
        : fd(std::in_place, io), timer(std::in_place, io), ready(std::move(r)), due(std::move(d)) {}
    std::optional<asio::posix::stream_descriptor> fd;
    std::optional<asio::steady_timer> timer;
    std::function<void()> ready;
    std::function<void()> due;
    std::optional<Clock::time_point> due_at;  // the time asked for
    std::optional<Clock::time_point> armed;   // the time the timer waits for
    unsigned wait_id = 0;                     // a wait replaced by a newer one must not act
    bool ended = false;

    void end() {
      ended = true;
      ready = nullptr;
      due = nullptr;
      fd.reset();  // closes the duplicate
      timer.reset();
    }
  };

  class ShardWatch final : public Watch {
   public:
    ShardWatch(std::shared_ptr<ShardLoop> loop, std::shared_ptr<State> state)
        : loop_(std::move(loop)), state_(std::move(state)) {}
    // Locking and posting throw only when the system or the allocator gives out.
    ~ShardWatch() override {  // NOLINT(bugprone-exception-escape)
      std::lock_guard lock(loop_->mu_);
      if (loop_->io_) asio::post(*loop_->io_, [state = state_] { state->end(); });
    }
    // Arming only records the time when the timer already waits for an earlier one: libcurl moves
    // its time-outs on with nearly every read, and the timer then looks again when it wakes.
    void wake_at(std::optional<Clock::time_point> at) override {
      State& s = *state_;
      s.due_at = at;
      if (!at || s.ended || (s.armed && *s.armed <= *at)) return;
      arm(state_, *at);
    }

   private:
    std::shared_ptr<ShardLoop> loop_;
    std::shared_ptr<State> state_;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    State& s = *state;
    s.armed = at;
    s.timer->expires_at(at);
    s.timer->async_wait([state, id = ++s.wait_id](boost::system::error_code) {
      State& s = *state;
      if (s.ended || id != s.wait_id) return;
      s.armed.reset();
      if (!s.due_at) return;
      if (Clock::now() < *s.due_at) return arm(state, *s.due_at);
      s.due_at.reset();
      s.due();
    });
  }

  static void wait_ready(const std::shared_ptr<State>& state) {
    if (state->ended) return;
    state->fd->async_wait(asio::posix::descriptor_base::wait_read, [state](boost::system::error_code ec) {
      if (state->ended || ec) return;
      state->ready();
      wait_ready(state);
    });
  }

  std::mutex mu_;
  asio::io_context* io_;  // null once the runtime has ended
  std::vector<std::weak_ptr<State>> states_;
};

std::uint16_t port_from_env_value(const char* value) {
  if (value == nullptr) return kDefaultPort;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultPort;
  unsigned long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultPort;
    n = n * 10 + static_cast<unsigned long>(c - '0');
    if (n > 65535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(n);
}

namespace {

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return lumox::os_error_text(ec.value());
  return ec.message();
}

// Failures that concern only the connection being accepted; the loop just takes the next one.
bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

}  // namespace

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  try {
    auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(impl_->io.get_executor());
    impl_->threads.emplace_back([this, work] { impl_->io.run(); });
    for (unsigned i = 0; i < n; ++i) {
      auto& shard = *impl_->shards.emplace_back(std::make_unique<asio::io_context>(1));
      auto loop = impl_->loops.emplace_back(std::make_shared<ShardLoop>(shard));
      auto shard_work =
          std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(shard.get_executor());
      impl_->threads.emplace_back([&shard, shard_work, loop] {
        net::EventLoop::Scope scope(loop);
        shard.run();
      });
    }
  } catch (...) {
    // A thread the system refuses: the ones already running must be stopped and joined, or
    // their destruction ends the process before the failure can be reported.
    stop();
    throw;
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& loop : impl_->loops) loop->shut_down();
  impl_->blocking.join();
}

void Runtime::stop() {
  impl_->io.stop();
  for (auto& shard : impl_->shards) shard->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

Result<void> Runtime::block_on(std::function<Result<void>()> task) {
  std::promise<Result<void>> done;
  auto result = done.get_future();
  asio::post(impl_->io, [&] {
    // A start-up step that throws (a thread or memory the system refuses) fails start-up; it
    // must not escape into the I/O thread.
    try {
      done.set_value(task());
    } catch (const std::exception& e) {
      done.set_value(fail(e.what()));
    }
  });
  Result<void> r = result.get();
  if (!r.ok()) return r;
  // Serving has begun: it ends only with the process.
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  return r;
}

void Runtime::spawn_blocking(std::function<void()> fn) { asio::post(impl_->blocking, std::move(fn)); }

struct Listener::Impl {
  Runtime::Impl& rt;
  tcp::acceptor acceptor;
  Deadlines deadlines;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::bind(Runtime& runtime, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(Impl{runtime.impl(), tcp::acceptor(runtime.impl().io), {}});
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  // Room for a burst of a thousand connections (a thousand reply streams opened at once): with
  // 128, the kernel drops the rest of the burst and each of those clients waits a second for its
  // SYN to be sent again. The system caps it at net.core.somaxconn.
  if (!ec) impl->acceptor.listen(kListenBacklog, ec);
  if (ec) return fail(error_text(ec));
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::uint16_t Listener::local_port() const { return impl_->acceptor.local_endpoint().port(); }

namespace {

asio::awaitable<void> accept_loop(Listener::Impl& l, std::shared_ptr<const Router> router) {
  asio::steady_timer pause(l.rt.io);
  for (;;) {
    // The accept loop is the only user of `next_shard`, and it runs on the one-threaded `io`.
    asio::io_context& shard = *l.rt.shards[l.rt.next_shard++ % l.rt.shards.size()];
    auto [ec, socket] = co_await l.acceptor.async_accept(shard, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (is_connection_error(ec)) continue;
      log::error("accept error: " + error_text(ec));
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Small writes (a streamed token) go out at once instead of waiting for the peer's
    // acknowledgement of the previous one.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    try {
      asio::co_spawn(ex, serve_connection(std::move(socket), router, l.rt, l.deadlines), asio::detached);
    } catch (const std::exception&) {
      // No memory for the connection's task: that connection is dropped, the loop goes on.
    }
  }
}

}  // namespace

void Listener::serve(std::shared_ptr<const Router> router, Deadlines deadlines) {
  impl_->deadlines = deadlines;
  asio::co_spawn(impl_->rt.io, accept_loop(*impl_, std::move(router)), asio::detached);
}

}  // namespace lumox::http
