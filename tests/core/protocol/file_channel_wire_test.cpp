#include "core/protocol/file_channel_wire.h"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "tests/support/fault_kind.h"

namespace hx {
namespace {

using Control = FileChannelControl;
using Purpose = FileTransferPurposeWire;

const Uuid kId = *Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const Uuid kRoom = *Uuid::parse("00000000-0000-0000-0000-0000000000AA");
constexpr std::string_view kIdText = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(FileChannelWire, ControlFramesAreOneByteThenCompactJson) {
  const std::string id(kIdText);
  const std::pair<Control, std::string> cases[] = {
      {Control::Start{kId, {"a.txt", "b"}, -5, Purpose::Downloads{}},
       R"({"start":{"id":")" + id +
           R"(","names":["a.txt","b"],"total":-5,"purpose":{"downloads":{}}}})"},
      {Control::Start{kId, {}, 0, Purpose::Chat{kId, kRoom, "p", std::nullopt, "hi"}},
       R"({"start":{"id":")" + id + R"(","names":[],"total":0,"purpose":{"chat":{"requestID":")" +
           id + R"(","roomID":"00000000-0000-0000-0000-0000000000AA","project":"p","caption":"hi"}}}})"},
      {Control::File{kId, "a.txt", 18446744073709551615u},
       R"({"file":{"id":")" + id + R"(","name":"a.txt","size":18446744073709551615}})"},
      {Control::Checkpoint{kId, 1}, R"({"checkpoint":{"id":")" + id + R"(","serial":1}})"},
      {Control::Finish{kId, 4}, R"({"finish":{"id":")" + id + R"(","serial":4}})"},
      {Control::Receipt{kId, 4, true, std::vector<std::string>{"/d/a.txt"}, std::nullopt},
       R"({"receipt":{"id":")" + id + R"(","serial":4,"ok":true,"savedPaths":["/d/a.txt"]}})"},
      {Control::Receipt{kId, 0, false, std::nullopt, "Canceled"},
       R"({"receipt":{"id":")" + id + R"(","serial":0,"ok":false,"error":"Canceled"}})"},
      {Control::Cancel{kId, std::nullopt}, R"({"cancel":{"id":")" + id + R"("}})"},
      {Control::PullSelection{kId}, R"({"pullSelection":{"id":")" + id + R"("}})"},
      {Control::PullChatAttachment{kId, {kRoom, kId}},
       R"({"pullChatAttachment":{"id":")" + id +
           R"(","reference":{"room":"00000000-0000-0000-0000-0000000000AA","message":")" + id +
           R"("}}})"},
  };
  for (const auto& [control, json] : cases) {
    SCOPED_TRACE(json);
    const Bytes wire = FileChannelWire::encode(FileChannelFrame::Control{control});
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire[0], 0x01);
    EXPECT_EQ(textOf(wire).substr(1), json);
    EXPECT_EQ(FileChannelWire::decode(wire), FileChannelFrame(FileChannelFrame::Control{control}));
    EXPECT_EQ(control.id(), kId);
  }
}

TEST(FileChannelWire, ChunkFramesCarryTheIdInNetworkOrder) {
  const Bytes payload{1, 2, 3};
  const Bytes wire = FileChannelWire::encode(FileChannelFrame::Chunk{kId, payload});
  const Bytes expected{0x02, 0x6B, 0xA7, 0xB8, 0x10, 0x9D, 0xAD, 0x11, 0xD1, 0x80,
                       0xB4, 0x00, 0xC0, 0x4F, 0xD4, 0x30, 0xC8, 1,    2,    3};
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(FileChannelWire::decode(wire), FileChannelFrame(FileChannelFrame::Chunk{kId, payload}));

  // Exactly the header: a chunk with no bytes.
  const Bytes headerOnly(expected.begin(), expected.begin() + 17);
  EXPECT_EQ(FileChannelWire::decode(headerOnly), FileChannelFrame(FileChannelFrame::Chunk{kId, {}}));
  EXPECT_EQ(FileChannelWire::encodeChunk(kId, payload), expected);
}

