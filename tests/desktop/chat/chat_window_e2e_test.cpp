// The chat in the real window while a long reply streams: the page keeps answering the user, the
// reply ends as the whole text rendered, and a growing reply leaves the scroll position alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/desktop_harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_providers.hpp"
#include "support/stored_chat.hpp"

namespace {

using lumox::test::DesktopSandbox;
using lumox::test::FakeHttpServer;
using lumox::test::FakeProviders;
using lumox::test::FakeReply;
using lumox::test::FakeStep;
using lumox::test::Gate;
using lumox::test::WebDriverSession;
using nlohmann::json;

const json kAda = {{"id", "user_ada"}, {"first_name", "Ada"}, {"email", "ada@example.com"}};

// A reply of at least `count` tokens as a model writes one: sections with a heading, paragraphs, a
// list, a code block and a table, each token a word or a piece of syntax, and a last paragraph.
std::vector<std::string> markdown_tokens(size_t count) {
  std::vector<std::string> out;
  const auto add = [&out](std::initializer_list<std::string> pieces) { out.insert(out.end(), pieces); };
  for (int section = 1; out.size() < count; ++section) {
    const std::string n = std::to_string(section);
    add({"## ", "Section ", n, "\n\n"});
    for (int w = 0; w < 40; ++w) out.push_back(w % 7 == 3 ? "*word* " : "word ");
    add({"\n\n", "- ", "first ", "item\n", "- ", "second ", "**item**\n\n"});
    add({"```cpp\n", "int ", "x", n, " = ", n, ";\n", "```\n\n"});
    add({"| a | b |\n", "|---|---|\n", "| ", n, " | ", "two |\n\n"});
  }
  out.push_back("\n\nThe end.");
  return out;
}

// The body cut after every `per_step` lines, each piece a little after the one before, and the last
// piece held until `last` opens: the reply is still streaming whatever the test does before that.
std::vector<FakeStep> paced(const std::string& body, size_t per_step, const std::shared_ptr<Gate>& last) {
  std::vector<FakeStep> steps;
  size_t from = 0, lines = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\n' || ++lines % per_step != 0) continue;
    steps.push_back(FakeStep{body.substr(from, i + 1 - from), nullptr, nullptr, std::chrono::milliseconds(10)});
    from = i + 1;
  }
  steps.push_back(FakeStep{body.substr(from), last, nullptr, {}});
  return steps;
}

// Counts the page's frames and, for a click, how many frames began from the moment of the click
// (the event's own time, so that a click waiting behind the page's work counts the frames it
// waited) up to the first frame that shows what `selector` finds: the answer is on the screen
// with that frame. One is the least there can be.
const char* kFrameProbe = R"JS(
  if (!window.__probe) {
    const probe = (window.__probe = { frames: [], pressed: null });
    const tick = (t) => { probe.frames.push(t); requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    window.addEventListener('click', (e) => { probe.pressed = e.timeStamp; }, true);
  }
  return true;
)JS";

const char* kAnswerFrames = R"JS(
  const selector = arguments[0];
  const probe = window.__probe;
  const settle = () => requestAnimationFrame((shownAt) => {
    const between = probe.frames.filter((t) => t > probe.pressed && t <= shownAt).length;
    done({ frames: between, ms: shownAt - probe.pressed, streaming: !!document.querySelector('.send.streaming') });
  });
  if (document.querySelector(selector)) return settle();
  const seen = new MutationObserver(() => {
    if (!document.querySelector(selector)) return;
    seen.disconnect();
    settle();
  });
  seen.observe(document.body, { childList: true, subtree: true });
)JS";

