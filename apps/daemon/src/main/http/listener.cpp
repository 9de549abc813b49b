#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/http/asio.hpp"
#include "lumox/os_error.hpp"
#include "main/log/logger.hpp"

namespace lumox::http {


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
      auto shard_work =
          std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(shard.get_executor());
      impl_->threads.emplace_back([&shard, shard_work] { shard.run(); });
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
