/*
 * Checks that a Reply gives its callback exactly one Answer. The first resolve or reject wins, and
 * later answers return false. Dropping every copy without an answer gives one rejection carrying
 * Reply::kDroppedText. Threads racing to answer still produce one answer per call. The file also
 * checks which names valid_event_name accepts.
 */
#include "lib/shell/reply.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/shell/events.hpp"

namespace lumox::desktop::shell {
namespace {

TEST(Reply, TheFirstAnswerWinsAndLaterOnesAreIgnored) {
  std::vector<Answer> got;
  Reply r([&](Answer a) { got.push_back(std::move(a)); });
  EXPECT_TRUE(r.resolve(42));
  EXPECT_FALSE(r.reject("late"));
  EXPECT_FALSE(r.resolve(1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].value, 42);
}

TEST(Reply, ACallDroppedWithoutAnAnswerIsRejectedOnce) {
  std::vector<Answer> got;
  {
    Reply r([&](Answer a) { got.push_back(std::move(a)); });
    Reply copy = r;  // copies share one call
  }
  // Both r and its copy were destroyed unanswered, yet the callback ran only once, with a
  // rejection.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].error, Reply::kDroppedText);
}

TEST(Reply, RacingThreadsAnswerExactlyOnce) {
  std::atomic<int> answers{0};
  for (int round = 0; round < 50; ++round) {
    Reply r([&](Answer) { answers++; });
    std::vector<std::thread> threads;
    // Each thread captures its own copy of r. Odd i resolves and even i rejects, so both kinds
    // race in every round, and 50 rounds must total exactly 50 answers.
    for (int i = 0; i < 8; ++i) threads.emplace_back([r, i] { i % 2 ? r.resolve(i) : r.reject("x"); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(answers.load(), 50);
}

TEST(EventName, AcceptsLettersDigitsOfAnyScriptAndTheFourMarks) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"deep-link", true},
      {"shell-data:tab_1", true},
      {"deep-link://new-url", true},
      {"Ünïcødé-名前-٣", true},
      {"", false},
      {"has space", false},
      {"dot.ted", false},
      {"semi;colon", false},
      {"quote\"", false},
      {"new\nline", false},
      {"\xff\xfe", false},
  };
  // The name is streamed into the failure message so that a failing case can be told apart from
  // the others.
  for (const auto& c : cases) EXPECT_EQ(lumox::desktop::shell::valid_event_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace lumox::desktop::shell
