/*
 * Builds a throwaway desktop sandbox and drives it end to end. DesktopSandbox makes a temporary
 * directory with its own home, XDG directories, private session bus and fake xdg-open. It also
 * writes a shell wrapper that starts the desktop and records its pid and exit status as files,
 * which tests read through polling helpers. WebDriverSession starts a driver on a free port and
 * opens a session whose browser binary is that wrapper, sending each command through a blocking
 * loopback HTTP helper. SandboxKeyring runs a keyring on the sandbox's bus and stores a signed-in
 * session in it.
 */
#include "support/desktop_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lumox/build_info.hpp"
#include "lumox/unique_fd.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace lumox::test {
namespace {

// A missing or unreadable file reads as an empty string, which desktop_pid and opened rely on
// before the wrapper has written anything.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written through a descriptor no child inherits. A test may start its windows at once from several
// threads: a program another thread started while this file was open for writing kept it open so
// for as long as it ran, and running the file then failed with "Text file busy".
void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  const UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, executable ? 0750 : 0644));
  if (!fd) throw std::runtime_error("cannot write " + p.string() + ": " + std::strerror(errno));
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write " + p.string() + ": " + std::strerror(errno));
    at += static_cast<std::size_t>(n);
  }
  // fchmod follows because open's mode applies only when the file is created and is reduced by the
  // umask; a file left from an earlier write keeps its old bits.
  if (executable && ::fchmod(fd.get(), 0750) != 0)
    throw std::runtime_error("cannot make " + p.string() + " executable: " + std::strerror(errno));
}

// Checks once more after the deadline, so a zero limit still tests the predicate exactly once, as
// WebDriverSession::end uses it.
template <class Pred>
bool poll_until(Pred pred, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

struct HttpReply {
  int status = 0;
  std::string body;
};

// A blocking HTTP/1.1 exchange on 127.0.0.1, one connection per request.
std::optional<HttpReply> http(int port, const std::string& method, const std::string& path, const std::string& body,
                              int timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // A receive time-out ends the read loop below with an error, so a server that never replies
  // costs at most timeout_s per recv.
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Reads to end of stream: Connection: close makes the server close after its reply, which is
    // how this loop knows the reply is complete.
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpReply r;
  // The status is the number after the first space, e.g. "HTTP/1.1 200 OK" gives 200.
  r.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  std::string head = raw.substr(0, head_end);
  std::string rest = raw.substr(head_end + 4);
  std::string lower;
  // Header names are compared lower-cased, since HTTP header names are case-insensitive.
  for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::size_t pos = 0;
    while (pos < rest.size()) {
      auto eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // Each chunk is a hex size line, the data, then CRLF; e.g. "5\r\nhello\r\n0\r\n\r\n" appends
      // hello, moves pos to 10 and stops at the zero-size chunk.
      std::size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      r.body += rest.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
  } else {
    r.body = rest;
  }
  return r;
}

}  // namespace

// The desktop runs in the background so the shell can record its pid, then the shell waits for it
// and records its exit code. Each file is written under a .tmp name and renamed, so a reader never
// sees a half-written pid or status. before_start is inserted as shell lines ahead of the launch.
void DesktopSandbox::write_wrapper(const std::string& before_start) {
  write_file(wrapper(),
             "#!/bin/sh\n"
             "d='" +
                 root_.string() + "'\n" + before_start +
                 "\"$d/exe/lumox-desktop\" \"$@\" >\"$d/stdout\" 2>\"$d/stderr\" &\n"
                 "echo $! > \"$d/pid.tmp\" && mv \"$d/pid.tmp\" \"$d/pid\"\n"
                 "wait $!\n"
                 "echo $? > \"$d/status.tmp\" && mv \"$d/status.tmp\" \"$d/status\"\n",
             true);
}

// -S lowers only the soft limit, so the desktop may raise it again up to the hard limit;
// limit_descriptors_hard sets both limits.
void DesktopSandbox::limit_descriptors(unsigned soft) { write_wrapper("ulimit -Sn " + std::to_string(soft) + "\n"); }

void DesktopSandbox::limit_descriptors_hard(unsigned both) {
  write_wrapper("ulimit -n " + std::to_string(both) + "\n");
}

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

