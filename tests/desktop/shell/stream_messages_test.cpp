// The page's word that it reads event streams itself: the window takes it only from a reader that
// speaks the window's own protocol, so that a reader module left from another version of the
// program (an update replaces the program alone) gets its streams as scripts instead of a ring it
// would misread.
#include <gtest/gtest.h>

#include "lib/shell/core.hpp"
#include "lib/shell/stream_ring.hpp"

namespace lumox::desktop::shell {
namespace {

bool page_reads_streams_after(GVariant* params) {
  Core core;
  WebKitUserMessage* message = webkit_user_message_new("streams-ready", params);
  g_object_ref_sink(message);
  const bool handled = on_stream_message(core, message);
  g_object_unref(message);
  EXPECT_TRUE(handled);
  return core.page_reads_streams;
}

TEST(StreamMessages, OnlyAReaderOfTheWindowsOwnProtocolGetsStreams) {
  EXPECT_TRUE(page_reads_streams_after(g_variant_new_uint32(ring::kStreamProtocol)));
  // A reader from before protocols were named, one of another protocol, and a malformed word.
  EXPECT_FALSE(page_reads_streams_after(nullptr));
  EXPECT_FALSE(page_reads_streams_after(g_variant_new_uint32(ring::kStreamProtocol + 1)));
  EXPECT_FALSE(page_reads_streams_after(g_variant_new_string("2")));
}

}  // namespace
}  // namespace lumox::desktop::shell
