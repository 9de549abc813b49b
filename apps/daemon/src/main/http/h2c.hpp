// Cleartext HTTP/2 on the daemon's listener, for clients that open with the connection preface.
#pragma once

#include <string>

#include "main/http/asio.hpp"

namespace lumox::http {

// Takes over an HTTP/2 connection whose first bytes (the preface, at least) were already read as
// `first`; the session lives on the socket's thread until the connection ends.
void serve_h2c(tcp::socket socket, const std::string& first, std::shared_ptr<const Router> router, Runtime::Impl& rt,
               Deadlines deadlines);

}  // namespace lumox::http
