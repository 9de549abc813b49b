// The real window as a keyboard and a screen reader meet it: axe-core finds no violation of WCAG
// 2.0/2.1 A and AA rules or of its best practices on any screen and in any state, other than the
// palette's kept contrasts; after every action the focus stays where a keyboard user goes on; a
// focused terminal is left with one key; and tabs stay readable until the tab bar scrolls.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_harness.hpp"
#include "support/fake_providers.hpp"
#include "support/files.hpp"

namespace accessibility_test {

namespace fs = std::filesystem;
using lumox::test::DesktopSandbox;
using lumox::test::FakeProviders;
using lumox::test::FakeReply;
using lumox::test::SandboxKeyring;
using lumox::test::slurp;
using lumox::test::WebDriverSession;
using nlohmann::json;
using namespace lumox::test::key;

const json kUser = {{"id", "user_ada"}, {"first_name", "Ada"}, {"last_name", "Lovelace"}, {"email", "ada@example.com"}};

void type_text(WebDriverSession& s, const std::string& text) {
  for (char c : text) keys(s, {std::string(1, c)});
}

// What has the focus, described: its tag, class, role and text.
std::string focus_of(WebDriverSession& s) {
  return s
      .execute(R"JS(
    const el = document.activeElement;
    return el ? `${el.tagName} .${el.className} [${el.getAttribute('role') ?? ''}] ${el.textContent.slice(0, 40)}` : 'none';
  )JS")
      .get<std::string>();
}

// Waits until the element with the focus matches `css`; false when it does not within the limit.
bool focus_settles_on(WebDriverSession& s, const std::string& css) {
  return s.wait_until("return !!document.activeElement?.matches(" + json(css).dump() + ")", std::chrono::seconds(20)) ==
         true;
}

// Clicks the first element that matches `css` and holds `text`.
void click_text(WebDriverSession& s, const std::string& css, const std::string& text) {
  const json found = s.wait_until("return !!Array.from(document.querySelectorAll(" + json(css).dump() +
                                  ")).find((b) => b.textContent.includes(" + json(text).dump() + "))");
  ASSERT_EQ(found, true) << "no " << css << " holding " << text;
  s.execute(
      "Array.from(document.querySelectorAll(arguments[0])).find((b) => b.textContent.includes(arguments[1])).click()",
      json::array({css, text}));
}

// Answers yes to the window's confirmation once it shows; false when none shows in time.
bool accept_confirmation(WebDriverSession& s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      s.command("POST", "/alert/accept", json::object());
      return true;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return false;
}

void wait_for(WebDriverSession& s, const std::string& body, const std::string& what) {
  const json v = s.wait_until(body);
  ASSERT_TRUE(!v.is_null() && v != false) << "never: " << what;
}

// Gives the window this size and waits until the page sees it and has drawn after it.
void resize(WebDriverSession& s, int width, int height) {
  s.command("POST", "/window/rect", {{"width", width}, {"height", height}});
  ASSERT_EQ(
      s.wait_until("return innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height)),
      true);
  s.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

// axe-core's rules over the whole page as it is now, their violations with the contrasts that the
// palette keeps taken out: the muted grey (#8a8a93) on any ground, the stronger grey (#6b6b72) on
// the hover ground (#ececec), and the terminal theme's colours in the widget. Each violation is
// described with its rule, its elements and what axe says of them.
std::string violations(WebDriverSession& s) {
  static const std::string axe = slurp(fs::path(LUMOX_SOURCE_DIR) / "apps/desktop/node_modules/axe-core/axe.min.js");
  if (axe.empty()) return "axe-core is not installed (npm ci in apps/desktop)";
  if (s.execute("return typeof window.axe") != "object") s.execute(axe + "\n;return true;");
  // The page's transitions (a menu fading in) have ended, so that colours are read as shown.
  s.execute_async("setTimeout(() => requestAnimationFrame(() => done(true)), 250);");
  const json found = s.execute_async(R"JS(
    const kept = (n) => {
      const data = (n.any.find((c) => c.id === 'color-contrast') ?? {}).data ?? {};
      const el = document.querySelector(n.target[0]);
      if (el && el.closest('.xterm')) return true;
      if (data.fgColor === '#8a8a93') return true;
      return data.fgColor === '#6b6b72' && data.bgColor === '#ececec';
    };
    axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
                        resultTypes: ['violations'] }).then((r) => {
      const out = [];
      for (const v of r.violations) {
        const nodes = v.nodes.filter((n) => !(v.id === 'color-contrast' && kept(n)));
        for (const n of nodes)
          out.push(`${v.id} (${v.impact}): ${n.target.join(' ')}: ${n.html.slice(0, 160)}\n    ${n.failureSummary.replace(/\n/g, ' ').slice(0, 300)}`);
      }
      done(out.join('\n'));
    }, (e) => done('axe failed: ' + e));
  )JS");
  return found.is_string() ? found.get<std::string>() : found.dump();
}

#define EXPECT_NO_VIOLATIONS(s, state)         \
  do {                                         \
    SCOPED_TRACE(state);                       \
    const std::string v = violations(s);       \
    EXPECT_EQ(v, "") << (state) << ":\n" << v; \
  } while (0)

// The signed-in window on the real daemon, whose model provider is a loopback fake speaking
// Ollama's wire format: its chat replies are given in order by the test. A `claude` first on PATH
// prints a line and then echoes what it reads into a file, with the terminal's echo off.
struct SignedInWindow {
  explicit SignedInWindow(std::vector<FakeReply> replies) {
    lumox::test::add_real_daemon_on_ollama(box, providers);
    if (!replies.empty()) providers.script(lumox::test::kOllamaChatPath, std::move(replies));
    {
      std::ofstream script(box.root() / "bin" / "claude");
      script << "#!/bin/sh\nstty -echo\necho 'claude is running'\nexec cat > '" << typed.string() << "'\n";
    }
    fs::permissions(box.root() / "bin" / "claude", fs::perms::owner_all);
  }

