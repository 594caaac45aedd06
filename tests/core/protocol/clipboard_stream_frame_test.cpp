#include "core/protocol/clipboard_stream_frame.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

using Frame = ClipboardStreamFrame;

TEST(ClipboardStreamFrame, WireForms) {
  const std::pair<Frame, std::string_view> cases[] = {
      {Frame::Start{{"a.txt", "a.txt"}, false},
       R"({"start":{"_0":["a.txt","a.txt"],"downloads":false}})"},
      {Frame::File{"b.bin", 18446744073709551615u},
       R"({"file":{"_0":"b.bin","_1":18446744073709551615}})"},
      {Frame::Bytes{{'h', 'i'}}, R"({"bytes":{"_0":"aGk="}})"},
      {Frame::Checkpoint{1}, R"({"checkpoint":{"_0":1}})"},
      {Frame::Finish{-3}, R"({"finish":{"_0":-3}})"},
      {Frame::Cancel{}, R"({"cancel":{}})"},
  };
  for (const auto& [frame, json] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(encodeJson(frame), json);
    EXPECT_EQ(decodeJson<Frame>(json), frame);
  }
  EXPECT_EQ(decodeJson<Frame>(R"({"via":1,"finish":{"_0":2,"extra":true}})"), Frame::Finish{2});
}

TEST(ClipboardStreamFrame, RefusedDocuments) {
  const std::string_view cases[] = {
      R"({"start":{"_0":["a"]}})",  // "downloads" is required even when false
      R"({"start":{"_0":"a","downloads":false}})",
      R"({"file":{"_0":"a"}})",
      R"({"file":{"_0":"a","_1":-1}})",
      R"({"file":{"_0":"a","_1":1.5}})",
      R"({"file":{"_0":"a","_1":18446744073709551616}})",
      R"({"bytes":{"_0":"aGk"}})",  // base64 without its padding
      R"({"bytes":{"_0":null}})",
      R"({"checkpoint":{"_0":"1"}})",
      R"({"finish":{"_0":9223372036854775808}})",
      R"({"cancel":null})",
      R"({"cancel":true})",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decodeJson<Frame>(text), DecodeError);
  }
  for (const auto text : {R"({"cancel":{},"finish":{"_0":1}})", R"({"other":{}})", "[]"}) {
    SCOPED_TRACE(text);
    try {
      decodeJson<Frame>(text);
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
  }
}

}  // namespace
}  // namespace hx
