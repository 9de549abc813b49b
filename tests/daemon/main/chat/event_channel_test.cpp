#include "main/chat/event_channel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace lumox::chat {
namespace {

TEST(SseFrame, OneDataLinePerLineOfTheData) {
  struct Case {
    Event event;
    std::string wire;
  };
  const Case cases[] = {
      {{"token", "hello"}, "event: token\ndata: hello\n\n"},
      {{"done", ""}, "event: done\ndata: \n\n"},
      {{"token", "a\nb"}, "event: token\ndata: a\ndata: b\n\n"},
      {{"token", "a\n"}, "event: token\ndata: a\ndata: \n\n"},
      {{"token", "\n"}, "event: token\ndata: \ndata: \n\n"},
      {{"token", "a\r\nb"}, "event: token\ndata: a\ndata: b\n\n"},
      {{"token", "a\rb\r"}, "event: token\ndata: a\ndata: b\ndata: \n\n"},
      {{"token", "a\r\r\nb"}, "event: token\ndata: a\ndata: \ndata: b\n\n"},
      {{"error", "No Anthropic API key. Add one in Settings."},
       "event: error\ndata: No Anthropic API key. Add one in Settings.\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sse_frame(c.event), c.wire) << c.event.data;
}

// A token whose event costs a 64th of the channel's room, so that 64 of them fill it.
std::string tok(std::string text) {
  text.resize(EventChannel::kRoom / 64 - EventChannel::kEventCost - std::string_view("token").size(), '.');
  return text;
}
std::string tok(int i) { return tok(std::to_string(i)); }
std::string frame(const std::string& data) { return "event: token\ndata: " + data + "\n\n"; }

std::optional<http::Pieces> next_pieces_of(EventChannel& ch) {
  std::optional<http::Pieces> got;
  ch.next_pieces([&](std::optional<http::Pieces> s) { got = std::move(s); });
  return got;
}

std::optional<Event> receive_one(EventChannel& ch) {
  std::promise<std::optional<Event>> p;
  auto f = p.get_future();
  ch.receive([&](std::optional<Event> e) { p.set_value(std::move(e)); });
  return f.get();
}

TEST(EventChannel, AFullChannelHoldsTheSenderAndLosesNothing) {
  auto ch = EventChannel::make();
  EventSender sender(ch);
  int waits = 0;
  std::promise<bool> room;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(sender.send({"token", tok(i)}, [](bool) { FAIL(); }), EventChannel::SendResult::sent);
  }
  auto r = sender.send({"token", tok(64)}, [&](bool ok) { room.set_value(ok); });
  ASSERT_EQ(r, EventChannel::SendResult::wait);
  ++waits;
  EXPECT_EQ(ch->queued(), 65u);

  // Taking one event makes room: the held one is queued and the sender told so.
  EXPECT_EQ(receive_one(*ch)->data, tok(0));
  EXPECT_TRUE(room.get_future().get());
  for (int i = 65; i < 69; ++i) {
    std::promise<bool> more;
    if (sender.send({"token", tok(i)}, [&](bool ok) { more.set_value(ok); }) == EventChannel::SendResult::wait) {
      ++waits;
      EXPECT_EQ(receive_one(*ch)->data, tok(i - 64));
      EXPECT_TRUE(more.get_future().get());
    }
  }
  // The last event may be held too; closing the sender keeps it.
  (void)sender.send({"done", ""}, [](bool) {});
  sender.close();

  std::vector<std::string> rest;
  while (auto e = receive_one(*ch)) rest.push_back(e->name + ":" + e->data);
  ASSERT_EQ(rest.size(), 65u);
  EXPECT_EQ(rest.front(), "token:" + tok(5));
  EXPECT_EQ(rest[63], "token:" + tok(68));
  EXPECT_EQ(rest.back(), "done:");
  EXPECT_EQ(waits, 5);
}

// The room is counted in bytes: the hundreds of small tokens that one upstream read brings fit
// at once, and a token larger than the whole room still goes into an empty channel.
TEST(EventChannel, TheRoomIsCountedInBytesNotInEvents) {
  auto ch = EventChannel::make();
  EventSender sender(ch);
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(sender.send({"token", "1765000000000000000"}, [](bool) { FAIL(); }), EventChannel::SendResult::sent);
  }
  auto big = EventChannel::make();
  EventSender big_sender(big);
  EXPECT_EQ(big_sender.send({"token", std::string(2 * EventChannel::kRoom, 'x')}, [](bool) {}),
            EventChannel::SendResult::sent);
  EXPECT_EQ(big_sender.send({"token", "next"}, [](bool) {}), EventChannel::SendResult::wait);
  EXPECT_EQ(next_pieces_of(*big)->size(), 1u);
}

TEST(EventChannel, AWaitingReceiverGetsTheNextEventAndTheEnd) {
  auto ch = EventChannel::make();
  EventSender sender(ch);
  std::promise<std::optional<std::string>> first;
  ch->next([&](std::optional<std::string> s) { first.set_value(std::move(s)); });
  ASSERT_EQ(sender.send({"token", "x"}, [](bool) {}), EventChannel::SendResult::sent);
  EXPECT_EQ(first.get_future().get(), "event: token\ndata: x\n\n");

  std::promise<std::optional<std::string>> end;
  ch->next([&](std::optional<std::string> s) { end.set_value(std::move(s)); });
  sender.close();
  EXPECT_EQ(end.get_future().get(), std::nullopt);
}

TEST(EventChannel, AReceiverThatLeavesFailsTheSenderIncludingOneThatWaits) {
  auto ch = EventChannel::make();
  EventSender sender(ch);
  for (int i = 0; i < 64; ++i) (void)sender.send({"token", tok(i)}, [](bool) {});
  std::promise<bool> room;
  ASSERT_EQ(sender.send({"token", tok("held")}, [&](bool ok) { room.set_value(ok); }), EventChannel::SendResult::wait);
  ch->cancel();
  EXPECT_FALSE(room.get_future().get());
  EXPECT_EQ(sender.send({"done", ""}, [](bool) {}), EventChannel::SendResult::closed);
}

std::optional<http::Pieces> next_pieces(EventChannel& ch) {
  std::promise<std::optional<http::Pieces>> p;
  auto f = p.get_future();
  ch.next_pieces([&](std::optional<http::Pieces> s) { p.set_value(std::move(s)); });
  return f.get();
}

TEST(EventChannel, EventsSentInABatchReachAWaitingConnectionInOneHandOverWhenItEnds) {
  auto ch = EventChannel::make();
  EventSender sender(ch);
  int handovers = 0;
  std::optional<http::Pieces> got;
  ch->next_pieces([&](std::optional<http::Pieces> s) {
    ++handovers;
    got = std::move(s);
  });
  ch->begin_batch();
  for (const char* t : {"a", "b\nc", "d"}) {
    ASSERT_EQ(sender.send({"token", t}, [](bool) {}), EventChannel::SendResult::sent);
  }
  EXPECT_EQ(handovers, 0);
  ch->end_batch();
  EXPECT_EQ(handovers, 1);
  // Each event stays a piece of its own, so the connection frames each one as before.
  EXPECT_EQ(got, (http::Pieces{"event: token\ndata: a\n\n", "event: token\ndata: b\ndata: c\n\n",
                               "event: token\ndata: d\n\n"}));

  // Queued while the connection writes: the next hand-over carries all of them.
  (void)sender.send({"token", "e"}, [](bool) {});
  (void)sender.send({"done", ""}, [](bool) {});
  sender.close();
  EXPECT_EQ(next_pieces(*ch), (http::Pieces{"event: token\ndata: e\n\n", "event: done\ndata: \n\n"}));
  EXPECT_EQ(next_pieces(*ch), std::nullopt);
}

TEST(EventChannel, EventsBeingWrittenCountAgainstTheRoomUntilTheConnectionAsksAgain) {
  auto ch = EventChannel::make();
  EventSender sender(ch);
  for (int i = 0; i < 64; ++i) (void)sender.send({"token", tok(i)}, [](bool) {});
  auto all = next_pieces(*ch);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 64u);
  EXPECT_EQ(all->back(), frame(tok(63)));
  // The 64 are still being written: the next send waits.
  std::promise<bool> room;
  ASSERT_EQ(sender.send({"token", tok(64)}, [&](bool ok) { room.set_value(ok); }), EventChannel::SendResult::wait);
  auto f = room.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Asking for more says they were written: the held event is queued and handed over.
  EXPECT_EQ(next_pieces(*ch), (http::Pieces{frame(tok(64))}));
  EXPECT_TRUE(f.get());

