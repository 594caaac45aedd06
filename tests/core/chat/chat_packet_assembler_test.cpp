#include "core/chat/chat_packet_assembler.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

const MonotonicTime kStart = monotonicAt(1000);

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A result packet whose JSON is a little over `size` bytes.
ChatPacket resultPacket(std::string kind, std::size_t size) {
  return ChatPacket{.kind = std::move(kind),
                    .project = "p",
                    .gitResult = GitOperationResult{.diff = std::string(size, 'd')}};
}

std::vector<ChatPacket> partsOf(const ChatPacket& inner) {
  return workspaceParts(bytesOf(encodeJson(inner)));
}

TEST(WorkspaceParts, CutsAtTheChunkSize) {
  const auto small = partsOf(resultPacket("gitResult", 10));
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].kind, "workspacePart");
  EXPECT_EQ(small[0].fragment->offset, 0);
  EXPECT_EQ(small[0].fragment->total,
            static_cast<std::int64_t>(encodeJson(resultPacket("gitResult", 10)).size()));
  // Nothing else is set on a part.
  EXPECT_EQ(encodeJson(small[0]).find("\"project\""), std::string::npos);

  const Bytes most(ChatPacketFragment::maxPacketBytes, 'x');
  const auto parts = workspaceParts(most);
  ASSERT_EQ(parts.size(), 86u);
  EXPECT_EQ(parts.back().fragment->bytes.size(), 8192u);
  EXPECT_EQ(parts.back().fragment->offset, 85 * 24576);
  for (const auto& part : parts) EXPECT_EQ(part.request, parts[0].request);
  EXPECT_NE(partsOf(resultPacket("gitResult", 10))[0].request, small[0].request);

  EXPECT_TRUE(workspaceParts(Bytes(ChatPacketFragment::maxPacketBytes + 1, 'x')).empty());
  EXPECT_TRUE(workspaceParts(Bytes{}).empty());
}

TEST(ChatPacketAssembler, ReassemblesInOrderOnly) {
  const ChatPacket inner = resultPacket("gitResult", 60000);
  const auto parts = partsOf(inner);
  ASSERT_EQ(parts.size(), 3u);

  {
    ChatPacketAssembler assembler;
    EXPECT_FALSE(assembler.ingest(parts[0], kStart));
    EXPECT_FALSE(assembler.ingest(parts[1], kStart));
    EXPECT_EQ(assembler.pendingCount(), 1u);
    const auto done = assembler.ingest(parts[2], kStart);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, inner);
    EXPECT_EQ(assembler.pendingCount(), 0u);
  }
  {
    // Out of order: the third before the second drops everything.
    ChatPacketAssembler assembler;
    EXPECT_FALSE(assembler.ingest(parts[0], kStart));
    EXPECT_FALSE(assembler.ingest(parts[2], kStart));
    EXPECT_EQ(assembler.pendingCount(), 0u);
    EXPECT_FALSE(assembler.ingest(parts[1], kStart));
    EXPECT_FALSE(assembler.ingest(parts[2], kStart));
    EXPECT_EQ(assembler.pendingCount(), 0u);
    // A fresh start at offset 0 under the same id is a new partial.
    EXPECT_FALSE(assembler.ingest(parts[0], kStart));
    EXPECT_FALSE(assembler.ingest(parts[1], kStart));
    EXPECT_TRUE(assembler.ingest(parts[2], kStart));
  }
  {
    // A duplicate piece drops the partial too.
    ChatPacketAssembler assembler;
    EXPECT_FALSE(assembler.ingest(parts[0], kStart));
    EXPECT_FALSE(assembler.ingest(parts[1], kStart));
    EXPECT_FALSE(assembler.ingest(parts[1], kStart));
    EXPECT_FALSE(assembler.ingest(parts[2], kStart));
    EXPECT_EQ(assembler.pendingCount(), 0u);
  }
}

TEST(ChatPacketAssembler, SingleFragmentAndAcceptedKinds) {
  for (const char* kind : {"gitResult", "modelConfigResult", "modelConfigChanged", "turnChanges",
                           "syncCatalog", "traceUpdated", "threadSettingsChanged", "sideChatReply",
                           "threadDelta", "approvalRequest", "archivedThreadsResult"}) {
    ChatPacketAssembler assembler;
    const auto done = assembler.ingest(partsOf(resultPacket(kind, 10))[0], kStart);
    ASSERT_TRUE(done) << kind;
    EXPECT_EQ(done->kind, kind);
  }
  for (const char* kind : {"lines", "text", "workspacePart", "GitResult"}) {
    ChatPacketAssembler assembler;
    EXPECT_FALSE(assembler.ingest(partsOf(resultPacket(kind, 10))[0], kStart)) << kind;
    EXPECT_EQ(assembler.pendingCount(), 0u);
  }
  // Bytes that are no packet complete to nothing.
  ChatPacketAssembler assembler;
  EXPECT_FALSE(assembler.ingest(workspaceParts(bytesOf(R"({"kind":"gitResult"})"))[0], kStart));
  EXPECT_FALSE(assembler.ingest(workspaceParts(bytesOf("not json"))[0], kStart));
}

