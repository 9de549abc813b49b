// The signed-in window at the sizes people use it, and driven by the keyboard alone: many tabs
// never push the window sideways, a low window keeps the sidebar's rows reachable, pages keep
// their texts inside their boxes, and every action of a walk through tabs, a project's name and
// the menus is done with keys. Each test is one window, whose checks run one after another.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"

namespace layout_keyboard_test {

namespace fs = std::filesystem;
using lumox::test::DesktopSandbox;
using lumox::test::FakeHttpServer;
using lumox::test::FakeReply;
using lumox::test::RecordedRequest;
using lumox::test::WebDriverSession;
using nlohmann::json;
using namespace lumox::test::key;

// The account both tests sign the window in as, handed to SignedInDesktop; none of the fake
// daemon's answers refer to it.
const json kUser = {{"id", "user_ada"}, {"first_name", "Ada"}, {"last_name", "Lovelace"}, {"email", "ada@example.com"}};
// The second entry of /models, so it is index 1 of the default-model select below; its name is
// long enough that the field showing it must cut it with an ellipsis.
constexpr const char* kLongModel = "claude-opus-4-20250514-with-a-very-long-preview-name";
// Words longer than a table's share of the message column: a cell must not cut them.
constexpr const char* kTableReply =
    "| Source_reader_module | lumox_common_frontend | stream_ring_buffer_writer | terminal_session_flow |\n"
    "|---|---|---|---|\n"
    "| lumox_common_assets_bundle | apps_desktop_native_shell | tests_support_desktop_harness | bench_window_first_paint |\n";

// The daemon's side, in its wire format, for the workspace "org_test": two models (one with a long
// name), `chats` chats whose every one holds a reply with a wide table, the given projects (a
// rename answers the renamed record), and a skill install that the daemon refuses.
class LayoutDaemon {
 public:
  // Numbers the projects from 1 in the order given: {"Apollo", "Gemini"} become proj_1 with slug
  // p1 and proj_2 with slug p2, all with the same colour and timestamps; `chats` is the count the
  // chat list and chat ids are built from.
  LayoutDaemon(int chats, std::vector<std::string> project_names) : chats_(chats) {
    for (std::size_t i = 0; i < project_names.size(); ++i)
      projects_.push_back({{"id", "proj_" + std::to_string(i + 1)},
                           {"name", project_names[i]},
                           {"slug", "p" + std::to_string(i + 1)},
                           {"description", nullptr},
                           {"instructions", nullptr},
                           {"knowledge", nullptr},
                           {"color", "#3b82f6"},
                           {"created_at", 1},
                           {"updated_at", 1}});
  }

  // Each request the fake server receives is answered by answer() of this object, through the
  // captured `this`.
  FakeHttpServer server{[this](const RecordedRequest& r) { return answer(r); }};

  // Returns a copy of every PATCH body received so far, in arrival order, taken under mu_, the
  // lock answer() holds while appending, so the test reads a whole list.
  std::vector<std::string> patches() {
    std::lock_guard lock(mu_);
    return patches_;
  }

 private:
  // A 200 reply whose body is the JSON text of `body`.
  static FakeReply json_body(const json& body) { return FakeReply::with_body(200, "application/json", {body.dump()}); }

  // Ids are "c" plus at least two digits: 3 gives "c03", 12 gives "c12". Eight bytes hold the "c",
  // up to six digits and the NUL; snprintf cuts anything longer.
  static std::string chat_id(int i) {
    char id[8];
    std::snprintf(id, sizeof id, "c%02d", i);
    return id;
  }

  // The title drops the "c": chat(7) is "Chat 07", the same zero-padded title the first test types
  // into the command menu to find it.
  json chat(int i) const {
    return {
        {"id", chat_id(i)}, {"title", "Chat " + chat_id(i).substr(1)}, {"created_at", i}, {"model", "llama3.1:latest"}};
  }