TEST(ChatWindow, ALongReplyStreamsWhileTheTabBarAndTheCommandMenuAnswerWithinTwoFrames) {
  REQUIRE_DISPLAY();
  const auto tokens = markdown_tokens(20000);
  std::string reply;
  for (const auto& t : tokens) reply += t;
  auto release = std::make_shared<Gate>();
  FakeProviders providers;
  providers.script(lumox::test::kOllamaChatPath,
                   lumox::test::ndjson_reply(paced(lumox::test::ollama_stream(tokens), 40, release)));
  DesktopSandbox box;
  lumox::test::add_real_daemon_on_ollama(box, providers);
  lumox::test::SignedInDesktop desktop(box, kAda);
  WebDriverSession& s = desktop.session;
  ASSERT_TRUE(lumox::test::wait_signed_in(s));
  ASSERT_EQ(s.wait_until("return document.querySelector('select.model-pick')?.value"), "llama3.1:latest");
  ASSERT_EQ(s.execute(kFrameProbe), true);

  // The same clicks on the idle page first: the frames they take beyond the first are the
  // automation's own way of delivering a click, which no page can shorten.
  s.click_css(".tab-add");
  const int idle_menu = s.execute_async(kAnswerFrames, json::array({".tab-dropdown"}))["frames"].get<int>();
  s.click_css(".tab-add");
  ASSERT_EQ(s.wait_until("return !document.querySelector('.tab-dropdown')"), true);
  s.click_css(".cmd-trigger");
  const int idle_palette = s.execute_async(kAnswerFrames, json::array({".cmd-input"}))["frames"].get<int>();
  s.type(s.find_element(".cmd-input"), "\xEE\x80\x8C");  // Escape
  ASSERT_EQ(s.wait_until("return !document.querySelector('.cmd-overlay')"), true);
  // While the reply streams, a click reaches the screen at most two frames after it would on the
  // idle page.
  const auto allowed = [](int idle) { return idle + 2; };

  s.execute(R"JS(
    const field = document.querySelector('.composer textarea');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, 'write at length');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  )JS");
  ASSERT_EQ(s.wait_until("return (document.querySelector('.msg.assistant .md')?.textContent.length ?? 0) > 2000"), true)
      << "the reply did not start";

  // The reader scrolls up to read; the reply growing below does not pull the list back down.
  ASSERT_EQ(s.execute(R"JS(
    const list = document.querySelector('.messages');
    list.scrollTop = 0;
    return list.scrollHeight > list.clientHeight;
  )JS"),
            true);

  // On a machine this busy a single click now and then waits a frame longer for the processor;
  // the page must answer most of them within the two frames, and none of them far later.
  std::vector<int> menu_frames, palette_frames;
  json seen = json::array();
  for (int round = 0; round < 4; ++round) {
    s.click_css(".tab-add");
    json menu = s.execute_async(kAnswerFrames, json::array({".tab-dropdown"}));
    EXPECT_TRUE(menu["streaming"].get<bool>()) << "the reply ended before the click";
    menu_frames.push_back(menu["frames"].get<int>());
    seen.push_back(menu);
    s.click_css(".tab-add");
    ASSERT_EQ(s.wait_until("return !document.querySelector('.tab-dropdown')"), true);

    s.click_css(".cmd-trigger");
    json palette = s.execute_async(kAnswerFrames, json::array({".cmd-input"}));
    EXPECT_TRUE(palette["streaming"].get<bool>()) << "the reply ended before the click";
    palette_frames.push_back(palette["frames"].get<int>());
    seen.push_back(palette);
    s.type(s.find_element(".cmd-input"), "\xEE\x80\x8C");  // Escape
    ASSERT_EQ(s.wait_until("return !document.querySelector('.cmd-overlay')"), true);
  }
  const auto median = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const std::string answers = json({{"clicks", seen}, {"idle", {idle_menu, idle_palette}}}).dump();
  EXPECT_LE(median(menu_frames), allowed(idle_menu)) << answers;
  EXPECT_LE(median(palette_frames), allowed(idle_palette)) << answers;
  // Frames as long as a reparse of the whole reply still count as few frames: no click may wait
  // behind the reply for seconds (a reply parsed whole at every token held the first click for
  // 9 s here).
  for (const auto& click : seen) EXPECT_LT(click["ms"].get<double>(), 3000) << answers;
  EXPECT_EQ(s.execute("return document.querySelector('.messages').scrollTop"), 0);

  release->open();
  ASSERT_EQ(s.wait_until("return !document.querySelector('.send.streaming') || null", std::chrono::seconds(120)), true)
      << "the reply did not end";
  // What arrived in a burst is drawn over the frames that follow the stream's end.
  json shown = s.wait_until(R"JS(
    const md = document.querySelector('.msg.assistant .md');
    if (md.lastElementChild.outerHTML !== '<p>The end.</p>') return null;
    return { tables: md.querySelectorAll('table').length, code: md.querySelectorAll('.codeblock').length };
  )JS",
                            std::chrono::seconds(120));
  ASSERT_TRUE(shown.is_object()) << "the reply's last paragraph never showed";
  EXPECT_GT(shown["tables"].get<int>(), 100);
  EXPECT_EQ(shown["tables"], shown["code"]);
}