ChatPacket fragmentPacket(Uuid request, std::int64_t offset, std::int64_t total, std::size_t size) {
  return ChatPacket{.kind = "workspacePart",
                    .request = request,
                    .fragment = ChatPacketFragment{offset, total, Bytes(size, 'x')}};
}

TEST(ChatPacketAssembler, RefusesPiecesOutsideTheLimits) {
  const Uuid id = Uuid::random();
  const struct {
    const char* name;
    std::int64_t offset;
    std::int64_t total;
    std::size_t size;
  } refused[] = {
      {"a total above 2 MiB", 0, 2097153, 100}, {"a total of zero", 0, 0, 1},
      {"a negative total", 0, -5, 1},           {"a first piece not at offset 0", 100, 1000, 100},
      {"an empty piece", 0, 1000, 0},           {"a piece over 24576 bytes", 0, 100000, 24577},
      {"a piece past the total", 0, 50, 60},
  };
  for (const auto& r : refused) {
    ChatPacketAssembler assembler;
    EXPECT_FALSE(assembler.ingest(fragmentPacket(id, r.offset, r.total, r.size), kStart)) << r.name;
    EXPECT_EQ(assembler.pendingCount(), 0u) << r.name;
  }

  // A later piece announcing another total drops the partial.
  ChatPacketAssembler assembler;
  EXPECT_FALSE(assembler.ingest(fragmentPacket(id, 0, 1000, 100), kStart));
  EXPECT_EQ(assembler.pendingCount(), 1u);
  EXPECT_FALSE(assembler.ingest(fragmentPacket(id, 100, 2000, 100), kStart));
  EXPECT_EQ(assembler.pendingCount(), 0u);
}

TEST(ChatPacketAssembler, AtMostEightInProgress) {
  ChatPacketAssembler assembler;
  std::vector<Uuid> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(Uuid::random());
    EXPECT_FALSE(assembler.ingest(fragmentPacket(ids.back(), 0, 1000, 100), kStart));
  }
  EXPECT_EQ(assembler.pendingCount(), 8u);
  EXPECT_FALSE(assembler.ingest(fragmentPacket(Uuid::random(), 0, 1000, 100), kStart));
  EXPECT_EQ(assembler.pendingCount(), 8u);
  // The next piece of one of the eight is taken.
  EXPECT_FALSE(assembler.ingest(fragmentPacket(ids[3], 100, 1000, 100), kStart));
  EXPECT_EQ(assembler.pendingCount(), 8u);
  EXPECT_FALSE(assembler.ingest(fragmentPacket(ids[3], 300, 1000, 100), kStart));
  EXPECT_EQ(assembler.pendingCount(), 7u);
}

TEST(ChatPacketAssembler, ExpiresOnTheMonotonicClock) {
  const auto parts = partsOf(resultPacket("gitResult", 30000));
  ASSERT_EQ(parts.size(), 2u);
  const Uuid other = Uuid::random();
  {
    ChatPacketAssembler assembler;
    EXPECT_FALSE(assembler.ingest(parts[0], kStart));
    // Any fragment drives the expiry, whatever its request.
    EXPECT_FALSE(assembler.ingest(fragmentPacket(other, 0, 1000, 100), monotonicAt(1000 + 29.9)));
    EXPECT_EQ(assembler.pendingCount(), 2u);
    EXPECT_TRUE(assembler.ingest(parts[1], monotonicAt(1000 + 29.95)));
  }
  {
    ChatPacketAssembler assembler;
    EXPECT_FALSE(assembler.ingest(parts[0], kStart));
    // A packet without a fragment changes nothing, old partials included.
    EXPECT_FALSE(assembler.ingest(ChatPacket{.kind = "workspacePart"}, monotonicAt(1000 + 60)));
    EXPECT_EQ(assembler.pendingCount(), 1u);
    EXPECT_FALSE(assembler.ingest(fragmentPacket(other, 0, 1000, 100), monotonicAt(1000 + 30)));
    EXPECT_EQ(assembler.pendingCount(), 1u);  // only the new one
    EXPECT_FALSE(assembler.ingest(parts[1], monotonicAt(1000 + 30)));
  }
  {
    // Each accepted piece renews the partial.
    ChatPacketAssembler assembler;
    const Uuid id = Uuid::random();
    EXPECT_FALSE(assembler.ingest(fragmentPacket(id, 0, 300, 100), kStart));
    EXPECT_FALSE(assembler.ingest(fragmentPacket(id, 100, 300, 100), monotonicAt(1000 + 25)));
    EXPECT_FALSE(assembler.ingest(fragmentPacket(id, 200, 300, 99), monotonicAt(1000 + 50)));
    EXPECT_EQ(assembler.pendingCount(), 1u);
  }
}

}  // namespace
}  // namespace hx
