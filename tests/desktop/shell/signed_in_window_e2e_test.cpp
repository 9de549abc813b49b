// The signed-in window, as a user drives it: the desktop finds a stored session in a real keyring,
// the page boots against a daemon, and the tests click and type through WebKitWebDriver.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/desktop_harness.hpp"
#include "support/fake_desktop_daemon.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_providers.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using lumox::test::DesktopSandbox;
using lumox::test::FakeHttpServer;
using lumox::test::FakeReply;
using lumox::test::RecordedRequest;
using lumox::test::slurp;
using lumox::test::WebDriverSession;
using nlohmann::json;

// The first name has spaces on both sides, so an avatar showing "A" proves the initial is taken
// from the trimmed name and not from the leading space.
const json kAda = {{"id", "user_ada"}, {"first_name", " Ada "}, {"email", "ada@example.com"}};

using FakeDaemon = lumox::test::FakeDesktopDaemon;

// Splits at newlines and drops the newline characters. An empty text gives an empty vector, which
// is why front() below is taken only after the wait has seen the file non-empty.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls pred every 50 ms until it holds or the limit passes (30 s by default). The extra check
// after the deadline gives a predicate that turned true during the last sleep one more chance.
template <class Pred>
bool eventually_within(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Asks WebDriver for the first element matching the XPath and returns the single value of the
// element object it sends back, whatever that value's key is.
std::string by_xpath(WebDriverSession& s, const std::string& xpath) {
  auto v = s.command("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
  return v.begin().value().get<std::string>();
}

// The text goes inside single quotes in the XPath, so a label must not contain one. contains(.)
// also matches buttons whose text only includes the label.
void click_button_with_text(WebDriverSession& s, const std::string& text) {
  s.click(by_xpath(s, "//button[contains(., '" + text + "')]"));
}

// Opens a shell tab while the Projects page covers it, so the terminal starts at its hidden
// default size. It then shows the tab and expects the program to be told of a larger size.
TEST(SignedInWindow, AShellOpenedWhileAPageShowsStartsAt80By24AndTakesItsAreasSizeWhenShown) {
  REQUIRE_DISPLAY();
  FakeDaemon daemon;
  DesktopSandbox box;
  box.env["LUMOXD_URL"] = daemon.server.base_url();
  // A claude first on PATH that notes the terminal's size when it starts and at every resize.
  const fs::path sizes = box.root() / "claude-sizes";
  {
    // The stub writes stty's "rows cols" once at start and again on each SIGWINCH. It then prints
    // a marker line and loops forever, so the session stays alive for the whole test.
    std::ofstream script(box.root() / "bin" / "claude");
    script << "#!/bin/sh\n"
           << "log='" << sizes.string() << "'\n"
           << "stty size >> \"$log\"\n"
           << "trap 'stty size >> \"$log\"' WINCH\n"
           << "echo 'claude is running'\n"
           << "while :; do sleep 0.1; done\n";
  }
  // owner_all includes the execute bit, without which the shell could not run the script from the
  // sandbox's bin directory.
  fs::permissions(box.root() / "bin" / "claude", fs::perms::owner_all);
  lumox::test::SignedInDesktop desktop(box, kAda);
  WebDriverSession& s = desktop.session;
  ASSERT_TRUE(lumox::test::wait_signed_in(s));

  // Going to Projects first means the new shell's view is created hidden behind that page.
  s.click_css(".section-label-btn");
  ASSERT_EQ(s.wait_until("return document.querySelector('.page h1')?.textContent"), "Projects");
  s.click_css(".tab-add");
  click_button_with_text(s, "Shell");
  click_button_with_text(s, "Claude Code shell");

  // The session starts while its view is hidden behind the page, at the widget's first size.
  ASSERT_TRUE(eventually_within([&] { return !slurp(sizes).empty(); }))
      << "claude never started; the terminal shows: "
      << s.execute("return document.querySelector('.shell-view')?.textContent ?? ''");
  // The first line comes from the start-up stty, so "24 80" means 24 rows and 80 columns while the
  // view is hidden.
  EXPECT_EQ(lines_of(slurp(sizes)).front(), "24 80");
  // The heading is unchanged, so opening the shell did not leave the Projects page.
  EXPECT_EQ(s.execute("return document.querySelector('.page h1')?.textContent"), "Projects");

  // Shown, the terminal takes the size of its area and the program hears of it.
  s.click(by_xpath(s, "//div[contains(concat(' ', @class, ' '), ' tab ') and .//span[text()='claude']]"));
  // A second line can only come from the WINCH trap, that is, from a resize after the view was
  // shown.
  ASSERT_TRUE(eventually_within([&] { return lines_of(slurp(sizes)).size() >= 2; }));
  const std::string shown = lines_of(slurp(sizes)).back();
  int rows = 0, cols = 0;
  // For example, "41 132" gives rows 41 and cols 132, and both must exceed the hidden 24 and 80.
  ASSERT_EQ(std::sscanf(shown.c_str(), "%d %d", &rows, &cols), 2) << shown;
  EXPECT_GT(rows, 24) << shown;
  EXPECT_GT(cols, 80) << shown;
  // Returns the rendered rows' text once it contains the stub's marker and null before that. A
  // non-string result therefore means the marker never appeared.
  auto screen = s.wait_until(R"JS(
    const t = document.querySelector('.shell-view .xterm-rows')?.textContent ?? '';
    return t.includes('claude is running') ? t : null;
  )JS");
  ASSERT_TRUE(screen.is_string());
  // The marker alone is not enough: the screen must also lack the start-failure text.
  EXPECT_EQ(screen.get<std::string>().find("failed to start"), std::string::npos) << screen;
}

// Checks the avatar initial, that the search icon sits on one line before the field, and that
// disabled link buttons on the project and workspace pages are faded.
TEST(SignedInWindow, TheSearchRowIsOneLineDisabledLinkButtonsAreFadedAndTheAvatarTrimsTheName) {
  REQUIRE_DISPLAY();
  FakeDaemon daemon;
  DesktopSandbox box;
  box.env["LUMOXD_URL"] = daemon.server.base_url();
  lumox::test::SignedInDesktop desktop(box, kAda);
  WebDriverSession& s = desktop.session;
  ASSERT_TRUE(lumox::test::wait_signed_in(s));

  EXPECT_EQ(s.execute("return document.querySelector('.avatar').textContent"), "A");

  s.click_css(".cmd-trigger");
  ASSERT_EQ(s.wait_until("return !!document.querySelector('.cmd-input')"), true);
  // Both rectangles are read in one script, so they come from the same layout.
  json row = s.execute(R"JS(
    const icon = document.querySelector('.cmd-input-wrap .mi').getBoundingClientRect();
    const field = document.querySelector('.cmd-input').getBoundingClientRect();
    return { iconMiddle: (icon.top + icon.bottom) / 2, iconRight: icon.right,
             fieldTop: field.top, fieldBottom: field.bottom, fieldLeft: field.left };
  )JS");
  // The icon's middle must fall strictly between the field's top and bottom, and its right edge
  // must be at or left of the field's left edge.
  EXPECT_GT(row["iconMiddle"].get<double>(), row["fieldTop"].get<double>()) << row;
  EXPECT_LT(row["iconMiddle"].get<double>(), row["fieldBottom"].get<double>()) << row;
  EXPECT_LE(row["iconRight"].get<double>(), row["fieldLeft"].get<double>()) << row;
  s.type(s.find_element(".cmd-input"), "\xEE\x80\x8C");  // Escape
  // Waits for the overlay to be gone before moving on to the project page.
  ASSERT_EQ(s.wait_until("return !document.querySelector('.cmd-overlay')"), true);

  // The project page's buttons of things to come, and the workspace page's Save of an empty key.
  s.click_css(".section-label-btn");
  ASSERT_EQ(s.wait_until("return !!document.querySelector('.project-card')"), true);
  s.click_css(".project-card");
  // Resolves only once exactly two disabled Transfer or Archive buttons exist, returning [text,
  // computed opacity] pairs; until then it returns null.
  json project = s.wait_until(R"JS(
    const shown = Array.from(document.querySelectorAll('button.link-btn'))
      .filter((b) => b.disabled && /Transfer|Archive/.test(b.textContent))
      .map((b) => [b.textContent, getComputedStyle(b).opacity]);
    return shown.length === 2 ? shown : null;
  )JS");
  ASSERT_TRUE(project.is_array()) << "the project page did not show Transfer and Archive";
  // Computed opacity arrives as a string such as "0.5", so it is parsed, and any value below 1
  // counts as faded.
  for (const auto& [label, opacity] : project.get<std::vector<std::pair<std::string, std::string>>>())
    EXPECT_LT(std::stod(opacity), 1.0) << label;

  s.click_css(".rail-btn");
  // One or more disabled Save buttons is enough here, and each one found must be faded.
  json workspace = s.wait_until(R"JS(
    const shown = Array.from(document.querySelectorAll('button.link-btn'))
      .filter((b) => b.disabled && b.textContent.trim() === 'Save')
      .map((b) => [b.textContent.trim(), getComputedStyle(b).opacity]);
    return shown.length > 0 ? shown : null;
  )JS");
  ASSERT_TRUE(workspace.is_array()) << "the workspace page did not show its key fields";
  for (const auto& [label, opacity] : workspace.get<std::vector<std::pair<std::string, std::string>>>())
    EXPECT_LT(std::stod(opacity), 1.0) << label;
}

// Sends a new chat's first message thirty times to a provider that fails it. Each time, the error
// must remain the last message shown instead of being replaced by the chat's late load.
TEST(SignedInWindow, AQuickFailureOfANewChatsFirstMessageStaysShownEveryTime) {
  REQUIRE_DISPLAY();
  // The page streams replies from the daemon's fixed address, which the private network of the
  // e2e run keeps free.
  lumox::test::FakeProviders providers;
  // The fake provider's chat path is scripted to answer 500 Internal Server Error.
  providers.script(lumox::test::kOllamaChatPath, lumox::test::status_reply(500, "Internal Server Error"));
  DesktopSandbox box;
  lumox::test::add_real_daemon_on_ollama(box, providers);
  lumox::test::SignedInDesktop desktop(box, kAda);
  WebDriverSession& s = desktop.session;
  ASSERT_TRUE(lumox::test::wait_signed_in(s));
  // The model picker holding the provider's model shows the page has reached the daemon before any
  // message is sent.
  ASSERT_EQ(s.wait_until("return document.querySelector('select.model-pick')?.value"), "llama3.1:latest");

  // The late load of the new chat lost this race about one time in six: thirty tries miss it
  // less than once in two hundred runs. Each try runs in the page, as the user would go: Home,
  // type, Enter, and the reply's end.
  const std::string one_try = R"JS(
    const text = arguments[0];
    const until = (test) => new Promise((resolve) => {
      const tick = () => (test() ? resolve() : setTimeout(tick, 5));
      tick();
    });
    (async () => {
      Array.from(document.querySelectorAll('button.nav-item')).find((b) => b.textContent.includes('Home')).click();
      await until(() => document.querySelector('.welcome'));
      const field = document.querySelector('.composer textarea');
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, text);
      field.dispatchEvent(new Event('input', { bubbles: true }));
      await until(() => document.querySelector('button.send:not(:disabled)'));
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      await until(() => document.querySelector('.msg.user') && !document.querySelector('.bubble.thinking') &&
        !document.querySelector('.send.streaming'));
      // Two more calls through the bridge and the daemon, started after any load that the
      // selection started, let that load land before the messages are read.
      for (let i = 0; i < 2; i++) await window.__LUMOX_IPC__.invoke('list_chats', { workspace: 'org_test' });
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return Array.from(document.querySelectorAll('.messages .msg')).map((m) => m.textContent);
    })().then(done, (e) => done(String(e)));
  )JS";
  for (int i = 0; i < 30; ++i) {
    const std::string text = "hello " + std::to_string(i);
    // text becomes arguments[0]. The script hands its result to done, so a thrown error arrives as
    // a string and fails the array check below.
    json shown = s.execute_async(one_try, json::array({text}));
    ASSERT_TRUE(shown.is_array()) << "try " << i << ": " << shown;
    // At least the user's message and the reply's error message must be present.
    ASSERT_GE(shown.size(), 2u) << "try " << i << ": " << shown;
    EXPECT_EQ(shown[0], text) << "try " << i;
    const std::string last = shown.back();
    // rfind at position 0 is a starts-with test: the last message must begin with the error marker
    // and status text.
    EXPECT_EQ(last.rfind("\xE2\x9A\xA0\xEF\xB8\x8E HTTP status server error (500 Internal Server Error)", 0), 0u)
        << "try " << i << ": " << shown;
    // Stops at the first failing try, so the output shows that try's messages instead of up to
    // thirty repeats.
    if (HasFailure()) break;
  }
}

}  // namespace