  // Routes on the path with its query string cut off; anything not matched below, including an
  // unknown method on a known path other than projects and skills, gets the same answer as its GET
  // or a 404.
  FakeReply answer(const RecordedRequest& r) {
    // "/workspaces/org_test/chats?limit=5" becomes ".../chats"; with no '?', find gives npos and
    // substr keeps the whole target.
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string chats = "/workspaces/org_test/chats";
    const std::string projects = "/workspaces/org_test/projects";
    if (path == "/version") return json_body({{"name", "lumoxd"}, {"version", "0.0.2"}, {"core", "0.0.2"}});
    if (path == "/models")
      return json_body(
          json::array({{{"name", "llama3.1:latest"}, {"size", 1}, {"family", "llama"}, {"provider", "ollama"}},
                       {{"name", kLongModel}, {"size", 0}, {"family", "claude"}, {"provider", "anthropic"}}}));
    // Newest first: with 12 chats the list runs c12, c11, ... c01; with 0 it is an empty array.
    if (path == chats) {
      json list = json::array();
      for (int i = chats_; i >= 1; --i) list.push_back(chat(i));
      return json_body(list);
    }
    // rfind(prefix, 0) == 0 is a starts-with test. The +2 skips the "/" and the "c", so
    // ".../chats/c07" yields "07" and chat 7; text that is not a number gives atoi's 0 and a chat
    // "c00".
    if (path.rfind(chats + "/", 0) == 0) {
      const int i = std::atoi(path.substr(chats.size() + 2).c_str());
      json c = chat(i);
      // Every chat's detail carries the same question and the reply holding the wide table,
      // whichever id is asked for.
      c["messages"] = json::array(
          {{{"role", "user"}, {"content", "Show the table"}}, {{"role", "assistant"}, {"content", kTableReply}}});
      return json_body(c);
    }
    // Read under mu_ because a PATCH may change projects_.
    if (path == projects) {
      std::lock_guard lock(mu_);
      return json_body(projects_);
    }
    // The raw body is recorded before it is parsed, so a malformed body still counts. Parsing
    // without exceptions turns bad JSON into a discarded value that is not an object, and the
    // project is then answered unchanged.
    if (r.method == "PATCH" && path.rfind(projects + "/", 0) == 0) {
      std::lock_guard lock(mu_);
      patches_.push_back(r.body);
      const json patch = json::parse(r.body, nullptr, false);
      // The id must match exactly; update() merges top-level keys, so {"name":"Artemis"} replaces
      // only the name and the reply is the renamed record. An id that matches no project gets a
      // 404 after being recorded.
      for (auto& p : projects_)
        if (path == projects + "/" + p["id"].get<std::string>()) {
          if (patch.is_object()) p.update(patch);
          return json_body(p);
        }
      return FakeReply::with_body(404, "text/plain", {"not found"});
    }
    // Installing a skill (POST) is always refused with 400 "bad source", which gives the install
    // dialog an error to show; a GET lists no skills.
    if (path == "/workspaces/org_test/skills")
      return r.method == "POST" ? FakeReply::with_body(400, "text/plain", {"bad source"}) : json_body(json::array());
    // No provider key is set for any of the three providers.
    if (path == "/workspaces/org_test/secrets")
      return json_body({{"anthropic", {{"set", false}, {"hint", nullptr}, {"from_env", false}}},
                        {"openai", {{"set", false}, {"hint", nullptr}, {"from_env", false}}},
                        {"gemini", {{"set", false}, {"hint", nullptr}, {"from_env", false}}}});
    return FakeReply::with_body(404, "text/plain", {"not found"});
  }