TEST(ChatWindow, AStoredChatOfAThousandMessagesOpensAtItsBottomWithEveryMessageInThePage) {
  REQUIRE_DISPLAY();
  const std::string chat = lumox::test::long_chat(1000).dump();
  FakeHttpServer daemon(
      [&](const lumox::test::RecordedRequest& r) { return lumox::test::stored_chat_daemon_reply(r, chat); });
  DesktopSandbox box;
  box.env["LUMOXD_URL"] = daemon.base_url();
  lumox::test::SignedInDesktop desktop(box, kAda);
  WebDriverSession& s = desktop.session;
  ASSERT_TRUE(lumox::test::wait_signed_in(s));

  s.click_css(".cmd-trigger");
  ASSERT_EQ(s.wait_until("return !!document.querySelector('.cmd-input')"), true);
  s.click(s.command("POST", "/element",
                    {{"using", "xpath"}, {"value", "//*[contains(@class, 'cmd-palette')]//*[text()='Long chat']"}})
              .begin()
              .value()
              .get<std::string>());
  // Settled: every message in the page, the list at its bottom for three frames running, and then
  // still there once every face of the page's fonts for the chat's (Latin) text is loaded: a face
  // that arrives late makes every code span grow, which must not leave the list above its bottom.
  // WebKit does not show a face it fetches for the page's text as loading in `document.fonts`, so
  // the test waits for the faces themselves.
  json opened = s.execute_async(R"JS(
    let still = 0, frames = 0, fontsStill = 0;
    const check = () => {
      const list = document.querySelector('.messages');
      const rows = list ? list.querySelectorAll('.msg').length : 0;
      const bottom = list && list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
      const latin = [...document.fonts].filter((f) => f.unicodeRange.startsWith('U+0-'));
      const loading = latin.filter((f) => f.status !== 'loaded').map((f) => `${f.family} ${f.weight}`);
      if (still < 3) still = rows === 1000 && bottom ? still + 1 : 0;
      else fontsStill = loading.length === 0 ? fontsStill + 1 : 0;
      if (++frames > 1200 && list)
        return done({ rows, bottom, still, fontsStill, loading,
                      top: list.scrollTop, height: list.scrollHeight, view: list.clientHeight });
      if (still < 3 || fontsStill < 10) return requestAnimationFrame(check);
      const last = list.lastElementChild.getBoundingClientRect(), box = list.getBoundingClientRect();
      done({ rows, bottom, lastShown: last.bottom <= box.bottom + 1 && last.top >= box.top - 1,
             text: list.lastElementChild.textContent, height: list.scrollHeight, view: list.clientHeight });
    };
    check();
  )JS");
  ASSERT_TRUE(opened.is_object()) << opened;
  EXPECT_EQ(opened["rows"], 1000);
  ASSERT_TRUE(opened.value("bottom", false)) << "the list did not stay at its bottom: " << opened;
  EXPECT_TRUE(opened.value("lastShown", false)) << opened;
  EXPECT_NE(opened.value("text", "").find("last line of 999"), std::string::npos) << opened;
  EXPECT_GT(opened["height"].get<int>(), 10 * opened["view"].get<int>()) << opened;
}

}  // namespace
