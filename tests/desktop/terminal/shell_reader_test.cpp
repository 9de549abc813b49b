// The reader thread's bookkeeping with a scripted terminal: what it emits, in which order, and which
// registration it removes at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/terminal/shell_registry.hpp"

namespace {

using namespace lumox::terminal;

// Hands out its pieces in order, one per read. A piece longer than the capacity is cut, and the
// rest of it is dropped. After the last piece, a read reports end of input (0), or an error when
// fail_at_end is set.
class ScriptedReader final : public PtyReader {
 public:
  explicit ScriptedReader(std::deque<std::string> pieces, bool fail_at_end = false)
      : pieces_(std::move(pieces)), fail_at_end_(fail_at_end) {}
  lumox::Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    if (pieces_.empty()) {
      if (fail_at_end_) return lumox::Error("read: Input/output error");
      return std::size_t{0};
    }
    std::string p = std::move(pieces_.front());
    pieces_.pop_front();
    const std::size_t n = std::min(p.size(), capacity);
    std::copy_n(p.data(), n, buffer);
    return n;
  }

 private:
  std::deque<std::string> pieces_;
  // When set, the end of the pieces is reported as a read error instead of an end of input.
  bool fail_at_end_;
};

// Its wait returns the same code or error each time, so a test chooses what the child's end looks
// like.
class FixedChild final : public PtyChild {
 public:
  explicit FixedChild(lumox::Result<std::uint32_t> code) : code_(std::move(code)) {}
  lumox::Result<std::uint32_t> wait() override { return code_; }

 private:
  lumox::Result<std::uint32_t> code_;
};

// Keeps each emitted event name and payload in the order emitted. The emitter captures this
// object, so the object must outlive the reader that emits through it.
struct Recorded {
  std::vector<std::pair<std::string, nlohmann::json>> events;
  EventEmitter emitter() {
    return [this](const std::string& e, const nlohmann::json& p) { events.emplace_back(e, p); };
  }
};

// Builds the reader's state from one new backlog, shared by the output that event_output makes for
// this id and by the state itself. Both sides then count the same bytes.
ReaderState reader_state(EventEmitter emit, const std::string& id, std::shared_ptr<ShellSessions> sessions,
                         std::uint64_t generation, std::unique_ptr<PtyReader> reader,
                         lumox::Result<std::uint32_t> code) {
  auto backlog = std::make_shared<Backlog>();
  // The page's data arrives as several pieces.
  return ReaderState{event_output(std::move(emit))(id, backlog),
                     id,
                     generation,
                     std::move(reader),
                     std::make_unique<FixedChild>(std::move(code)),
                     std::move(sessions),
                     backlog};
}

// Every reader built here runs under the id "t1", so its events are named shell-data:t1 and
// shell-exit:t1.
ReaderState state_for(std::shared_ptr<ShellSessions> sessions, std::uint64_t generation, Recorded& rec,
                      std::deque<std::string> pieces, lumox::Result<std::uint32_t> code, bool fail_at_end = false) {
  return reader_state(rec.emitter(), "t1", std::move(sessions), generation,
                      std::make_unique<ScriptedReader>(std::move(pieces), fail_at_end), std::move(code));
}

// The character é (C3 A9) is split across the first two pieces. The first event holds only "ab",
// and the held lead byte goes out with its partner in the second event, so no event carries half a
// character. The reader's generation, 4, matches the registered one, so the registration is
// removed.
TEST(ShellReader, EmitsDecodedOutputThenTheExitCodeThenRemovesItsSession) {
  auto sessions = std::make_shared<ShellSessions>();
  sessions->by_id["t1"].generation = 4;
  Recorded rec;
  shell_reader(state_for(sessions, 4, rec, {"ab\xC3", "\xA9", "!"}, std::uint32_t{3}));
  ASSERT_EQ(rec.events.size(), 4U);
  EXPECT_EQ(rec.events[0], std::make_pair(std::string("shell-data:t1"), nlohmann::json("ab")));
  EXPECT_EQ(rec.events[1], std::make_pair(std::string("shell-data:t1"), nlohmann::json("\xC3\xA9")));
  EXPECT_EQ(rec.events[2], std::make_pair(std::string("shell-data:t1"), nlohmann::json("!")));
  EXPECT_EQ(rec.events[3], std::make_pair(std::string("shell-exit:t1"), nlohmann::json(3)));
  EXPECT_TRUE(sessions->by_id.empty());
}

TEST(ShellReader, IsGoneFromTheRegistryWhenItsExitEventIsEmitted) {
  // A page that writes as soon as it sees the exit must get "shell not found", not a race.
  auto sessions = std::make_shared<ShellSessions>();
  sessions->by_id["t1"].generation = 1;
  std::size_t registered_at_exit = 99;
  shell_reader(reader_state(
      [&](const std::string& e, const nlohmann::json&) {
        // The count is taken inside the emitter, at the moment the exit event goes out, so it
        // shows the order of removal and emission.
        if (e == "shell-exit:t1") registered_at_exit = sessions->by_id.count("t1");
      },
      "t1", sessions, 1, std::make_unique<ScriptedReader>(std::deque<std::string>{"a"}), std::uint32_t{0}));
  EXPECT_EQ(registered_at_exit, 0U);
}

