// How a terminal session's output is paced on its way from the program to the screen: every number
// of it, and the rule they serve, in one place. The window's reader threads, both ways to the page
// and the page's own scripts take their numbers from here (the page gets its share at start, in the
// bridge script).
//
// The rule. A session's reader thread counts what it hands over and the page counts what its
// terminal widget has parsed; text counts as the page counts it (UTF-16 code units,
// lumox/utf16_length.hpp). The page tells the window what it has taken in, in batches of
// kAckBatch (or sooner when a stream has nothing else waiting). When more than kBacklogPause is
// handed over and not taken in, the reader stops reading its terminal, and it reads again once no
// more than kBacklogResume is left; a program that writes faster than the widget parses then waits
// in its own writes, as on any slow terminal. While someone types on a line of the session (a key
// within kTypingSpell, a line end closing the spell) the marks are kTypingPause and kTypingResume,
// so that a key's echo waits behind a few milliseconds of parsing instead of tens. Nothing is
// dropped anywhere on the way: the marks bound what waits between the terminal and the screen (the
// widget itself throws away what is written to it once 50 MB are waiting), and the window is large
// enough that the widget never runs dry while an acknowledgement travels back.
//
// The other numbers size the pieces each stage takes at once; none of them holds text back. The
// last stage is the page's own: how much of its text a terminal widget parses in one write, and
// how long a hidden tab's widget parses before the page gets its turn, are in the front end's
// terminal/outputQueue.ts.
#pragma once

#include <chrono>
#include <cstddef>

namespace lumox::desktop::flow {

// The pause and resume marks of the rule above (UTF-16 code units), and the typing spell's.
inline constexpr std::size_t kBacklogPause = 512u << 10;
inline constexpr std::size_t kBacklogResume = 192u << 10;
// (Narrower marks, and smaller reads while typing, were measured too: what is then left ahead of an
// echo is mostly what the terminal itself buffers, and they made no difference on the screen.)
inline constexpr std::size_t kTypingPause = 32u << 10;
inline constexpr std::size_t kTypingResume = 12u << 10;
inline constexpr std::chrono::milliseconds kTypingSpell{1000};

// How much the page has taken in before it tells the window at once (UTF-16 code units).
inline constexpr std::size_t kAckBatch = 64u << 10;

// How much a reader thread asks of its terminal at once (bytes).
inline constexpr std::size_t kPtyReadBytes = 64u << 10;

// The scripts way (a page without its stream reader): what one call to the page carries at most,
// how many such calls may be with the page at once, and how little a stream may have waiting to go
// in a call of its own at once, behind only what the page already has (a key's echo). A key's echo
// waits behind what is with the page already, so the first two bound its delay; smaller calls
// cost the page more per byte.
inline constexpr std::size_t kScriptsCallBytes = 256u << 10;
inline constexpr int kScriptsCallsInFlight = 2;
inline constexpr std::size_t kScriptsSmallBacklog = 4096;

// The reader's way: how much text may be in a stream's ring, not yet read by the page (bytes).
inline constexpr std::size_t kRingBytes = 1u << 20;
// The most one turn of the page's main loop takes from one stream (bytes). Handing text to a
// terminal widget only queues it (the widget parses in slices of its own, on timers), so a large
// piece is short work for this turn, and each turn costs the page a string and a call: 8 KiB per
// turn made a flood cost the page twice the work per MB of larger pieces.
inline constexpr std::size_t kPageReadBytes = 256u << 10;
// A read of at least this many bytes marks a stream that is producing a lot, which the page then
// reads behind its own work (its answers, timers and painting), while a stream with a few bytes
// (a key's echo) goes first. Holding such a stream back for a millisecond to gather bigger pieces
// was tried: on a quiet machine it cost the flood a tenth of its rate and made it uneven.
inline constexpr std::size_t kPageBusyAfter = 2u << 10;

}  // namespace lumox::desktop::flow