TEST(FileChannelWire, FramingFaultsAreInvalidMessages) {
  Bytes shortChunk(16, 0);
  shortChunk[0] = 0x02;
  Bytes oversized(std::size_t(48 * 1024 + 1), 0);
  oversized[0] = 0x02;
  const std::pair<std::string_view, Bytes> cases[] = {
      {"empty", {}},
      {"type 0x00", {0x00, '{', '}'}},
      {"type 0x03", {0x03, '{', '}'}},
      {"chunk of 16 bytes", shortChunk},
      {"over the data-channel limit", oversized},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::faultKindOf<ConnectionFault>([&] { FileChannelWire::decode(message); }),
              ConnectionFault::Kind::invalidMessage);
  }
  Bytes largest(std::size_t(48 * 1024), 7);
  largest[0] = 0x02;
  EXPECT_NO_THROW(FileChannelWire::decode(largest));
}

TEST(FileChannelWire, ControlBodiesFollowTheJsonRules) {
  const std::string id(kIdText);
  const std::string lower = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::pair<std::string, Control> accepted[] = {
      {R"({"checkpoint":{"id":")" + lower + R"(","serial":2}})", Control::Checkpoint{kId, 2}},
      {R"({"receipt":{"id":")" + id + R"(","serial":1,"ok":true,"error":null,"x":1}})",
       Control::Receipt{kId, 1, true, std::nullopt, std::nullopt}},
      {R"({"start":{"id":")" + id + R"(","names":[],"total":-1,"purpose":{"downloads":{},"x":{}}}})",
       Control::Start{kId, {}, -1, Purpose::Downloads{}}},
      {R"({"unknown":{},"cancel":{"id":")" + id + R"("}})", Control::Cancel{kId, std::nullopt}},
  };
  for (const auto& [json, control] : accepted) {
    SCOPED_TRACE(json);
    EXPECT_EQ(decodeJson<Control>(json), control);
  }
  const std::string refused[] = {
      R"({"file":{"id":")" + id + R"(","name":"a","size":-1}})",
      R"({"file":{"id":"not-a-uuid","name":"a","size":1}})",
      R"({"checkpoint":{"id":")" + id + R"(","serial":1.5}})",
      R"({"receipt":{"id":")" + id + R"(","serial":1}})",
      R"({"cancel":[]})",
      R"({"start":{"id":")" + id + R"(","names":[],"total":0,"purpose":{}}})",
      R"({"start":{"id":")" + id +
          R"(","names":[],"total":0,"purpose":{"downloads":{},"clipboard":{}}}})",
      R"({"checkpoint":{"id":")" + id + R"(","serial":1})",  // truncated
  };
  for (const auto& json : refused) {
    SCOPED_TRACE(json);
    Bytes wire{0x01};
    wire.insert(wire.end(), json.begin(), json.end());
    EXPECT_THROW(FileChannelWire::decode(wire), DecodeError);
  }
  for (const auto json : {R"({})", R"({"cancel":{"id":"x"},"finish":{"id":"x","serial":1}})"}) {
    try {
      decodeJson<Control>(json);
      ADD_FAILURE() << json;
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
  }
}

TEST(FileTransferSignal, KindsAndOptionalFields) {
  const std::string id(kIdText);
  const FileTransferSignal minimal{kId, "close", {}, {}, {}, {}};
  EXPECT_EQ(minimal.text(), R"({"connectionID":")" + id + R"(","kind":"close"})");
  EXPECT_EQ(FileTransferSignal::fromText(minimal.text()), minimal);

  const FileTransferSignal candidate{kId, "candidate", {}, "candidate:1 1 udp 1 127.0.0.1 9 typ host",
                                     "0", 0};
  EXPECT_EQ(FileTransferSignal::fromText(candidate.text()), candidate);

  EXPECT_THROW(FileTransferSignal::fromText(R"({"connectionID":")" + id + R"("})"), DecodeError);
  EXPECT_THROW(FileTransferSignal::fromText(R"({"connectionID":")" + id +
                                            R"(","kind":"offer","candidateIndex":2147483648})"),
               DecodeError);
  EXPECT_THROW(FileTransferSignal::fromText("not json"), DecodeError);
}

}  // namespace
}  // namespace hx
