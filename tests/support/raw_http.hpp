// A raw HTTP/1.1 client for requests that ordinary clients normalise or refuse to send (paths
// with "..", absolute-form targets, odd Host values, chunked bodies, pipelining). It sends bytes
// exactly as given and parses what comes back.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumox::test {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;                                          // de-chunked

  // The first header of that lower-case name.
  std::optional<std::string> header(const std::string& name) const;
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when nothing accepts.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  // Reads one response (status line, headers, body by length, chunks or until close). nullopt
  // when the connection ends before a whole response arrives. `head_request`: no body follows.
  std::optional<RawResponse> read_response(bool head_request = false);
  // Reads until the text appears or the peer closes; gives everything read so far.
  std::string read_until(const std::string& needle);
  // True when the peer has closed (reads end of stream, after any unread bytes).
  bool closed_by_peer();
  // Half-closes the sending side.
  void shutdown_send();

 private:
  bool fill();
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection; its response.
std::optional<RawResponse> raw_request(int port, const std::string& bytes, bool head_request = false);

// One request with an optional body on a fresh connection that closes afterwards; `json` adds the
// JSON content type (and a length even for an empty body). A missing response gives status 0, so
// tests can compare statuses without unwrapping.
RawResponse call(int port, const std::string& method, const std::string& target, const std::string& body = {},
                 bool json = false);

// "GET <target> HTTP/1.1" with Host 127.0.0.1 and the extra header lines (each ending in CRLF).
std::string get_request(const std::string& target, const std::string& extra_headers = "");

// A connection to 127.0.0.1:`port` with a 4 KiB receive buffer, so that the server's writes soon
// find it full, that has sent a whole POST of the JSON `body` to `target` asking for the connection
// to close after the reply, so that reading to the end of the stream reads the whole reply. The
// descriptor is the caller's to close; -1 when the connection or the send failed.
int post_to_small_window(int port, const std::string& target, const std::string& body);

}  // namespace lumox::test
