// The ceiling page (ceiling_page.hpp) in headless Chromium, driven through chromedriver: the same
// xterm.js build and the same text fed from memory with the same watermarks as lumox-xterm-page,
// so that the screen benchmark can set the widget in WebKitGTK against the widget in Chromium in
// one run. Needs Debian's `chromium` and `chromium-driver` (scripts/install-deps.sh --bench).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ceiling_page.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

extern char** environ;

namespace lumox::bench {

inline constexpr char kChromium[] = "/usr/bin/chromium";
inline constexpr char kChromedriver[] = "/usr/bin/chromedriver";

// Both programs are there; the benchmark leaves its Chromium row out otherwise.
inline bool have_chromium() { return ::access(kChromium, X_OK) == 0 && ::access(kChromedriver, X_OK) == 0; }

// Any page, loaded once its `ready` script returns true in it.
struct PageSource {
  std::string html;
  std::string ready;
};

class ChromiumPage {
 public:
  ChromiumPage(const std::string& xterm_js, const std::string& xterm_css, const std::filesystem::path& folder)
      : ChromiumPage(PageSource{ceiling_page(xterm_js, xterm_css), "return typeof feed === 'function'"}, folder) {}

  ChromiumPage(const PageSource& source, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "profile");
    const fs::path page = folder / "page.html";
    std::ofstream(page, std::ios::binary) << source.html;
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (const auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    port_ = lumox::test::free_port();
    driver_ =
        lumox::test::start_process({kChromedriver, "--port=" + std::to_string(port_), "--log-level=OFF"}, env, false);
    for (int i = 0; i < 300 && !http("GET", "/status", "", 5); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    nlohmann::json args = {"--headless",
                           "--disable-gpu",
                           "--disable-quic",
                           "--no-first-run",
                           "--disable-background-networking",
                           "--disable-component-update",
                           "--disable-sync",
                           "--window-size=1200,800",
                           "--user-data-dir=" + (folder / "profile").string()};
    // Chromium's own sandbox refuses to start as root.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    const nlohmann::json caps = {
        {"capabilities", {{"alwaysMatch", {{"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}};
    const auto reply = http("POST", "/session", caps.dump(), 90);
    const auto value = reply ? nlohmann::json::parse(*reply, nullptr, false) : nlohmann::json();
    if (!value.is_object() || !value["value"].contains("sessionId"))
      throw std::runtime_error("chromedriver made no session: " + reply.value_or("no reply"));
    session_ = value["value"]["sessionId"].get<std::string>();
    command("/timeouts", {{"script", 900000}});
    // A navigation sent while the browser's first tab is still opening can be dropped: it is sent
    // again until the page's script is there.
    bool loaded = false;
    for (int i = 0; i < 30 && !loaded; ++i) {
      command("/url", {{"url", "file://" + page.string()}});
      for (int j = 0; j < 20 && !loaded; ++j) {
        loaded = command("/execute/sync", {{"script", source.ready}, {"args", nlohmann::json::array()}}) == true;
        if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!loaded) throw std::runtime_error("the page did not load in Chromium");
  }
  ChromiumPage(const ChromiumPage&) = delete;
  ChromiumPage& operator=(const ChromiumPage&) = delete;
  ~ChromiumPage() {
    if (!session_.empty()) http("DELETE", "/session/" + session_, "", 30);
    driver_.kill_group(SIGTERM);
    driver_.wait();
  }

  void size(int cols, int rows) {
    command("/execute/sync",
            {{"script", "term.resize(arguments[0], arguments[1]); return 0;"}, {"args", {cols, rows}}});
  }

  // Milliseconds from the first write of the file's text until a row of the screen reads `marker`;
  // the text is handed to the page first, outside the clock, as lumox-xterm-page has it in memory.
  double run(const std::string& file, const std::string& marker) {
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    command("/execute/sync", {{"script", "window.__text = arguments[0]; return 0;"}, {"args", {text}}});
    const auto ms = command("/execute/async", {{"script",
                                                "const done = arguments[arguments.length - 1];"
                                                "const t = window.__text; window.__text = null;"
                                                "feed(t, arguments[0]).then(done);"},
                                               {"args", {marker}}});
    if (!ms.is_number()) throw std::runtime_error("chromium page: " + ms.dump());
    return ms.get<double>();
  }

  // A script run in the page that answers by calling its last argument.
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args) {
    return command("/execute/async", {{"script", script}, {"args", args}});
  }

 private:
  nlohmann::json command(const std::string& path, const nlohmann::json& body) {
    const auto reply = http("POST", "/session/" + session_ + path, body.dump(), 900);
    if (!reply) throw std::runtime_error("no reply from chromedriver to " + path);
    auto value = nlohmann::json::parse(*reply, nullptr, false);
    return value.is_object() && value.contains("value") ? value["value"] : nlohmann::json();
  }

  // One request on a fresh connection to chromedriver, read to its close; the body, or nothing when
  // no reply came within `seconds`.
  std::optional<std::string> http(const std::string& method, const std::string& path, const std::string& body,
                                  int seconds = 90) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nConnection: close\r\nContent-Type: application/json; charset=utf-8\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t at = 0; at < request.size();) {
      const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
        ::close(fd);
        return std::nullopt;
      }
      at += static_cast<std::size_t>(n);
    }
    // chromedriver keeps the connection open after its reply: the body ends at its length.
    std::string reply;
    char buffer[65536];
    std::optional<std::size_t> total;
    for (ssize_t n; (!total || reply.size() < *total) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      reply.append(buffer, static_cast<std::size_t>(n));
      if (const auto head_end = reply.find("\r\n\r\n"); !total && head_end != std::string::npos) {
        std::string head = reply.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("\r\ncontent-length:");
        if (at == std::string::npos) break;
        total = head_end + 4 + std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
    }
    ::close(fd);
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos || !total || reply.size() < *total) return std::nullopt;
    return reply.substr(head_end + 4);
  }

  int port_ = 0;
  lumox::test::Process driver_;
  std::string session_;
};

}  // namespace lumox::bench
