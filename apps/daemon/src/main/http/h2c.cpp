#include "main/http/h2c.hpp"

namespace lumox::http {

asio::awaitable<void> serve_h2c(tcp::socket& socket, beast::flat_buffer&, std::shared_ptr<const Router>,
                                Runtime::Impl&) {
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return;
}

}  // namespace lumox::http