  FakeProviders providers;
  DesktopSandbox box;
  const fs::path typed = box.root() / "claude-typed";
  SandboxKeyring keyring{box, lumox::test::signed_in_session(kUser)};
};

FakeReply ollama_reply(const std::vector<std::string>& tokens) {
  return lumox::test::ndjson_reply(lumox::test::pieces(lumox::test::ollama_stream(tokens)));
}

// A reply that sends its first words and then waits, as a slow model does, until it is stopped.
FakeReply hanging_reply() {
  const std::string whole = lumox::test::ollama_stream({"Thinking ", "about ", "it"});
  FakeReply r = lumox::test::ndjson_reply(lumox::test::pieces(whole.substr(0, whole.find('\n') + 1)));
  r.hang = true;
  return r;
}

// Sends `text` from the composer as the user would: typed, then Enter.
void send_message(WebDriverSession& s, const std::string& text) {
  ASSERT_EQ(s.wait_until("return document.querySelector('select.model-pick')?.value"), "llama3.1:latest");
  s.click_css(".composer textarea");
  type_text(s, text);
  keys(s, {kEnter});
}

void open_shell_tab(WebDriverSession& s) {
  s.click_css(".tab-add");
  // The menu opens at the step it was left at.
  s.execute("document.querySelector('.tab-dropdown .tab-back')?.click()");
  click_text(s, ".tab-dropdown .tab-option", "Shell");
  click_text(s, ".tab-dropdown .tab-option", "Claude Code shell");
  wait_for(
      s,
      "return (document.querySelector('.shell-view:not([style*=\"none\"]) .xterm-rows')?.textContent ?? '').includes('claude is running')",
      "the terminal shows the program");
}

TEST(Accessibility, TheSignInScreenHasNoViolation) {
  REQUIRE_DISPLAY();
  DesktopSandbox box;
  WebDriverSession s(box);
  wait_for(s, "return !!document.querySelector('.signin-btn')", "the sign-in screen");
  resize(s, 1280, 800);
  EXPECT_NO_VIOLATIONS(s, "the sign-in screen");
  EXPECT_TRUE(focus_settles_on(s, ".signin-btn")) << focus_of(s);
}

// A reply holding what a keyboard and a screen reader must reach in a message: a code block and a
// table too wide for the message column, which scroll sideways, and a task list's checkboxes.
FakeReply wide_markdown_reply() {
  std::string row = "|";
  std::string rule = "|";
  std::string cells = "|";
  for (int i = 1; i <= 10; ++i) {
    row += " Column number " + std::to_string(i) + " |";
    rule += " --- |";
    cells += " an_unbreakable_value_" + std::to_string(i) + " |";
  }
  return ollama_reply({"Here is the plan.\n\n", "```python\nprint('" + std::string(400, 'x') + "')\n```\n\n",
                       row + "\n" + rule + "\n" + cells + "\n\n", "- [x] Write the parser\n- [ ] Test the parser\n"});
}

// The screens and states of Home, one after another in one window: its menus, a chat with a reply,
// one whose reply failed and one whose reply holds a wide code block, a wide table and a task list,
// a terminal beside them, at 1280 by 800 and at 1920 by 1080, and with the sidebar closed.
TEST(Accessibility, HomeItsMenusChatsAndTerminalsHaveNoViolationOutsideTheKeptPalette) {
  REQUIRE_DISPLAY();
  SignedInWindow w({ollama_reply({"Hello ", "there. ", "How can I help?"}),
                    lumox::test::status_reply(500, "Internal Server Error"), wide_markdown_reply()});
  WebDriverSession s(w.box);
  ASSERT_TRUE(lumox::test::wait_signed_in(s));
  resize(s, 1280, 800);

  EXPECT_NO_VIOLATIONS(s, "Home");
  s.click_css(".tab-add");
  wait_for(s, "return !!document.querySelector('.tab-dropdown')", "the new-tab menu");
  EXPECT_NO_VIOLATIONS(s, "the new-tab menu");
  click_text(s, ".tab-dropdown .tab-option", "Shell");
  EXPECT_NO_VIOLATIONS(s, "the new-tab menu's agents");
  s.click_css(".tab-dropdown .tab-back");
  click_text(s, ".tab-dropdown .tab-option", "Chat");
  wait_for(
      s,
      "return Array.from(document.querySelectorAll('.tab-dropdown .tab-option')).some((b) => b.textContent.includes('llama3.1'))",
      "the new-tab menu's models");
  EXPECT_NO_VIOLATIONS(s, "the new-tab menu's models");
  keys(s, {kEscape});
  s.click_css("button.user");
  wait_for(s, "return !!document.querySelector('.user-menu')", "the user menu");
  EXPECT_NO_VIOLATIONS(s, "the user menu");
  keys(s, {kEscape});
  s.click_css(".cmd-trigger");
  wait_for(s, "return !!document.querySelector('.cmd-input')", "the command menu");
  EXPECT_NO_VIOLATIONS(s, "the command menu");
  keys(s, {kEscape});

  send_message(s, "hello");
  wait_for(
      s,
      "return document.querySelector('.msg.assistant')?.textContent.includes('How can I help?') && !document.querySelector('.send.streaming')",
      "the reply");
  EXPECT_NO_VIOLATIONS(s, "a chat with its reply");
  send_message(s, "again");
  wait_for(s, "return Array.from(document.querySelectorAll('.msg')).some((m) => m.textContent.includes('\\u26a0'))",
           "the failure");
  EXPECT_NO_VIOLATIONS(s, "a chat whose reply failed");
  send_message(s, "the plan");
  wait_for(s,
           "return document.querySelectorAll('.msg.assistant input[type=checkbox]').length === 2 && "
           "!document.querySelector('.send.streaming')",
           "the reply with its code, table and task list");
  // The state is only worth checking while the code and the table do scroll sideways, by more than
  // the few pixels axe lets pass as no scrolling.
  EXPECT_EQ(s.execute(R"JS(
    const wide = (el) => !!el && el.scrollWidth > el.clientWidth + 100;
    return wide(document.querySelector('.msg.assistant .codeblock pre')) && wide(document.querySelector('.msg.assistant table'));
  )JS"),
            true);
  EXPECT_NO_VIOLATIONS(s, "a chat whose reply holds a wide code block, a wide table and a task list");

  open_shell_tab(s);
  EXPECT_NO_VIOLATIONS(s, "a terminal tab beside a chat tab");

  resize(s, 1920, 1080);
  click_text(s, "button.nav-item", "Home");
  wait_for(s, "return !!document.querySelector('.tab-strip [role=tab]')", "Home with its tabs");
  EXPECT_NO_VIOLATIONS(s, "Home with a chat tab and a terminal tab at 1920 by 1080");
  keys(s, {kControl, "\\"});
  wait_for(s, "return !!document.querySelector('.app.side-closed')", "the sidebar closed");
  EXPECT_NO_VIOLATIONS(s, "the sidebar closed");
}

// Every page and dialog, one after another in one window: the projects page without and with a
// project, the New project dialog, a project's page and its delete confirmation, the skills page
// without and with a skill and the Install skill dialog with and without a failure, the catalogue
// pages, the workspace settings and the settings, the last also at 900 by 600.
TEST(Accessibility, EveryPageAndDialogHasNoViolationOutsideTheKeptPalette) {
  REQUIRE_DISPLAY();
  SignedInWindow w({});
  const fs::path skill = w.box.root() / "skill-src";
  fs::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: writer\ndescription: Writes release notes\n---\nWrite them.\n";
  WebDriverSession s(w.box);
  ASSERT_TRUE(lumox::test::wait_signed_in(s));
  resize(s, 1280, 800);

  s.click_css(".section-label-btn");
  wait_for(s, "return document.querySelector('.page h1')?.textContent === 'Projects'", "the projects page");
  EXPECT_NO_VIOLATIONS(s, "the projects page without projects");
  s.click_css(".side button[title='New project']");
  wait_for(s, "return !!document.querySelector('.modal-input')", "the New project dialog");
  EXPECT_NO_VIOLATIONS(s, "the New project dialog");
  type_text(s, "Apollo");
  keys(s, {kEnter});
  wait_for(s, "return !!document.querySelector('.project-card')", "the new project");
  EXPECT_NO_VIOLATIONS(s, "the projects page with a project");
  s.click_css(".project-card");
  wait_for(s, "return !!document.querySelector('.proj-name-display')", "the project page");
  EXPECT_NO_VIOLATIONS(s, "a project's page");
  click_text(s, ".page button", "Delete");
  wait_for(s, "return !!document.querySelector('.modal')", "the delete confirmation");
  EXPECT_NO_VIOLATIONS(s, "the delete confirmation");
  keys(s, {kEscape});
  s.click_css(".modal .ghost");

  click_text(s, "button.nav-item", "Agent Skills");
  wait_for(s, "return document.querySelector('.page h1')?.textContent === 'Agent Skills'", "the skills page");
  EXPECT_NO_VIOLATIONS(s, "the skills page without skills");
  click_text(s, ".page-head button", "Install skill");
  wait_for(s, "return !!document.querySelector('.modal-input')", "the Install skill dialog");
  EXPECT_NO_VIOLATIONS(s, "the Install skill dialog");
  type_text(s, "/nowhere/at/all");
  keys(s, {kEnter});
  wait_for(s, "return !!document.querySelector('.modal-error')", "the install's failure");
  EXPECT_NO_VIOLATIONS(s, "the Install skill dialog with a failure");
  s.execute("const f = document.querySelector('.modal-input'); f.select();");
  type_text(s, skill.string());
  keys(s, {kEnter});
  wait_for(s, "return !document.querySelector('.modal') && !!document.querySelector('.project-card')",
           "the installed skill");
  EXPECT_NO_VIOLATIONS(s, "the skills page with a skill");

  for (const char* page : {"Marketplace", "Connectors", "Gateways", "Schedules"}) {
    click_text(s, "button.nav-item", page);
    wait_for(s, std::string("return !!document.querySelector('.page h1')?.textContent.includes('") + page + "')", page);
    EXPECT_NO_VIOLATIONS(s, page);
  }
  s.click_css(".rail-btn");
  wait_for(
      s,
      "return !!document.querySelector('.page h1') && document.querySelector('.page h1').textContent !== 'Schedules'",
      "the workspace page");
  EXPECT_NO_VIOLATIONS(s, "the workspace settings");
  s.click_css(".side button[title='Settings']");
  wait_for(s, "return document.querySelector('.page h1')?.textContent === 'Settings'", "the settings page");
  EXPECT_NO_VIOLATIONS(s, "the settings page");

  resize(s, 900, 600);
  EXPECT_NO_VIOLATIONS(s, "the settings page at 900 by 600");
}

// After each action the focus goes where the keyboard goes on, never to the page itself: the new
// project's row, the renamed heading, the composer once a reply is stopped, the next tab after a
// close with Delete, the list after a skill is installed or removed, the sign-in button after
// signing out.
TEST(Focus, AfterEachActionTheFocusStaysWhereTheKeyboardGoesOn) {
  REQUIRE_DISPLAY();
  SignedInWindow w({hanging_reply()});
  const fs::path skill = w.box.root() / "skill-src";
  fs::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: writer\ndescription: Writes release notes\n---\nWrite them.\n";
  WebDriverSession s(w.box);
  ASSERT_TRUE(lumox::test::wait_signed_in(s));
  resize(s, 1280, 800);

  {
    SCOPED_TRACE("creating a project");
    s.click_css(".side button[title='New project']");
    ASSERT_TRUE(focus_settles_on(s, ".modal-input")) << focus_of(s);
    type_text(s, "Apollo");
    keys(s, {kEnter});
    EXPECT_TRUE(focus_settles_on(s, ".project-card")) << focus_of(s);
    EXPECT_EQ(s.execute("return document.activeElement.textContent.includes('Apollo')"), true) << focus_of(s);
  }
  {
    SCOPED_TRACE("renaming it");
    keys(s, {kEnter});
    ASSERT_TRUE(focus_settles_on(s, ".proj-name-btn")) << focus_of(s);
    keys(s, {kEnter});
    ASSERT_TRUE(focus_settles_on(s, ".proj-name-input")) << focus_of(s);
    s.execute("document.activeElement.select()");
    type_text(s, "Artemis");
    keys(s, {kEnter});
    wait_for(s, "return document.querySelector('.proj-name-display')?.textContent.includes('Artemis')",
             "the renamed heading");
    EXPECT_TRUE(focus_settles_on(s, ".proj-name-display .proj-name-btn")) << focus_of(s);
    // Escape closes the field without a rename and gives the focus back as well.
    keys(s, {kEnter});
    ASSERT_TRUE(focus_settles_on(s, ".proj-name-input")) << focus_of(s);
    keys(s, {kEscape});
    EXPECT_TRUE(focus_settles_on(s, ".proj-name-btn")) << focus_of(s);
  }
  {
    SCOPED_TRACE("stopping a reply");
    click_text(s, "button.nav-item", "Home");
    send_message(s, "hello");
    wait_for(s, "return !!document.querySelector('.send.streaming')", "the reply");
    s.execute("document.querySelector('.send.streaming').focus()");
    ASSERT_TRUE(focus_settles_on(s, ".send.streaming")) << focus_of(s);
    keys(s, {" "});
    wait_for(s, "return !document.querySelector('.send.streaming')", "the end of the reply");
    EXPECT_TRUE(focus_settles_on(s, ".composer textarea")) << focus_of(s);
  }
  {
    SCOPED_TRACE("closing tabs with Delete");
    open_shell_tab(s);
    open_shell_tab(s);
    // Three tabs: the chat's and two terminals'. The first one closed hands the focus to the one
    // after it, the last one to the one before it, and with none left "+ ▾" has it.
    s.execute("document.querySelector('.tab-strip [role=tab]').focus()");
    const std::string count = "return document.querySelectorAll('.tab-strip [role=tab]').length";
    ASSERT_EQ(s.execute(count), 3);
    keys(s, {kDelete});
    ASSERT_EQ(s.wait_until(count + " === 2"), true);
    EXPECT_TRUE(focus_settles_on(s, ".tab-strip .tab:first-child [role=tab]")) << focus_of(s);
    s.execute("document.querySelectorAll('.tab-strip [role=tab]')[1].focus()");
    keys(s, {kDelete});
    ASSERT_EQ(s.wait_until(count + " === 1"), true);
    EXPECT_TRUE(focus_settles_on(s, ".tab-strip [role=tab]")) << focus_of(s);
    keys(s, {kDelete});
    ASSERT_EQ(s.wait_until(count + " === 0"), true);
    EXPECT_TRUE(focus_settles_on(s, ".tab-add")) << focus_of(s);
  }
  {
    SCOPED_TRACE("installing and removing a skill");
    click_text(s, "button.nav-item", "Agent Skills");
    click_text(s, ".page-head button", "Install skill");
    ASSERT_TRUE(focus_settles_on(s, ".modal-input")) << focus_of(s);
    type_text(s, skill.string());
    keys(s, {kEnter});
    wait_for(s, "return !document.querySelector('.modal') && !!document.querySelector('.project-card')",
             "the installed skill");
    EXPECT_TRUE(focus_settles_on(s, ".skill-list")) << focus_of(s);
    // The window's confirmation is answered yes through the driver. While it is open the page
    // waits in the click, and so would a key pressed through the driver: the click comes from
    // the page's next turn.
    s.execute(
        "const b = document.querySelector('.project-card .link-btn.danger'); b.focus(); setTimeout(() => b.click());");
    ASSERT_TRUE(accept_confirmation(s));
    wait_for(s, "return !document.querySelector('.project-card')", "the removed skill");
    EXPECT_TRUE(focus_settles_on(s, ".skill-list")) << focus_of(s);
  }
  {
    SCOPED_TRACE("signing out");
    s.click_css("button.user");
    click_text(s, "[role=menuitem]", "Sign out");
    wait_for(s, "return !!document.querySelector('.signin-btn')", "the sign-in screen");
    EXPECT_TRUE(focus_settles_on(s, ".signin-btn")) << focus_of(s);
  }
}

// F6 in a focused terminal moves the focus to its tab, and the program never gets the key; the
// terminal header's tooltip names it. Control-K still goes to the program.
TEST(Terminal, F6LeavesAFocusedTerminalForItsTabAndTheProgramNeverSeesIt) {
  REQUIRE_DISPLAY();
  SignedInWindow w({});
  WebDriverSession s(w.box);
  ASSERT_TRUE(lumox::test::wait_signed_in(s));
  open_shell_tab(s);
  EXPECT_EQ(s.execute("return document.querySelector('.shell-header').title.includes('F6')"), true);
  s.click_css(".shell-view .xterm-screen");
  ASSERT_TRUE(focus_settles_on(s, ".xterm-helper-textarea")) << focus_of(s);
  type_text(s, "ab");
  keys(s, {kF6});
  ASSERT_TRUE(focus_settles_on(s, ".tab-strip [role=tab][aria-selected=true]")) << focus_of(s);
  EXPECT_EQ(
      s.execute(
          "return document.activeElement.getAttribute('aria-controls') === document.querySelector('.shell-view').id"),
      true);
  // Back in the terminal the line goes on; the program's whole input is what was typed.
  s.click_css(".shell-view .xterm-screen");
  ASSERT_TRUE(focus_settles_on(s, ".xterm-helper-textarea")) << focus_of(s);
  type_text(s, "c");
  keys(s, {kEnter});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (slurp(w.typed).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slurp(w.typed), "abc\n");
}

// Twelve chat tabs at 1280 wide: each shows its icon, at least eight characters of its label and
// its close button; a tab narrower than that would have the strip scroll instead.
TEST(TabBar, TwelveChatTabsAt1280EachShowAtLeastEightCharactersOfTheirLabel) {
  REQUIRE_DISPLAY();
  SignedInWindow w({});
  WebDriverSession s(w.box);
  ASSERT_TRUE(lumox::test::wait_signed_in(s));
  resize(s, 1280, 800);
  for (int i = 0; i < 12; ++i) {
    s.click_css(".tab-add");
    wait_for(s, "return !!document.querySelector('.tab-dropdown')", "the new-tab menu");
    s.execute("document.querySelector('.tab-dropdown .tab-back')?.click()");
    click_text(s, ".tab-dropdown .tab-option", "Chat");
    click_text(s, ".tab-dropdown .tab-option", "llama3.1");
    ASSERT_EQ(s.wait_until("return document.querySelectorAll('.tab-strip .tab').length === " + std::to_string(i + 1)),
              true);
  }
  s.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  const json tabs = s.execute(R"JS(
    const strip = document.querySelector('.tab-strip').getBoundingClientRect();
    return Array.from(document.querySelectorAll('.tab-strip .tab')).map((tab) => {
      const label = tab.querySelector('.tab-label');
      const text = label.firstChild;
      const eight = document.createRange();
      eight.setStart(text, 0);
      eight.setEnd(text, Math.min(8, text.length));
      const ellipsis = document.createElement('span');
      ellipsis.textContent = '\u2026';
      label.after(ellipsis);
      const room = eight.getBoundingClientRect().width + (label.scrollWidth > label.clientWidth ? ellipsis.getBoundingClientRect().width : 0);
      ellipsis.remove();
      const icon = tab.querySelector('img').getBoundingClientRect();
      const close = tab.querySelector('.tab-close').getBoundingClientRect();
      return { label: label.textContent, shown: label.clientWidth, needs: room, icon: icon.width, close: close.width,
               inside: close.right <= tab.getBoundingClientRect().right + 0.5 };
    }).concat([{ scrolls: document.querySelector('.tab-strip').scrollWidth > document.querySelector('.tab-strip').clientWidth }]);
  )JS");
  ASSERT_EQ(tabs.size(), 13u) << tabs;
  for (std::size_t i = 0; i < 12; ++i) {
    const json& t = tabs[i];
    EXPECT_GE(t["shown"].get<double>() + 0.5, t["needs"].get<double>()) << "tab " << i << ": " << t;
    EXPECT_EQ(t["icon"], 16) << t;
    EXPECT_GT(t["close"].get<double>(), 0) << t;
    EXPECT_EQ(t["inside"], true) << t;
  }
  // Twelve tabs of that width are more than 1280 pixels hold: the strip scrolls.
  EXPECT_EQ(tabs[12]["scrolls"], true) << tabs;
}

}  // namespace accessibility_test
