// Runs the real lumox-desktop for black-box tests: in a folder of its own (so that a test decides
// whether a `lumoxd` sits beside it), with temporary HOME and XDG folders, a private session bus,
// a stub `xdg-open` first on PATH, and its output, pid and exit status captured. WebDriverSession
// drives its window through WebKitWebDriver. Both need an X display (the test command runs
// everything under xvfb-run).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_providers.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace lumox::test {

// True when an X display is there; the e2e tests that open a window fail without one.
bool have_display();

// The first line of every test that opens a window: without a display it fails at once with the
// reason, instead of somewhere inside the window's start.
#define REQUIRE_DISPLAY() ASSERT_TRUE(::lumox::test::have_display()) << "needs an X display (run under xvfb-run -a)"

class DesktopSandbox {
 public:
  DesktopSandbox();
  ~DesktopSandbox();
  DesktopSandbox(const DesktopSandbox&) = delete;
  DesktopSandbox& operator=(const DesktopSandbox&) = delete;

  // The folder holding the desktop executable (a hard link or copy of the built one).
  const std::filesystem::path& exe_dir() const { return exe_dir_; }
  std::filesystem::path desktop() const { return exe_dir_ / "lumox-desktop"; }
  // Puts an executable script named `lumoxd` beside the desktop.
  void add_fake_daemon(const std::string& script_body);
  // Links the real, built lumoxd beside the desktop.
  void add_real_daemon();
  // Starts the desktop with this soft limit on open descriptors (a desktop session's usual 1,024)
  // under the hard limit it would have anyway.
  void limit_descriptors(unsigned soft);
  // Starts the desktop with both limits on open descriptors at `both`: a machine where the program
  // cannot raise its own.
  void limit_descriptors_hard(unsigned both);
  // Takes away the page's stream reader, which the sandbox holds where the installed program has
  // it: the window then hands stream text to the page in scripts.
  void remove_page_streams();

  // The environment the desktop gets: temp HOME and XDG folders, the private bus, PATH with the
  // stub xdg-open first, NO_AT_BRIDGE, DISPLAY. Tests may add or change entries.
  std::map<std::string, std::string> env;

  // Arguments the stub xdg-open was called with, one line per call.
  std::vector<std::string> opened() const;
  // Waits until the stub was called at least `n` times.
  bool wait_opened(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const;

  // A wrapper script that runs the desktop with its arguments, its output into files, its pid and
  // its exit status into files. WebKitWebDriver starts the desktop through it.
  std::filesystem::path wrapper() const { return root_ / "run-desktop.sh"; }
  std::string read_stdout() const;
  std::string read_stderr() const;
  std::optional<pid_t> desktop_pid() const;
  // Waits for the desktop started through the wrapper to end; its status.
  std::optional<int> wait_status(std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Waits until the desktop's standard output holds `text`.
  bool wait_stdout(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  void write_wrapper(const std::string& before_start);

  std::filesystem::path root_;
  std::filesystem::path exe_dir_;
  Process bus_;
};

// A WebDriver session on the desktop through WebKitWebDriver.
class WebDriverSession {
 public:
  explicit WebDriverSession(DesktopSandbox& sandbox, std::vector<std::string> extra_args = {});
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // POST/GET/DELETE on the session; gives the reply's "value".
  nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Runs an async script; the script calls `done(value)`.
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Calls a command through the page's bridge: {"ok":true,"value":…} or {"ok":false,"error":…}.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  std::string find_element(const std::string& css);
  // What the driver answered the new-session request with (browserName, browserVersion, …).
  const nlohmann::json& capabilities() const { return capabilities_; }
  void click(const std::string& element_id);
  // Finds the element that matches the selector and clicks it.
  void click_css(const std::string& css) { click(find_element(css)); }
  // Types `text` into the element as keys ("\uE007" is Enter).
  void type(const std::string& element_id, const std::string& text);
  // Evaluates the body of a page function again and again until it returns a truthy value, which
  // it gives; null when `limit` passes first.
  nlohmann::json wait_until(const std::string& function_body, std::chrono::seconds limit = std::chrono::seconds(30));
  // Ends the session (the window closes) unless the desktop has already gone.
  void end();

 private:
  void open(const std::vector<std::string>& extra_args);

  DesktopSandbox& sandbox_;
  int port_ = 0;
  Process driver_;
  std::string session_;
  nlohmann::json capabilities_;
};

// A real gnome-keyring, unlocked, on the sandbox's private bus, so that the desktop finds a stored
// session and opens signed in. Create it after the sandbox and before the window; it stops with
// this object.
class SandboxKeyring {
 public:
  explicit SandboxKeyring(DesktopSandbox& sandbox);
  // The keyring, holding `session` already (see store_session).
  SandboxKeyring(DesktopSandbox& sandbox, const nlohmann::json& session);
  ~SandboxKeyring();
  SandboxKeyring(const SandboxKeyring&) = delete;
  SandboxKeyring& operator=(const SandboxKeyring&) = delete;

  // Stores the text of `session` (the front end's StoredSession) as the desktop's session item.
  void store_session(const nlohmann::json& session);

 private:
  void wait_ready();

  DesktopSandbox& sandbox_;
  Process keyring_;
};

// The desktop opened signed in as `user`: a real keyring that holds the session, then the window
// through WebKitWebDriver. The test waits for the signed-in layout itself (wait_signed_in), so
// that a window that never gets there fails at the test's own line.
struct SignedInDesktop {
  SignedInDesktop(DesktopSandbox& sandbox, const nlohmann::json& user);

  SandboxKeyring keyring;
  WebDriverSession session;
};

// Links the real lumoxd beside the desktop with the loopback fake as its Ollama provider, which
// lists the one model "llama3.1:latest". The test scripts the provider's chat replies.
void add_real_daemon_on_ollama(DesktopSandbox& sandbox, FakeProviders& providers);

// WebDriver's codes for the keys that type no character, as `keys` and WebDriverSession::type
// take them.
namespace key {
inline const std::string kTab = "\xEE\x80\x84";
inline const std::string kEnter = "\xEE\x80\x87";
inline const std::string kShift = "\xEE\x80\x88";
inline const std::string kControl = "\xEE\x80\x89";
inline const std::string kEscape = "\xEE\x80\x8C";
inline const std::string kLeft = "\xEE\x80\x92";
inline const std::string kRight = "\xEE\x80\x94";
inline const std::string kDown = "\xEE\x80\x95";
inline const std::string kDelete = "\xEE\x80\x97";
inline const std::string kF6 = "\xEE\x80\xB6";
}  // namespace key

// Presses one key, or a chord whose keys are held while the next are pressed, on whatever has the
// focus, as the keyboard would.
void keys(WebDriverSession& s, const std::vector<std::string>& chord);

// A StoredSession for `user` with the organisation "org_test" ("Test Org"), whose access token is
// good for years, so that signing in at start needs neither the sign-in service nor the backend.
nlohmann::json signed_in_session(const nlohmann::json& user);

// Waits until the window shows the signed-in layout and the daemon's lists are applied (the
// footer's "Starting daemon…" is gone); false when that does not happen in time.
bool wait_signed_in(WebDriverSession& s);

}  // namespace lumox::test
