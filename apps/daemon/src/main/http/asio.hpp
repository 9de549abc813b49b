// The runtime's Asio types for the three files of the HTTP seam; nothing else includes this. Each
// of those files includes the Asio and Beast parts it uses itself: all of Asio and Beast in every
// one of them cost most of the daemon's build.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "main/http/server.hpp"

namespace lumox::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A shard's event loop as the outgoing HTTP client sees it (listener.cpp).
class ShardLoop;

struct Runtime::Impl {
  // One single-threaded context per core: a connection lives on one of them from accept to end,
  // so its operations never contend with other threads for the reactor or need a strand. Declared
  // before `io` so that they outlive it: a pending accept on `io` holds a socket of a shard.
  std::vector<std::unique_ptr<asio::io_context>> shards;
  std::vector<std::shared_ptr<ShardLoop>> loops;  // one per shard
  std::size_t next_shard = 0;
  // Accepts connections and runs start-up work.
  asio::io_context io;
  asio::thread_pool blocking{32};
  std::vector<std::thread> threads;
};

// Serves one accepted connection until it ends.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router, Runtime::Impl& rt,
                                       Deadlines deadlines = {});

}  // namespace lumox::http