  // Asking one event at a time counts that one in flight: 62 queued and 1 being written leave
  // room for one more.
  for (int i = 65; i < 65 + 63; ++i) {
    ASSERT_EQ(sender.send({"token", tok(i)}, [](bool) {}), EventChannel::SendResult::sent);
  }
  std::promise<std::optional<std::string>> one;
  ch->next([&](std::optional<std::string> s) { one.set_value(std::move(s)); });
  EXPECT_EQ(one.get_future().get(), frame(tok(65)));
  EXPECT_EQ(sender.send({"token", tok("fits")}, [](bool) {}), EventChannel::SendResult::sent);
  EXPECT_EQ(sender.send({"token", tok("waits")}, [](bool) {}), EventChannel::SendResult::wait);
}

// A sender woken by room sends on at once: what it sends then goes out with the held event.
TEST(EventChannel, WhatTheWokenSenderSendsJoinsTheHeldEventsHandOver) {
  auto ch = EventChannel::make();
  EventSender sender(ch);
  for (int i = 0; i < 64; ++i) (void)sender.send({"token", tok(i)}, [](bool) {});
  ASSERT_EQ(next_pieces(*ch)->size(), 64u);
  std::vector<EventChannel::SendResult> later;
  ASSERT_EQ(sender.send({"token", tok(64)},
                        [&](bool ok) {
                          ASSERT_TRUE(ok);
                          for (const char* t : {"65", "66"}) later.push_back(sender.send({"token", t}, [](bool) {}));
                        }),
            EventChannel::SendResult::wait);
  EXPECT_EQ(next_pieces(*ch),
            (http::Pieces{frame(tok(64)), "event: token\ndata: 65\n\n", "event: token\ndata: 66\n\n"}));
  using R = EventChannel::SendResult;
  EXPECT_EQ(later, (std::vector<R>{R::sent, R::sent}));
  sender.close();
  EXPECT_EQ(next_pieces(*ch), std::nullopt);
}