  // The number of chats listed; chat ids run from 1 to this.
  const int chats_;
  // Guards projects_ and patches_, the only state answer() changes.
  std::mutex mu_;
  json projects_ = json::array();
  std::vector<std::string> patches_;
};

// Gives the window this size (the page's viewport follows) and waits until the page sees it.
void resize(WebDriverSession& s, int width, int height) {
  // Asks the WebDriver session for the new outer size; the wait below is what confirms the
  // viewport reached it.
  s.command("POST", "/window/rect", {{"width", width}, {"height", height}});
  const json seen =
      s.wait_until("return innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height));
  ASSERT_EQ(seen, true) << "the page's viewport is " << s.execute("return [innerWidth, innerHeight]");
  // What follows the new size in the page (its size observers) has run by the second frame.
  s.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

// Sends all of `text` as one WebDriver actions command on a single keyboard source, a keyDown and
// keyUp per byte, so the keys arrive in order at whatever element has the focus.
void type_text(WebDriverSession& s, const std::string& text) {
  json actions = json::array();
  for (char c : text) {
    actions.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
    actions.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
  }
  s.command("POST", "/actions",
            {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
}

// Runs the script with its arguments until it answers a truthy value, which it gives; null when
// `limit` passes first.
json wait_for(WebDriverSession& s, const std::string& script, const json& args,
              std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The deadline is fixed once and checked only after a try that failed, so the script always runs
  // at least once, even with a zero limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    json v = s.execute(script, args);
    // Follows the falsy values JSON can carry from JavaScript: null, false, 0 and "". An empty
    // array or object counts as truthy, as it does in the page.
    const bool truthy = !v.is_null() && v != false && v != 0 && v != "";
    if (truthy) return v;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    // 50 ms between tries: about 600 tries within the default 30 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// What has the focus, described: its class, role and text.
std::string focus_of(WebDriverSession& s) {
  // For failure messages only: the tag, classes, role and the first 40 characters of text of the
  // focused element, or "none".
  return s
      .execute(R"JS(
    const el = document.activeElement;
    return el ? `${el.tagName} .${el.className} [${el.getAttribute('role') ?? ''}] ${el.textContent.slice(0, 40)}` : 'none';
  )JS")
      .get<std::string>();
}

// Presses `key` (with Shift when `back`) until the element with the focus matches `css`; false
// when that takes more than `limit` presses.
bool tab_to(WebDriverSession& s, const std::string& css, bool back = false, int limit = 60) {
  // The optional chaining makes a null activeElement give undefined, which !! turns into false.
  const std::string test = "return !!document.activeElement?.matches(arguments[0])";
  // Checks before each press, so an element that already has the focus costs no press; after
  // `limit` presses one last check decides.
  for (int i = 0; i < limit; ++i) {
    if (s.execute(test, json::array({css})) == true) return true;
    // Shift+Tab walks the focus order backwards.
    if (back) keys(s, {kShift, kTab});
    else keys(s, {kTab});
  }
  return s.execute(test, json::array({css})) == true;
}

// One window for all checks, in order: the loop below leaves the window at 900x600, and every
// later block relies on that size (the sidebar block, and the table check's page width of at most
// 900).
TEST(WindowLayout, ManyTabsALowWindowAndLongTextsStayInsideTheWindowAndTheirBoxes) {
  REQUIRE_DISPLAY();
  LayoutDaemon daemon(12, {"Apollo", "Gemini", "Mercury"});
  DesktopSandbox box;
  // Points LUMOXD_URL in the sandbox environment at the fake daemon before the signed-in window is
  // created from that sandbox.
  box.env["LUMOXD_URL"] = daemon.server.base_url();
  lumox::test::SignedInDesktop desktop(box, kUser);
  WebDriverSession& s = desktop.session;
  ASSERT_TRUE(lumox::test::wait_signed_in(s));
  // The tabs are opened at the larger size; the loop below then checks them at both sizes.
  resize(s, 1280, 800);

  // Twelve chat tabs, each opened from the command menu as the user would.
  json opened = s.execute_async(R"JS(
    const until = (test) => new Promise((resolve, reject) => {
      const start = Date.now();
      const tick = () => (test() ? resolve(test()) : Date.now() - start > 20000 ? reject(new Error('timed out')) : setTimeout(tick, 10));
      tick();
    });
    (async () => {
      for (let i = 1; i <= 12; i++) {
        const title = 'Chat ' + String(i).padStart(2, '0');
        document.querySelector('.cmd-trigger').click();
        const field = await until(() => document.querySelector('.cmd-input'));
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, title);
        field.dispatchEvent(new Event('input', { bubbles: true }));
        const item = await until(() => Array.from(document.querySelectorAll('.cmd-item')).find((b) => b.textContent.endsWith(title)));
        item.click();
        await until(() => document.querySelectorAll('.tab-bar .tab').length === i);
      }
      await until(() => document.querySelector('.md table'));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return document.querySelectorAll('.tab-bar .tab').length;
    })().then(done, (e) => done(String(e)));
  )JS");
  // On success the script answers 12; on a time-out it answers the error's text, which the message
  // prints.
  ASSERT_EQ(opened, 12) << opened;

  // The tabs' part of the window: "+ ▾" and the active tab are in view, and the page is exactly as
  // wide as the window.
  const std::string kTabsInside = R"JS(
    const add = document.querySelector('.tab-add').getBoundingClientRect();
    const strip = (document.querySelector('.tab-strip') ?? document.querySelector('.tab-bar')).getBoundingClientRect();
    const active = document.querySelector('.tab.active').getBoundingClientRect();
    const tabs = Array.from(document.querySelectorAll('.tab')).map((t) => t.getBoundingClientRect().width);
    return { width: innerWidth, page: document.documentElement.scrollWidth, body: document.body.scrollWidth,
             addLeft: add.left, addRight: add.right, stripLeft: strip.left, stripRight: strip.right,
             activeLeft: active.left, activeRight: active.right, narrowest: Math.min(...tabs) };
  )JS";
  // Half a pixel of slack covers fractional layout. Tabs must stay at least 70 px wide, so twelve
  // of them cannot fit at 900 px and the strip has to scroll, which the next block needs.
  for (const auto& [w, h] : {std::pair{1280, 800}, std::pair{900, 600}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    resize(s, w, h);
    const json t = s.execute(kTabsInside);
    EXPECT_LE(t["page"].get<double>(), w) << t;
    EXPECT_LE(t["body"].get<double>(), w) << t;
    EXPECT_GE(t["addLeft"].get<double>(), 0) << t;
    EXPECT_LE(t["addRight"].get<double>(), w) << t;
    EXPECT_GE(t["activeLeft"].get<double>(), t["stripLeft"].get<double>() - 0.5) << t;
    EXPECT_LE(t["activeRight"].get<double>(), t["stripRight"].get<double>() + 0.5) << t;
    EXPECT_GE(t["narrowest"].get<double>(), 70) << t;
  }

  {
    SCOPED_TRACE("the strip scrolls by the wheel and to the tab the user shows");
    json wheel = s.execute(R"JS(
      const strip = (document.querySelector('.tab-strip') ?? document.querySelector('.tab-bar'));
      const before = strip.scrollLeft;
      strip.dispatchEvent(new WheelEvent('wheel', { deltaY: -120, bubbles: true, cancelable: true }));
      return { overflow: strip.scrollWidth - strip.clientWidth, before, after: strip.scrollLeft };
    )JS");
    // A positive overflow proves the tabs do not fit; without it the wheel check would prove
    // nothing. A wheel delta of -120 must lower scrollLeft, so the strip was not already at its
    // left end.
    ASSERT_GT(wheel["overflow"].get<double>(), 0) << wheel;
    EXPECT_LT(wheel["after"].get<double>(), wheel["before"].get<double>()) << wheel;
    // 1e6 is clamped to the largest scroll offset, pushing the first tab out of view; clicking it
    // must bring it back inside the strip and make it active.
    s.execute("(document.querySelector('.tab-strip') ?? document.querySelector('.tab-bar')).scrollLeft = 1e6;");
    s.execute("document.querySelector('.tab .tab-main').click();");
    json first = s.wait_until(R"JS(
      const strip = (document.querySelector('.tab-strip') ?? document.querySelector('.tab-bar')).getBoundingClientRect();
      const tab = document.querySelector('.tab');
      const r = tab.getBoundingClientRect();
      return tab.classList.contains('active') && r.left >= strip.left - 0.5 && r.right <= strip.right + 0.5;
    )JS",
                              std::chrono::seconds(10));
    EXPECT_EQ(first, true) << s.execute(kTabsInside);
  }

  {
    SCOPED_TRACE("the sidebar at 900x600 with three projects");
    json side = s.execute(R"JS(
      const side = document.querySelector('.side');
      const list = document.querySelector('.recents');
      const row = list.querySelector('.chat-row');
      row.scrollIntoView({ block: 'nearest' });
      const s = side.getBoundingClientRect(), l = list.getBoundingClientRect(), r = row.getBoundingClientRect();
      const user = document.querySelector('.user');
      user.scrollIntoView({ block: 'nearest' });
      const u = user.getBoundingClientRect();
      return { listHeight: l.height, rowHeight: r.height, rowTop: r.top - s.top, rowBottom: s.bottom - r.bottom,
               userBottom: innerHeight - u.bottom, userTop: u.top, page: document.documentElement.scrollHeight };
    )JS");
    // At 600 px high the recents list must still be at least three rows tall, and after
    // scrollIntoView a row and the user button must lie inside the sidebar and the viewport, with
    // no page-level vertical scroll.
    EXPECT_GE(side["listHeight"].get<double>(), 3 * side["rowHeight"].get<double>()) << side;
    EXPECT_GE(side["rowTop"].get<double>(), 0) << side;
    EXPECT_GE(side["rowBottom"].get<double>(), 0) << side;
    EXPECT_GE(side["userBottom"].get<double>(), 0) << side;
    EXPECT_GE(side["userTop"].get<double>(), 0) << side;
    EXPECT_LE(side["page"].get<double>(), 600) << side;
  }

  {
    SCOPED_TRACE("a table with long words in a reply");
    json table = s.execute(R"JS(
      const md = document.querySelector('.msg .md');
      const table = md.querySelector('table');
      const cells = Array.from(table.querySelectorAll('th, td'));
      const lines = cells.map((c) => {
        const range = document.createRange();
        range.selectNodeContents(c);
        return [c.textContent, new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size];
      });
      const m = md.getBoundingClientRect(), t = table.getBoundingClientRect();
      return { broken: lines.filter(([, n]) => n !== 1), cells: cells.length, scrolls: table.scrollWidth - table.clientWidth,
               tableRight: t.right, mdRight: m.right, page: document.documentElement.scrollWidth };
    )JS");
    // Four header cells and four body cells from kTableReply. A cell counts as broken when its
    // text covers more than one distinct rounded line top, i.e. a word wrapped; the table must
    // instead scroll inside its own box without widening the page.
    EXPECT_EQ(table["cells"], 8) << table;
    EXPECT_TRUE(table["broken"].empty()) << "cut words: " << table["broken"];
    EXPECT_GT(table["scrolls"].get<double>(), 0) << table;
    EXPECT_LE(table["tableRight"].get<double>(), table["mdRight"].get<double>() + 0.5) << table;
    EXPECT_LE(table["page"].get<double>(), 900) << table;
  }

  {
    SCOPED_TRACE("the sidebar-reveal button");
    keys(s, {kControl, "\\"});
    json reveal = s.wait_until(R"JS(
      const b = document.querySelector('.side-reveal');
      const side = document.querySelector('.side')?.getBoundingClientRect();
      if (!b || side.width > 0.5) return null;
      const r = b.getBoundingClientRect(), icon = b.querySelector('.mi').getBoundingClientRect();
      const label = document.querySelector('.tab.active .tab-label').getBoundingClientRect();
      const firstTab = document.querySelector('.tab').getBoundingClientRect();
      return { width: r.width, height: r.height, left: r.left, iconMiddle: (icon.top + icon.bottom) / 2,
               labelMiddle: (label.top + label.bottom) / 2, revealRight: r.right, firstTabLeft: firstTab.left };
    )JS",
                               std::chrono::seconds(10));
    ASSERT_TRUE(reveal.is_object()) << "the sidebar did not close";
    // Fixed pixel geometry of the reveal button, and its icon centred within 1.5 px of the active
    // tab's label.
    EXPECT_EQ(reveal["width"], 40) << reveal;
    EXPECT_EQ(reveal["height"], 40) << reveal;
    EXPECT_EQ(reveal["left"], 52) << reveal;
    EXPECT_NEAR(reveal["iconMiddle"].get<double>(), reveal["labelMiddle"].get<double>(), 1.5) << reveal;
    // Reopens the sidebar, because the later blocks click controls inside it.
    keys(s, {kControl, "\\"});
    // Open, and done moving: the sidebar's controls take clicks once it is at its full width.
    ASSERT_EQ(s.wait_until(R"JS(
      const side = document.querySelector('.side');
      return !document.querySelector('.side-reveal') && side.getBoundingClientRect().width >= 239.5 &&
        getComputedStyle(side).opacity === '1';
    )JS"),
              true);
  }

  {
    SCOPED_TRACE("the Settings page's About text");
    s.click_css(".side-head-actions [title='Settings']");
    json about = s.wait_until(R"JS(
      const p = document.querySelector('.about-text');
      if (!p) return null;
      const style = getComputedStyle(p);
      return { color: style.color, lineHeight: style.lineHeight, fontSize: style.fontSize };
    )JS");
    ASSERT_TRUE(about.is_object());
    // Exact computed values; 22.4px is a line height of 1.6 times the 14px font size.
    EXPECT_EQ(about["color"], "rgb(15, 15, 16)") << about;
    EXPECT_EQ(about["fontSize"], "14px") << about;
    EXPECT_EQ(about["lineHeight"], "22.4px") << about;
  }

  {
    SCOPED_TRACE("the skill install's error in its dialog");
    // Opens the Agent Skills page by its label; the page's primary button opens the install
    // dialog.
    s.execute(
        "Array.from(document.querySelectorAll('.nav-item')).find((b) => b.textContent.includes('Agent Skills')).click();");
    ASSERT_EQ(s.wait_until("return !!document.querySelector('.page-head .primary')"), true);
    s.click_css(".page-head .primary");
    const std::string field = s.find_element(".modal-input");
    // The long URL tests wrapping. Whatever is typed, the fake daemon refuses every skill POST, so
    // the dialog's error must appear, stay within the modal's right edge and not overflow
    // sideways.
    s.type(field, "https://example.invalid/someone/a-skill-with-a-long-repository-name-for-the-dialog.git\xEE\x80\x87");
    json error = s.wait_until(R"JS(
      const e = document.querySelector('.modal-error');
      if (!e) return null;
      const m = document.querySelector('.modal').getBoundingClientRect(), r = e.getBoundingClientRect();
      return { text: e.textContent, right: r.right, modalRight: m.right, overflow: e.scrollWidth - e.clientWidth };
    )JS");
    ASSERT_TRUE(error.is_object()) << "no error shown";
    EXPECT_LE(error["right"].get<double>(), error["modalRight"].get<double>()) << error;
    EXPECT_LE(error["overflow"].get<double>(), 0) << error;
    // The ghost button closes the dialog so the next block starts from the page behind it.
    s.click_css(".modal-actions .ghost");
  }

  {
    SCOPED_TRACE("the workspace page's default model");
    s.click_css(".rail-btn");
    json pick = s.wait_until(R"JS(
      const shown = document.querySelector('.select-shown');
      if (!shown) return null;
      const wrap = shown.parentElement.getBoundingClientRect(), r = shown.getBoundingClientRect();
      return { text: shown.textContent, ellipsis: getComputedStyle(shown).textOverflow, cut: shown.scrollWidth > shown.clientWidth,
               right: r.right, wrapRight: wrap.right };
    )JS");
    ASSERT_TRUE(pick.is_object());
    // The field shows provider and name of the first /models entry, joined by a slash.
    EXPECT_EQ(pick["text"], "ollama/llama3.1:latest") << pick;
    // The long entry, once chosen, ends in an ellipsis inside the field.
    s.execute(R"JS(
      const select = document.querySelector('.select-wrap select');
      select.selectedIndex = 1;
      select.dispatchEvent(new Event('change', { bubbles: true }));
    )JS");
    pick = s.wait_until(R"JS(
      const shown = document.querySelector('.select-shown');
      if (!shown.textContent.startsWith('anthropic/')) return null;
      const wrap = shown.parentElement.getBoundingClientRect(), r = shown.getBoundingClientRect();
      return { text: shown.textContent, ellipsis: getComputedStyle(shown).textOverflow, cut: shown.scrollWidth > shown.clientWidth,
               right: r.right, wrapRight: wrap.right };
    )JS");
    ASSERT_TRUE(pick.is_object());
    EXPECT_EQ(pick["ellipsis"], "ellipsis") << pick;
    EXPECT_EQ(pick["cut"], true) << pick;
    EXPECT_LE(pick["right"].get<double>(), pick["wrapRight"].get<double>()) << pick;
  }
}

TEST(KeyboardWalk, TerminalTabsAProjectsNameAndTheMenusAreReachedAndWorkedWithKeysAlone) {
  REQUIRE_DISPLAY();
  // No chats and a single project, so the projects page has exactly one card and the rename sends
  // exactly one PATCH.
  LayoutDaemon daemon(0, {"Apollo"});
  DesktopSandbox box;
  box.env["LUMOXD_URL"] = daemon.server.base_url();
  {
    // The inner scope closes the stream, so the script is written out before its permissions
    // change and the window starts. It prints one line and then never ends, so its terminal tab
    // has output to find and stays open.
    std::ofstream script(box.root() / "bin" / "claude");
    script << "#!/bin/sh\necho 'claude is running'\nwhile :; do sleep 0.1; done\n";
  }
  // owner_all makes the script executable; without it the terminal tab could not run it.
  fs::permissions(box.root() / "bin" / "claude", fs::perms::owner_all);
  lumox::test::SignedInDesktop desktop(box, kUser);
  WebDriverSession& s = desktop.session;
  ASSERT_TRUE(lumox::test::wait_signed_in(s));
  resize(s, 1280, 800);
  // The focused element's text while the focus is inside the new-tab dropdown, or null;
  // textContent runs all the entry's text together, which is why the expected strings below have
  // no space between parts.
  const std::string in_menu =
      "return document.activeElement?.closest('.tab-dropdown') ? document.activeElement.textContent : null";

  {
    SCOPED_TRACE("two terminal tabs opened from the new-tab menu");
    // Ctrl+T opens the new-tab menu with its first entry focused; Down and Enter open the next
    // level, where the first terminal tab takes the focused entry and the second one the entry
    // after it. The tab count then has to reach 1 and then 2.
    for (int agent = 0; agent < 2; ++agent) {
      keys(s, {kControl, "t"});
      ASSERT_EQ(s.wait_until(in_menu, std::chrono::seconds(10)), "chat_bubbleChatTalk to a local model via Ollama")
          << focus_of(s);
      keys(s, {kDown});
      keys(s, {kEnter});
      ASSERT_EQ(s.wait_until(in_menu, std::chrono::seconds(10)), "claudeClaude Code shell") << focus_of(s);
      if (agent == 1) keys(s, {kDown});
      keys(s, {kEnter});
      ASSERT_EQ(s.wait_until("return document.querySelectorAll('[role=tab]').length === " + std::to_string(agent + 1)),
                true);
    }
  }

  {
    SCOPED_TRACE("switching to the first terminal tab");
    // The focus went back to the first tab when the second was opened from it.
    ASSERT_TRUE(tab_to(s, "[role=tab]")) << focus_of(s);
    EXPECT_EQ(s.execute("return document.activeElement.textContent"), "claude");
    EXPECT_EQ(s.execute("return getComputedStyle(document.activeElement).outlineStyle"), "solid");
    // Answers the shell id of the one visible terminal view when its rows contain arguments[0],
    // else null; two visible views also give null.
    const std::string shown_view = R"JS(
      const views = Array.from(document.querySelectorAll('.shell-view')).filter((v) => v.style.display !== 'none');
      const text = views[0]?.querySelector('.xterm-rows')?.textContent ?? '';
      return views.length === 1 && text.includes(arguments[0]) ? views[0].dataset.shellId : null;
    )JS";
    // Arrow keys move the focus between the tabs; Enter then selects the focused tab, as
    // aria-selected shows.
    keys(s, {kRight});
    EXPECT_EQ(s.execute("return document.activeElement.textContent"), "codex");
    keys(s, {kEnter});
    EXPECT_EQ(
        s.execute("return [document.activeElement.textContent, document.activeElement.getAttribute('aria-selected')]"),
        json::array({"codex", "true"}));
    keys(s, {kLeft});
    keys(s, {kEnter});
    // Going back with Left and Enter must show the first terminal again, its script's line in
    // view.
    json shown = wait_for(s, shown_view, json::array({"claude is running"}));
    EXPECT_EQ(shown, "shell_1") << focus_of(s);
  }

  {
    SCOPED_TRACE("renaming the project from its heading");
    // Ctrl+K focuses the command field; typing "Projects" and Enter opens the projects page, Enter
    // on the card opens the project, and Enter on the name button turns it into an input.
    keys(s, {kControl, "k"});
    ASSERT_EQ(s.wait_until("return document.activeElement?.classList.contains('cmd-input')"), true);
    type_text(s, "Projects");
    keys(s, {kEnter});
    ASSERT_EQ(s.wait_until("return !!document.querySelector('.project-card')"), true);
    ASSERT_TRUE(tab_to(s, ".project-card")) << focus_of(s);
    keys(s, {kEnter});
    ASSERT_TRUE(tab_to(s, ".proj-name-btn")) << focus_of(s);
    keys(s, {kEnter});
    ASSERT_EQ(s.wait_until("return document.activeElement?.classList.contains('proj-name-input')"), true)
        << focus_of(s);
    // Ctrl+A selects the old name so the typed text replaces it instead of being appended.
    keys(s, {kControl, "a"});
    type_text(s, "Artemis");
    keys(s, {kEnter});
    json renamed = s.wait_until(R"JS(
      const h = document.querySelector('.proj-name-display');
      const side = Array.from(document.querySelectorAll('.side .nav-item')).map((b) => b.textContent);
      return h && h.textContent.startsWith('Artemis') && side.includes('Artemis') ? h.textContent : null;
    )JS");
    EXPECT_TRUE(renamed.is_string()) << focus_of(s);
    // Exact equality also proves only one PATCH went out, carrying only the name.
    EXPECT_EQ(daemon.patches(), std::vector<std::string>{R"({"name":"Artemis"})"});
    ASSERT_TRUE(tab_to(s, ".color-picker")) << focus_of(s);
    EXPECT_EQ(s.execute("return getComputedStyle(document.activeElement).outlineStyle"), "solid");
  }

  {
    SCOPED_TRACE("the user menu and the command menu close with Escape and give the focus back");
    // Shift+Tab back to the user button; Enter must open its menu with the focus on the first
    // item, and Escape must close it and give the focus back to the button.
    ASSERT_TRUE(tab_to(s, "button.user", true)) << focus_of(s);
    EXPECT_EQ(s.execute("return getComputedStyle(document.activeElement).outlineStyle"), "solid");
    keys(s, {kEnter});
    ASSERT_EQ(
        s.wait_until(
            "return document.activeElement?.getAttribute('role') === 'menuitem' && document.activeElement.textContent"),
        "personAccount")
        << focus_of(s);
    keys(s, {kDown});
    EXPECT_EQ(s.execute("return document.activeElement.textContent"), "tuneWorkspace settings");
    keys(s, {kEscape});
    EXPECT_EQ(
        s.wait_until("return !document.querySelector('.user-menu') && document.activeElement.matches('button.user')"),
        true)
        << focus_of(s);
    // The command menu opened from that button must return the focus to it on Escape as well.
    keys(s, {kControl, "k"});
    ASSERT_EQ(s.wait_until("return document.activeElement?.classList.contains('cmd-input')"), true);
    keys(s, {kEscape});
    EXPECT_EQ(
        s.wait_until("return !document.querySelector('.cmd-overlay') && document.activeElement.matches('button.user')"),
        true)
        << focus_of(s);
  }
}

}  // namespace layout_keyboard_test
