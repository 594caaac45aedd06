#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/codec/json_codec.h"
#include "core/protocol/chat_channel_assembler.h"
#include "core/protocol/chat_channel_signal.h"
#include "core/protocol/chat_channel_wire.h"
#include "core/protocol/connection_fault.h"
#include "tests/support/fault_kind.h"

namespace hx {
namespace {

namespace Wire = ChatChannelWire;

Bytes patterned(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// A chunk frame built by hand, so the receiver is tested apart from the sender.
Bytes chunk(const Uuid& id, std::uint32_t index, std::uint32_t count, std::size_t dataBytes,
            std::uint8_t fill = 0xAA) {
  Bytes f{Wire::chunkFrame};
  f.insert(f.end(), id.bytes().begin(), id.bytes().end());
  for (std::uint32_t v : {index, count}) {
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  f.insert(f.end(), dataBytes, fill);
  return f;
}

void expectInvalid(ChatChannelAssembler& a, Bytes frame, const char* name) {
  const auto fault = test::thrownFault([&] { a.ingest(std::move(frame)); });
  ASSERT_TRUE(fault) << name << ": accepted";
  EXPECT_EQ(fault->kind(), ConnectionFault::Kind::invalidMessage) << name;
  EXPECT_STREQ(fault->what(), "Invalid message.");
}

TEST(ChatChannelSignal, JsonForm) {
  const ChatChannelSignal s{.connectionID = *Uuid::parse("0a1b2c3d-0000-4000-8000-00000000abcd"),
                            .kind = "candidate",
                            .candidateSDP = "candidate:1 1 udp 1 127.0.0.1 9 typ host",
                            .candidateIndex = 0};
  EXPECT_EQ(encodeJson(s),
            R"({"connectionID":"0A1B2C3D-0000-4000-8000-00000000ABCD","kind":"candidate",)"
            R"("candidateSDP":"candidate:1 1 udp 1 127.0.0.1 9 typ host","candidateIndex":0})");
  EXPECT_EQ(decodeJson<ChatChannelSignal>(encodeJson(s)), s);
  for (
      const char* bad :
      {R"({"kind":"offer"})", R"({"connectionID":"0A1B2C3D-0000-4000-8000-00000000ABCD"})",
       R"({"connectionID":"x","kind":"offer"})",
       R"({"connectionID":"0A1B2C3D-0000-4000-8000-00000000ABCD","kind":"c","candidateIndex":2147483648})"}) {
    EXPECT_THROW(decodeJson<ChatChannelSignal>(bad), DecodeError) << bad;
  }
}

TEST(ChatChannelWire, MessageSizesAroundTheChunkSize) {
  const Uuid id = Uuid::random();
  const auto empty = Wire::encodeFrames({}, id);
  EXPECT_EQ(empty, std::vector<Bytes>{Bytes{0x01}});
  ChatChannelAssembler receiver;
  EXPECT_EQ(receiver.ingest(empty[0]), Bytes{}) << "the empty message arrives, not nothing";

  const auto one = Wire::encodeFrames(patterned(49152), id);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 49153u);
  EXPECT_EQ(one[0][0], 0x01);

  const auto two = Wire::encodeFrames(patterned(49153), id);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 49177u);
  EXPECT_EQ(two[1], chunk(id, 1, 2, 1, patterned(49153).back()));
}

TEST(ChatChannelWire, LargestMessageTakes342FramesAndOneMoreByteIsRefused) {
  const Bytes message = patterned(Wire::maxMessageBytes);
  const auto frames = Wire::encodeFrames(message, Uuid::random());
  EXPECT_EQ(frames.size(), 342u);
  ChatChannelAssembler a;
  std::optional<Bytes> out;
  for (const auto& f : frames) {
    ASSERT_FALSE(out);
    out = a.ingest(f);
  }
  EXPECT_EQ(out, message);
  EXPECT_EQ(a.pendingCount(), 0u);

  EXPECT_THROW(Wire::encodeFrames(patterned(Wire::maxMessageBytes + 1), Uuid::random()),
               ConnectionFault);
}

TEST(ChatChannelAssembler, ChunksInAnyOrderCompleteOnceInIndexOrder) {
  const Bytes message = patterned(5 * 49152 + 17);
  auto frames = Wire::encodeFrames(message, Uuid::random());
  std::mt19937 shuffle(7);
  std::ranges::shuffle(frames, shuffle);
  ChatChannelAssembler a;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_FALSE(a.ingest(frames[i]));
    EXPECT_FALSE(a.ingest(frames[i])) << "repeat of a chunk";
  }
  EXPECT_EQ(a.ingest(frames.back()), message);
  EXPECT_EQ(a.pendingCount(), 0u);
  EXPECT_EQ(a.pendingBytes(), 0u);
}

TEST(ChatChannelAssembler, RepeatedChunkKeepsTheFirstCopy) {
  const Uuid id = Uuid::random();
  ChatChannelAssembler a;
  EXPECT_FALSE(a.ingest(chunk(id, 0, 2, 3, 0x11)));
  EXPECT_FALSE(a.ingest(chunk(id, 0, 2, 3, 0x22)));
  EXPECT_EQ(a.ingest(chunk(id, 1, 2, 1, 0x33)), (Bytes{0x11, 0x11, 0x11, 0x33}));
}

TEST(ChatChannelAssembler, MalformedFramesAreRefusedWithoutCreatingAssemblies) {
  const Uuid id = Uuid::random();
  Bytes truncated = chunk(id, 0, 2, 0);
  truncated.pop_back();
  Bytes oversizedWhole(Wire::maxMessageBytes + 2, 0);
  oversizedWhole[0] = 0x01;
  const std::pair<const char*, Bytes> cases[] = {
      {"empty frame", {}},
      {"type 3", {0x03, 1, 2, 3}},
      {"type 0", {0x00}},
      {"24-byte header", truncated},
      {"count 0", chunk(id, 0, 0, 1)},
      {"count 513", chunk(id, 0, 513, 1)},
      {"index equal to count", chunk(id, 2, 2, 1)},
      {"chunk over 49152 bytes", chunk(id, 0, 2, 49153)},
      {"whole message over 16 MiB", oversizedWhole},
  };
  ChatChannelAssembler a;
  for (const auto& [name, frame] : cases) expectInvalid(a, frame, name);
  EXPECT_EQ(a.pendingCount(), 0u);
  EXPECT_EQ(a.ingest(chunk(id, 0, 1, 2, 0x44)), (Bytes{0x44, 0x44})) << "count 1 completes at once";
}

TEST(ChatChannelAssembler, CountDisagreeingWithTheFirstChunkIsRefused) {
  const Uuid id = Uuid::random();
  ChatChannelAssembler a;
  EXPECT_FALSE(a.ingest(chunk(id, 0, 3, 1)));
  expectInvalid(a, chunk(id, 1, 4, 1), "count 4 after count 3");
  EXPECT_FALSE(a.ingest(chunk(id, 1, 3, 1)));
  EXPECT_TRUE(a.ingest(chunk(id, 2, 3, 1)));
}

TEST(ChatChannelAssembler, AThirtyThirdMessageEvictsTheOldest) {
  ChatChannelAssembler a;
  std::vector<Uuid> ids(33);
  for (auto& id : ids) {
    id = Uuid::random();
    EXPECT_FALSE(a.ingest(chunk(id, 0, 2, 10)));
  }
  EXPECT_EQ(a.pendingCount(), 32u);
  EXPECT_FALSE(a.isPending(ids[0]));
  EXPECT_TRUE(a.isPending(ids[32]));

  // The evicted message's last chunk starts a fresh assembly that lacks chunk 0.
  EXPECT_FALSE(a.ingest(chunk(ids[0], 1, 2, 10)));
  EXPECT_TRUE(a.isPending(ids[0]));
  EXPECT_FALSE(a.isPending(ids[1]));
  EXPECT_TRUE(a.ingest(chunk(ids[2], 1, 2, 10))) << "others unaffected";
}

TEST(ChatChannelAssembler, MessageOverflowingSixteenMebibytesIsDropped) {
  const Uuid id = Uuid::random();
  ChatChannelAssembler a;
  for (std::uint32_t i = 0; i < 341; ++i) ASSERT_FALSE(a.ingest(chunk(id, i, 400, 49152)));
  expectInvalid(a, chunk(id, 341, 400, 49152), "the 342nd full chunk");
  EXPECT_FALSE(a.isPending(id));
  EXPECT_EQ(a.pendingBytes(), 0u);
}

TEST(ChatChannelAssembler, PendingBytesPerChannelAreCapped) {
  // Three messages that never finish, each just under 16 MiB: the third pushes
  // the oldest out rather than letting the channel hold 48 MiB.
  ChatChannelAssembler a;
  const Uuid first = Uuid::random(), second = Uuid::random(), third = Uuid::random();
  for (const Uuid& id : {first, second, third}) {
    for (std::uint32_t i = 0; i < 340; ++i) {
      ASSERT_FALSE(a.ingest(chunk(id, i, 342, 49152)));
      ASSERT_LE(a.pendingBytes(), ChatChannelAssembler::maxPendingBytes);
    }
  }
  EXPECT_FALSE(a.isPending(first));
  EXPECT_TRUE(a.isPending(second));
  EXPECT_TRUE(a.isPending(third));

  a.reset();
  EXPECT_EQ(a.pendingCount(), 0u);
  EXPECT_EQ(a.pendingBytes(), 0u);
}

}  // namespace
}  // namespace hx