// The connection asks again from inside a hand-over, where the sender's lock may be held: the
// channel takes the request only when that needs no call back into the sender.
TEST(EventChannel, AskingQuietlyNeverWakesTheSenderAndDeclinesWhileAnEventIsHeld) {
  using Pieces = std::optional<http::Pieces>;
  struct Got {
    int calls = 0;
    Pieces pieces;
  };
  auto asker = [](Got& got) {
    return std::function<void(Pieces)>([&got](Pieces p) {
      ++got.calls;
      got.pieces = std::move(p);
    });
  };

  // Queued events are handed over at once; nothing queued leaves the request waiting for the next.
  {
    auto ch = EventChannel::make();
    EventSender sender(ch);
    (void)sender.send({"token", "a"}, [](bool) {});
    Got got;
    auto deliver = asker(got);
    EXPECT_TRUE(ch->next_pieces_quietly(deliver));
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.pieces, (http::Pieces{"event: token\ndata: a\n\n"}));
    Got later;
    auto deliver_later = asker(later);
    EXPECT_TRUE(ch->next_pieces_quietly(deliver_later));
    EXPECT_EQ(later.calls, 0);
    (void)sender.send({"token", "b"}, [](bool) {});
    EXPECT_EQ(later.calls, 1);
    EXPECT_EQ(later.pieces, (http::Pieces{"event: token\ndata: b\n\n"}));
  }
  // Inside a batch the request waits for the batch's end.
  {
    auto ch = EventChannel::make();
    EventSender sender(ch);
    ch->begin_batch();
    (void)sender.send({"token", "a"}, [](bool) {});
    Got got;
    auto deliver = asker(got);
    EXPECT_TRUE(ch->next_pieces_quietly(deliver));
    EXPECT_EQ(got.calls, 0);
    ch->end_batch();
    EXPECT_EQ(got.calls, 1);
  }
  // A closed sender with nothing queued ends the body.
  {
    auto ch = EventChannel::make();
    EventSender sender(ch);
    sender.close();
    Got got;
    auto deliver = asker(got);
    EXPECT_TRUE(ch->next_pieces_quietly(deliver));
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.pieces, std::nullopt);
  }
  // A held event is left alone (its sender must be told of room from outside the hand-over), and
  // the request declined, so that the connection asks the ordinary way on its next turn.
  {
    auto ch = EventChannel::make();
    EventSender sender(ch);
    for (int i = 0; i < 64; ++i) (void)sender.send({"token", tok(i)}, [](bool) {});
    ASSERT_EQ(next_pieces(*ch)->size(), 64u);
    bool woken = false;
    ASSERT_EQ(sender.send({"token", tok(64)}, [&](bool) { woken = true; }), EventChannel::SendResult::wait);
    Got got;
    auto deliver = asker(got);
    EXPECT_FALSE(ch->next_pieces_quietly(deliver));
    EXPECT_FALSE(woken);
    EXPECT_EQ(got.calls, 0);
    EXPECT_EQ(next_pieces(*ch), (http::Pieces{frame(tok(64))}));
    EXPECT_TRUE(woken);
  }
}

TEST(EventChannel, DroppingTheSenderEndsTheStreamAfterWhatIsQueued) {
  auto ch = EventChannel::make();
  {
    EventSender sender(ch);
    (void)sender.send({"error", "boom"}, [](bool) {});
  }
  EXPECT_EQ(receive_one(*ch)->name, "error");
  EXPECT_EQ(receive_one(*ch), std::nullopt);
}

}  // namespace
}  // namespace lumox::chat