DesktopSandbox::DesktopSandbox() {
  fs::path built = LUMOX_DESKTOP_BINARY;
  // Inside the build tree, so the desktop can be hard-linked (same file system) rather than copied.
  fs::path base = built.parent_path().parent_path() / "e2e-tmp";
  fs::create_directories(base);
  std::string templ = (base / "desktop-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  exe_dir_ = root_ / "exe";
  for (const char* d : {"exe", "home", "data", "cache", "config", "run", "bin"}) fs::create_directories(root_ / d);
  // The runtime directory is owner-only, the mode XDG_RUNTIME_DIR requires.
  fs::permissions(root_ / "run", fs::perms::owner_all);
  std::error_code ec;
  fs::create_hard_link(built, desktop(), ec);
  if (ec) fs::copy_file(built, desktop(), fs::copy_options::overwrite_existing);
  const fs::path module = LUMOX_PAGE_STREAMS_MODULE;
  const fs::path modules = root_ / "lib" / "lumox-desktop" / "web-extensions";
  fs::create_directories(modules);
  ec.clear();
  fs::create_hard_link(module, modules / module.filename(), ec);
  if (ec) fs::copy_file(module, modules / module.filename(), fs::copy_options::overwrite_existing);

  // A fake xdg-open, found first because the sandbox's bin leads PATH, appends its arguments as
  // one line to opened.log, which opened() and wait_opened read back.
  write_file(root_ / "bin" / "xdg-open",
             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (root_ / "opened.log").string() + "'\n", true);
  write_wrapper("");

  // A private session bus, so that the single-instance hand-off of one test never reaches the
  // desktop of another.
  bus_ = start_process({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                       {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}, true);
  // The bus prints its address as its first line; reading one byte at a time stops exactly at the
  // newline.
  std::string address;
  char c;
  while (::read(bus_.stdout_fd, &c, 1) == 1 && c != '\n') address.push_back(c);

  const char* path = std::getenv("PATH");
  env = {
      {"HOME", (root_ / "home").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_RUNTIME_DIR", (root_ / "run").string()},
      {"DBUS_SESSION_BUS_ADDRESS", address},
      {"PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
      {"ASAN_OPTIONS", std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "detect_leaks=0"},
      {"UBSAN_OPTIONS", std::getenv("UBSAN_OPTIONS") ? std::getenv("UBSAN_OPTIONS") : "print_stacktrace=1"},
  };
  // These are copied only when set, so a run without a display leaves DISPLAY out rather than
  // empty.
  for (const char* keep : {"DISPLAY", "XAUTHORITY", "LANG"})
    if (const char* v = std::getenv(keep)) env[keep] = v;
}

DesktopSandbox::~DesktopSandbox() {
  // The desktop is killed only while there is no status file, i.e. while the wrapper has not yet
  // seen it exit.
  if (auto pid = desktop_pid(); pid && !fs::exists(root_ / "status")) ::kill(*pid, SIGKILL);
  bus_.stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Replaces lumoxd in the exe directory with a shell script; the body follows the shebang line as
// given.
void DesktopSandbox::add_fake_daemon(const std::string& script_body) {
  write_file(exe_dir_ / "lumoxd", "#!/bin/sh\n" + script_body, true);
}

void DesktopSandbox::remove_page_streams() { fs::remove_all(root_ / "lib"); }

void DesktopSandbox::add_real_daemon() {
  std::error_code ec;
  fs::create_hard_link(LUMOXD_BINARY, exe_dir_ / "lumoxd", ec);
  if (ec) fs::copy_file(LUMOXD_BINARY, exe_dir_ / "lumoxd", fs::copy_options::overwrite_existing);
}

std::vector<std::string> DesktopSandbox::opened() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(root_ / "opened.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool DesktopSandbox::wait_opened(std::size_t n, std::chrono::seconds limit) const {
  return poll_until([&] { return opened().size() >= n; }, limit);
}

std::string DesktopSandbox::read_stdout() const { return read_file(root_ / "stdout"); }
std::string DesktopSandbox::read_stderr() const { return read_file(root_ / "stderr"); }

// The pid file appears only after the wrapper's rename, so empty text means the desktop has not
// been started yet.
std::optional<pid_t> DesktopSandbox::desktop_pid() const {
  auto text = read_file(root_ / "pid");
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::atoi(text.c_str()));
}

// The status file holds the exit code the wrapper's shell reported for the desktop, written once
// the desktop has ended.
std::optional<int> DesktopSandbox::wait_status(std::chrono::seconds limit) const {
  if (!poll_until([&] { return fs::exists(root_ / "status"); }, limit)) return std::nullopt;
  return std::atoi(read_file(root_ / "status").c_str());
}

bool DesktopSandbox::wait_stdout(const std::string& text, std::chrono::seconds limit) const {
  return poll_until([&] { return read_stdout().find(text) != std::string::npos; }, limit);
}

WebDriverSession::WebDriverSession(DesktopSandbox& sandbox, std::vector<std::string> extra_args) : sandbox_(sandbox) {
  port_ = free_port();
  driver_ = start_process({"WebKitWebDriver", "--port=" + std::to_string(port_)}, sandbox_.env, false);
  // No destructor runs for a session that failed to open. A driver left running kept the test's
  // output open after the test had ended, and ctest waited for it until its time-out.
  try {
    open(extra_args);
  } catch (...) {
    end();
    driver_.stop();
    throw;
  }
}

// Polls /status, with 5 s per request, for up to 30 s until the driver answers at all. It then
// asks for a session whose browser binary is the sandbox wrapper, run with --automation and
// extra_args.
void WebDriverSession::open(const std::vector<std::string>& extra_args) {
  if (!poll_until([&] { return http(port_, "GET", "/status", "", 5).has_value(); }, std::chrono::seconds(30)))
    throw std::runtime_error("WebKitWebDriver did not start");
  json args = json::array({"--automation"});
  for (const auto& a : extra_args) args.push_back(a);
  json options = {{"binary", sandbox_.wrapper().string()}, {"args", args}};
  json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  // A program that never allows automation makes session creation hang: the reply has a limit.
  auto r = http(port_, "POST", "/session", caps.dump(), 90);
  if (!r) throw std::runtime_error("no reply to the new-session request");
  auto reply = json::parse(r->body, nullptr, false);
  if (r->status != 200 || !reply.contains("value") || !reply["value"].contains("sessionId"))
    throw std::runtime_error("session not created: " + r->body + "\nstderr: " + sandbox_.read_stderr());
  session_ = reply["value"]["sessionId"];
  capabilities_ = reply["value"].value("capabilities", json::object());
  // 60000 ms is the script limit that execute_async and wait_until work under.
  command("POST", "/timeouts", {{"script", 60000}});
  bool loaded = poll_until(
      [&] {
        auto state = execute("return document.readyState + ' ' + location.href");
        return state.is_string() && state.get<std::string>().rfind("complete lumox-app://", 0) == 0;
      },
      std::chrono::seconds(30));
  if (!loaded) throw std::runtime_error("the start page did not load");
}

WebDriverSession::~WebDriverSession() {
  end();
  driver_.stop();
}

json WebDriverSession::command(const std::string& method, const std::string& path, const json& body) {
  // Every command is scoped to the open session, so it needs session_ set by open; a null body is
  // sent as an empty one.
  auto r = http(port_, method, "/session/" + session_ + path, body.is_null() ? "" : body.dump(), 90);
  if (!r) throw std::runtime_error("no reply from WebKitWebDriver to " + path);
  auto reply = json::parse(r->body, nullptr, false);
  if (r->status != 200) throw std::runtime_error("WebDriver " + path + " failed: " + r->body);
  // A reply that has no value member, or is not JSON at all, gives null JSON rather than throwing.
  return reply.is_object() && reply.contains("value") ? reply["value"] : json();
}

json WebDriverSession::execute(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

json WebDriverSession::execute_async(const std::string& script, const json& args) {
  // The driver passes its completion callback as the last script argument; naming it done lets
  // scripts finish with done(result).
  return command("POST", "/execute/async",
                 {{"script", "const done = arguments[arguments.length - 1];\n" + script}, {"args", args}});
}

json WebDriverSession::invoke(const std::string& cmd, const json& args) {
  // The IPC promise is settled into {ok, value} or {ok: false, error}; undefined becomes null so
  // the reply keeps a value member.
  return execute_async(
      "window.__LUMOX_IPC__.invoke(arguments[0], arguments[1])"
      ".then((value) => done({ ok: true, value: value === undefined ? null : value }),"
      "      (error) => done({ ok: false, error }));",
      json::array({cmd, args}));
}

std::string WebDriverSession::find_element(const std::string& css) {
  auto v = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
  // The reply value is an object whose first member holds the element's reference, whatever its
  // key.
  return v.begin().value().get<std::string>();
}

void WebDriverSession::click(const std::string& element_id) {
  command("POST", "/element/" + element_id + "/click", json::object());
}

void WebDriverSession::type(const std::string& element_id, const std::string& text) {
  command("POST", "/element/" + element_id + "/value", {{"text", text}});
}

json WebDriverSession::wait_until(const std::string& function_body, std::chrono::seconds limit) {
  // The script time-out is 60 s: longer waits are several scripts in a row.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each script waits at most 50 s, under the 60 s script time-out; e.g. a 120 s limit runs
    // slices of 50 s, 50 s and 20 s. A deadline already passed gives a slice of 0, so the script
    // checks once and returns null.
    const long long slice = std::max<long long>(0, std::min<long long>(left.count(), 50'000));
    json v = execute_async("const check = () => { " + function_body +
                               " };\n"
                               "const end = Date.now() + arguments[0];\n"
                               "const tick = () => {\n"
                               "  let v = null;\n"
                               "  try { v = check(); } catch (e) { v = null; }\n"
                               "  if (v) done(v); else if (Date.now() >= end) done(null); else setTimeout(tick, 20);\n"
                               "};\n"
                               "tick();",
                           json::array({slice}));
    // A truthy result from the check ends the wait at once; null means the slice ran out.
    if (!v.is_null() || std::chrono::steady_clock::now() >= deadline) return v;
  }
}

void WebDriverSession::end() {
  if (session_.empty()) return;
  // The delete is sent only while the desktop has written no status. end clears session_, so a
  // second call does nothing.
  if (!sandbox_.wait_status(std::chrono::seconds(0))) http(port_, "DELETE", "/session/" + session_, "", 30);
  session_.clear();
}

namespace {

// Base64url without padding: bits collect in value and each whole 6 bits emit a letter. E.g. "Ma"
// gives T and W, then the 4 leftover bits shifted up give E, so "TWE". Older bits shifted past the
// top are never read again.
std::string base64url(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(value >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(value << (6 - bits)) & 63]);
  return out;
}

}  // namespace

SandboxKeyring::SandboxKeyring(DesktopSandbox& sandbox) : sandbox_(sandbox) {
  // The password goes to the daemon's standard input for --unlock; exec makes the daemon take the
  // shell's place in the same process.
  keyring_ = start_process(
      {"sh", "-c", "printf lumox-test-password | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
      sandbox_.env, false);
  // A keyring that never came up is stopped here: no destructor runs for it.
  try {
    wait_ready();
  } catch (...) {
    keyring_.stop();
    throw;
  }
}

void SandboxKeyring::wait_ready() {
  // Ready once it owns the Secret Service name on the sandbox's bus.
  bool up = poll_until(
      [&] {
        // NameHasOwner, asked on the bus named by the sandbox's DBUS_SESSION_BUS_ADDRESS, replies
        // boolean true once the keyring owns the name.
        auto r = run_process(
            {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
            sandbox_.env);
        return r.out.find("boolean true") != std::string::npos;
      },
      std::chrono::seconds(30));
  if (!up) throw std::runtime_error("gnome-keyring did not appear on the sandbox's bus");
}

SandboxKeyring::~SandboxKeyring() { keyring_.stop(); }

SandboxKeyring::SandboxKeyring(DesktopSandbox& sandbox, const json& session) : SandboxKeyring(sandbox) {
  store_session(session);
}

void SandboxKeyring::store_session(const json& session) {
  const fs::path text = sandbox_.root() / "session.txt";
  write_file(text, session.dump());
  // The desktop's service is named after the identifier the build was given.
  auto r = run_process(
      {"sh", "-c", "exec secret-tool store --label='Lumox session' service \"$1\" account workos-session < \"$0\"",
       text.string(), std::string(build_info::kAppId) + ".auth"},
      sandbox_.env);
  // The JSON reached secret-tool on standard input from the file passed as $0, with the service
  // name as $1. The file is removed before the status is checked, so it is gone even when storing
  // failed.
  fs::remove(text);
  if (r.status != 0) throw std::runtime_error("secret-tool could not store the session");
}

json signed_in_session(const json& user) {
  // Seconds of 2100-01-01: the start never refreshes this token.
  const std::string token =
      base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(R"({"exp":4102444800,"sub":"user_test"})") + ".sig";
  json s = json::object();
  s["accessToken"] = token;
  s["refreshToken"] = "refresh-test";
  s["user"] = user;
  s["organizationId"] = "org_test";
  s["organizationName"] = "Test Org";
  return s;
}

SignedInDesktop::SignedInDesktop(DesktopSandbox& sandbox, const json& user)
    : keyring(sandbox, signed_in_session(user)), session(sandbox) {}

void add_real_daemon_on_ollama(DesktopSandbox& sandbox, FakeProviders& providers) {
  // The fake provider answers the tags path with one model, and the real daemon is pointed at the
  // fake through LUMOX_TEST_OLLAMA_URL in the sandbox's environment.
  providers.script(kOllamaTagsPath, json_reply(200, ollama_tags({{"llama3.1:latest", 1, "llama"}})));
  sandbox.add_real_daemon();
  sandbox.env["LUMOX_TEST_OLLAMA_URL"] = providers.base_url();
}

// Presses the keys in order and releases them in reverse, all as one action sequence; e.g.
// {"Control", "a"} gives down Control, down a, up a, up Control.
void keys(WebDriverSession& s, const std::vector<std::string>& chord) {
  json actions = json::array();
  for (const auto& k : chord) actions.push_back({{"type", "keyDown"}, {"value", k}});
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) actions.push_back({{"type", "keyUp"}, {"value", *it}});
  s.command("POST", "/actions",
            {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
}

bool wait_signed_in(WebDriverSession& s) {
  auto shown = s.wait_until(R"JS(
    if (!document.querySelector('.app')) return false;
    const notes = Array.from(document.querySelectorAll('.footer-note'));
    return !notes.some((n) => n.textContent.includes('Starting daemon'));
  )JS",
                            std::chrono::seconds(60));
  // Only a JSON true counts; the null a time-out gives, or any other value, is false.
  return shown == true;
}

}  // namespace lumox::test