TEST(ShellReader, LeavesANewerSessionUnderTheSameIdRegistered) {
  auto sessions = std::make_shared<ShellSessions>();
  // The registration's generation, 9, differs from the reader's, 8, so the reader leaves it alone
  // and still emits its exit.
  sessions->by_id["t1"].generation = 9;  // registered again after this reader's session
  Recorded rec;
  shell_reader(state_for(sessions, 8, rec, {"x"}, std::uint32_t{0}));
  ASSERT_EQ(sessions->by_id.count("t1"), 1U);
  EXPECT_EQ(sessions->by_id["t1"].generation, 9U);
  EXPECT_EQ(rec.events.back().first, "shell-exit:t1");
}

TEST(ShellReader, TreatsAReadErrorAsTheEndAndAFailedWaitAsExitZero) {
  auto sessions = std::make_shared<ShellSessions>();
  Recorded rec;
  // The input ends on the first two bytes of a three-byte character, and then the read fails. The
  // held bytes are flushed as one replacement character, U+FFFD. The failed wait is reported as
  // exit code 0.
  shell_reader(state_for(sessions, 1, rec, {"\xE2\x82"}, lumox::Error("waitpid: No child processes"), true));
  ASSERT_EQ(rec.events.size(), 2U);
  EXPECT_EQ(rec.events[0].second, nlohmann::json("\xEF\xBF\xBD")) << "an unfinished character at the end";
  EXPECT_EQ(rec.events[1], std::make_pair(std::string("shell-exit:t1"), nlohmann::json(0)));
}

TEST(ShellReader, GoesOnWhenEmittingFails) {
  auto sessions = std::make_shared<ShellSessions>();
  int calls = 0;
  shell_reader(reader_state(
      [&](const std::string&, const nlohmann::json&) {
        ++calls;
        throw std::runtime_error("event name refused");
      },
      "bad id", sessions, 1, std::make_unique<ScriptedReader>(std::deque<std::string>{"a", "b"}), std::uint32_t{0}));
  // Each emit throws, yet the reader keeps going: two data events plus the exit event make three
  // calls.
  EXPECT_EQ(calls, 3);
}

// The reader's room while someone types: keys on a line narrow the window for a spell, Enter and
// the spell's end widen it again, and a reader held at the wide resume mark is held on to the
// narrow one.
TEST(Backlog, KeysOnALineNarrowTheWindowForASpellAndEnterOrTheSpellsEndWidensIt) {
  using namespace std::chrono_literals;
  // The test's clock starts an hour past the epoch. It reads `now` by reference, so moving `now`
  // moves the backlog's time.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  const auto clock = [&] { return now; };
  // A backlog of this size is past the narrow pause mark kTypingPause but still under the wide
  // one, kBacklogPause. Whether there is room therefore depends only on whether a typing spell is
  // running.
  const std::size_t between = (kTypingPause + kBacklogPause) / 2;  // over the narrow pause mark, under the wide
  struct Case {
    const char* why;
    std::vector<std::string> writes;
    std::chrono::milliseconds later;
    bool room;
  };
  const Case cases[] = {
      {"nothing typed", {}, 0ms, true},
      {"a key", {"k"}, 0ms, false},
      {"a key, the spell nearly over", {"k"}, kTypingSpell - 1ms, false},
      {"a key, the spell over", {"k"}, kTypingSpell, true},
      {"a line ended with Enter", {"ls -l\r"}, 0ms, true},
      {"keys, then Enter", {"l", "s", "\r"}, 0ms, true},
      {"Enter, then a key", {"\r", "q"}, 0ms, false},
      {"a pasted line that ends in a line feed", {"echo a\n"}, 0ms, true},
      {"an empty write", {""}, 0ms, true},
  };
  for (const auto& c : cases) {
    // Each case starts a new backlog holding `between` bytes. A key with no line end starts a
    // spell, and a carriage return or line feed at the end of a write ends it. A key typed after
    // Enter starts a new spell.
    Backlog backlog(kBacklogPause, kBacklogResume, clock);
    backlog.handed_over(between);
    for (const auto& w : c.writes) backlog.typed(w);
    now += c.later;
    EXPECT_EQ(backlog.has_room(), c.room) << c.why;
  }

  // Held above the wide mark, then typing starts: catching up to the wide resume mark is not enough.
  Backlog backlog(kBacklogPause, kBacklogResume, clock);
  // One byte over the wide pause mark, so the reader thread is held in wait_for_room.
  backlog.handed_over(kBacklogPause + 1);
  std::thread reader([&] { backlog.wait_for_room(); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!backlog.holding() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // If the reader was never held, it is released first so that the thread can be joined before the
  // test fails.
  if (!backlog.holding()) {
    backlog.release();
    reader.join();
    FAIL() << "the reader was never held";
  }
  backlog.typed("k");
  // This leaves exactly kBacklogResume outstanding. That would free a reader with no typing going
  // on, but the key just typed keeps the narrow marks in force.
  backlog.delivered(kBacklogPause + 1 - kBacklogResume);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(backlog.holding()) << "let go at the wide resume mark while a key waits for its echo";
  // Now kTypingResume is outstanding, the narrow resume mark. The reader is let go, and the join
  // returns.
  backlog.delivered(kBacklogResume - kTypingResume);
  reader.join();
  EXPECT_FALSE(backlog.holding());
}

}  // namespace
