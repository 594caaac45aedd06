// The stream-delta buffer on its own: what its sink is handed, and a buffer
// that goes away with a burst waiting. Its flushing rules as the chat host
// sees them are tested through the broker.

#include "host/codex/broker/codex_delta_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"

namespace hx {
namespace {

using Target = ChatStreamDeltaPayload::Target;
using std::chrono::milliseconds;

TEST(CodexDeltaBuffer, HandsOnTextsInFirstBufferedOrderAndSkipsEmptyOnes) {
  ManualEventLoop loop;
  std::vector<std::string> flushed;
  CodexDeltaBuffer buffer(loop, [&](const CodexDeltaBuffer::Key& key, std::string text) {
    flushed.push_back(key.threadID + "/" + key.itemID + ":" + text);
  });
  buffer.add("t", "turn", "a", Target::finalMessage, "1");
  buffer.add("t", "turn", "empty", Target::plan, "");
  buffer.add("u", "turn", "b", Target::reasoningText, "2");
  buffer.add("t", "turn", "a", Target::finalMessage, "3");
  // The same ids with another target are another key.
  buffer.add("t", "turn", "a", Target::commentary, "4");
  EXPECT_EQ(buffer.order().size(), 4u);
  EXPECT_EQ(buffer.pendingBytes(), 4u);

  buffer.flush(std::nullopt);
  EXPECT_EQ(flushed, (std::vector<std::string>{"t/a:13", "u/b:2", "t/a:4"}));
  EXPECT_TRUE(buffer.order().empty());
  EXPECT_EQ(buffer.pendingBytes(), 0u);
  loop.advance(milliseconds(100));
  EXPECT_EQ(flushed.size(), 3u) << "the stopped timer flushed again";
}

TEST(CodexDeltaBuffer, ASinkThatClearsTheBufferEndsTheFlush) {
  ManualEventLoop loop;
  std::vector<std::string> flushed;
  std::unique_ptr<CodexDeltaBuffer> buffer;
  buffer = std::make_unique<CodexDeltaBuffer>(loop, [&](const CodexDeltaBuffer::Key& key, std::string) {
    flushed.push_back(key.itemID);
    buffer->clear();
    // Buffered after the clear: kept for the next flush.
    buffer->add("t", "turn", "later", Target::finalMessage, "x");
  });
  buffer->add("t", "turn", "a", Target::finalMessage, "1");
  buffer->add("t", "turn", "b", Target::finalMessage, "2");
  buffer->flush("t");
  EXPECT_EQ(flushed, (std::vector<std::string>{"a"}));
  EXPECT_EQ(buffer->order().size(), 1u);
  EXPECT_EQ(buffer->pendingBytes(), 1u);
}

TEST(CodexDeltaBuffer, ABufferGoneBeforeItsTimerLeavesTheTimerNothingToDo) {
  ManualEventLoop loop;
  int flushes = 0;
  auto buffer =
      std::make_unique<CodexDeltaBuffer>(loop, [&](const CodexDeltaBuffer::Key&, std::string) { ++flushes; });
  buffer->add("t", "turn", "a", Target::finalMessage, "waiting");
  buffer.reset();
  loop.advance(milliseconds(100));
  EXPECT_EQ(flushes, 0);
}

}  // namespace
}  // namespace hx
