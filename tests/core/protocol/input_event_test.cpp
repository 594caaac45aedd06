#include "core/protocol/input_event.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/input_packet.h"
#include "tests/support/fault_kind.h"
#include "tests/support/special_numbers.h"

namespace hx {
namespace {

using test::naN;
using test::inf;
const NormalizedPoint middle{0.5, 0.5};

std::optional<ConnectionFault::Kind> faultOf(const InputEvent& event) {
  return test::faultKindOf<ConnectionFault>([&] { event.validate(); });
}

TEST(NormalizedPoint, ValidOnlyInsideTheClosedUnitSquare) {
  const std::pair<NormalizedPoint, bool> cases[] = {
      {{0, 0}, true},          {{1, 1}, true},
      {{0.5, 0.25}, true},     {{1.0000001, 0.5}, false},
      {{-0.0001, 0.5}, false}, {{0.5, -0.0001}, false},
      {{naN, 0.5}, false},     {{0.5, inf}, false},
      {{-inf, 0.5}, false},
  };
  for (const auto& [point, valid] : cases) {
    EXPECT_EQ(point.isValid(), valid) << point.x << "," << point.y;
  }
}

TEST(KeyModifiers, KeepsUnnamedBitsAndWorksAsASet) {
  EXPECT_EQ((KeyModifiers::shift | KeyModifiers::command).rawValue, 9u);
  const auto unnamed = decodeJson<KeyModifiers>("64");
  EXPECT_EQ(unnamed.rawValue, 64u);
  EXPECT_EQ(encodeJson(unnamed), "64");
  EXPECT_THROW(decodeJson<KeyModifiers>("-1"), DecodeError);
  EXPECT_THROW(decodeJson<KeyModifiers>("{\"rawValue\":1}"), DecodeError);

  KeyModifiers held = KeyModifiers::shift | KeyModifiers::option;
  EXPECT_TRUE(held.contains(KeyModifiers::shift));
  EXPECT_FALSE(held.contains(KeyModifiers::shift | KeyModifiers::control));
  EXPECT_TRUE(KeyModifiers::option.isSubset(held));
  EXPECT_TRUE(held.isDisjoint(KeyModifiers::command | KeyModifiers::capsLock));
  EXPECT_EQ(held - KeyModifiers::shift, KeyModifiers::option);
  EXPECT_EQ(held ^ (KeyModifiers::option | KeyModifiers::control),
            KeyModifiers::shift | KeyModifiers::control);
  held.remove(KeyModifiers::shift | KeyModifiers::option);
  EXPECT_TRUE(held.isEmpty());
  held.insert(KeyModifiers::capsLock);
  EXPECT_EQ(held.rawValue, 16u);
}

TEST(SimulatorTouchPhase, OnlyZeroToTwo) {
  EXPECT_EQ(fromRawValue<SimulatorTouchPhase>(std::uint64_t{1}), SimulatorTouchPhase::moved);
  EXPECT_EQ(fromRawValue<SimulatorTouchPhase>(std::uint64_t{3}), std::nullopt);
  for (auto text : {"3", "-1", "1.5", "\"1\""}) {
    EXPECT_THROW(decodeJson<SimulatorTouchPhase>(text), DecodeError) << text;
  }
}

struct ValidateCase {
  std::string_view name;
  InputEvent event;
  std::optional<ConnectionFault::Kind> fault;
};

TEST(InputEvent, ValidateReportsTheFaultOfEachCase) {
  using K = ConnectionFault::Kind;
  using E = InputEvent;
  const ValidateCase cases[] = {
      {"move inside", E::Move{{1, 0}}, std::nullopt},
      {"move outside", E::Move{{1.0000001, 0.5}}, K::invalidCoordinate},
      {"move NaN", E::Move{{naN, 0.5}}, K::invalidCoordinate},
      {"touch inside", E::SimulatorTouch{SimulatorTouchPhase::moved, middle, middle}, std::nullopt},
      {"touch second point outside",
       E::SimulatorTouch{SimulatorTouchPhase::began, middle, NormalizedPoint{0.5, 2}},
       K::invalidCoordinate},
      {"button ok", E::Button{2, true, middle, 3}, std::nullopt},
      {"button index 3", E::Button{3, true, middle, 1}, K::invalidMessage},
      {"button index -1", E::Button{-1, true, middle, 1}, K::invalidMessage},
      {"button clicks 0", E::Button{0, true, middle, 0}, K::invalidMessage},
      {"button clicks 4", E::Button{0, true, middle, 4}, K::invalidMessage},
      // Off-surface buttons and scrolls are malformed messages, not coordinates.
      {"button outside", E::Button{0, true, {1.5, 0.5}, 1}, K::invalidMessage},
      {"scroll at the limit", E::Scroll{4096, -4096, 4, 3, middle}, std::nullopt},
      {"scroll without momentum", E::Scroll{0, 0, 0, std::nullopt, std::nullopt}, std::nullopt},
      {"scroll dx 4096.5", E::Scroll{4096.5, 0, 0, std::nullopt, std::nullopt}, K::invalidMessage},
      {"scroll dy infinite", E::Scroll{0, -inf, 0, std::nullopt, std::nullopt}, K::invalidMessage},
      {"scroll dx NaN", E::Scroll{naN, 0, 0, std::nullopt, std::nullopt}, K::invalidMessage},
      {"scroll phase 5", E::Scroll{0, 0, 5, std::nullopt, std::nullopt}, K::invalidMessage},
      {"scroll phase -1", E::Scroll{0, 0, -1, std::nullopt, std::nullopt}, K::invalidMessage},
      {"scroll momentum 4", E::Scroll{0, 0, 2, 4, std::nullopt}, K::invalidMessage},
      {"scroll point outside", E::Scroll{0, 0, 2, std::nullopt, NormalizedPoint{-1, 0}},
       K::invalidMessage},
      {"key 231", E::Key{231, true, {}, false}, std::nullopt},
      {"key 232", E::Key{232, true, {}, false}, K::invalidMessage},
      {"text 32768 bytes", E::Text{std::string(32768, 'a')}, std::nullopt},
      {"text of 16384 two-byte characters", E::Text{[] {
         std::string s;
         for (int i = 0; i < 16384; ++i) s += "\xC3\xA9";
         return s;
       }()},
       std::nullopt},
      {"text 32769 bytes", E::Text{std::string(32769, 'a')}, K::oversizedMessage},
      {"home", E::SimulatorHome{}, std::nullopt},
      {"release all", E::ReleaseAll{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(faultOf(c.event), c.fault) << c.name;
  }
}

TEST(InputEvent, EveryCaseRoundTripsInItsWireForm) {
  using E = InputEvent;
  const std::pair<InputEvent, std::string_view> cases[] = {
      {E::SimulatorHome{}, R"({"simulatorHome":{}})"},
      {E::SimulatorTouch{SimulatorTouchPhase::ended, {0.25, 0.5}, std::nullopt},
       R"({"simulatorTouch":{"_0":2,"_1":{"x":0.25,"y":0.5}}})"},
      {E::SimulatorTouch{SimulatorTouchPhase::moved, {0, 1}, NormalizedPoint{1, 0}},
       R"({"simulatorTouch":{"_0":1,"_1":{"x":0.0,"y":1.0},"_2":{"x":1.0,"y":0.0}}})"},
      {E::Move{{0.5, 0.75}}, R"({"move":{"_0":{"x":0.5,"y":0.75}}})"},
      {E::Button{1, true, {0.5, 0.5}, 2},
       R"({"button":{"index":1,"down":true,"point":{"x":0.5,"y":0.5},"clicks":2}})"},
      {E::Scroll{-3.5, 12, 2, std::nullopt, std::nullopt},
       R"({"scroll":{"dx":-3.5,"dy":12.0,"phase":2}})"},
      {E::Scroll{1, 2, 0, 3, NormalizedPoint{0.5, 0.5}},
       R"({"scroll":{"dx":1.0,"dy":2.0,"phase":0,"momentum":3,"point":{"x":0.5,"y":0.5}}})"},
      {E::Key{4, false, KeyModifiers::shift | KeyModifiers::command, true},
       R"({"key":{"hid":4,"down":false,"modifiers":9,"isRepeat":true}})"},
      {E::Text{"h\xC3\xA9"}, "{\"text\":{\"_0\":\"h\xC3\xA9\"}}"},
      {E::ReleaseAll{}, R"({"releaseAll":{}})"},
  };
  for (const auto& [event, text] : cases) {
    EXPECT_EQ(encodeJson(event), text);
    EXPECT_EQ(decodeJson<InputEvent>(text), event) << text;
  }
}

TEST(InputEvent, DecodingCountsOnlyCaseKeysAndChecksTypes) {
  EXPECT_TRUE(
      decodeJson<InputEvent>(R"({"simulatorHome":{"extra":1}})").is<InputEvent::SimulatorHome>());
  const auto move = decodeJson<InputEvent>(R"({"note":true,"move":{"_0":{"x":0.1,"y":0.2}}})");
  ASSERT_TRUE(move.is<InputEvent::Move>());
  EXPECT_EQ(move.get<InputEvent::Move>()->point, (NormalizedPoint{0.1, 0.2}));
  // Out-of-range coordinates decode; validation is the receiver's separate step.
  EXPECT_EQ(decodeJson<InputEvent>(R"({"move":{"_0":{"x":7,"y":-2}}})"),
            InputEvent(InputEvent::Move{{7, -2}}));

  for (auto text : {"{}", R"({"move":{"_0":{"x":0,"y":0}},"key":{}})", R"({"unknown":{}})"}) {
    try {
      decodeJson<InputEvent>(text);
      ADD_FAILURE() << text;
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
  }

  const std::string_view refused[] = {
      R"({"releaseAll":[]})",
      R"({"move":5})",
      R"({"move":{}})",
      R"({"move":{"_0":{"x":"0.5","y":0}}})",
      R"({"move":{"_0":{"x":0.5}}})",
      R"({"button":{"index":1.5,"down":true,"point":{"x":0,"y":0},"clicks":1}})",
      R"({"button":{"index":0,"down":1,"point":{"x":0,"y":0},"clicks":1}})",
      R"({"button":{"index":0,"down":true,"point":{"x":0,"y":0},"clicks":null}})",
      R"({"button":{"index":9223372036854775808,"down":true,"point":{"x":0,"y":0},"clicks":1}})",
      R"({"scroll":{"dx":1,"dy":1,"phase":2,"momentum":"2"}})",
      R"({"key":{"hid":65536,"down":true,"modifiers":0,"isRepeat":false}})",
      R"({"key":{"hid":-1,"down":true,"modifiers":0,"isRepeat":false}})",
      R"({"key":{"hid":4,"down":true,"modifiers":-1,"isRepeat":false}})",
      R"({"text":{"_0":5}})",
      R"({"simulatorTouch":{"_0":3,"_1":{"x":0,"y":0}}})",
  };
  for (auto text : refused) EXPECT_THROW(decodeJson<InputEvent>(text), DecodeError) << text;
}

TEST(InputPacket, OptionalFieldsAreLeftOutAndNullReadsAsAbsent) {
  const Uuid session = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  const InputPacket bare{.sessionID = session, .sequence = 7, .event = InputEvent::ReleaseAll{}};
  const std::string text = encodeJson(bare);
  EXPECT_EQ(text, R"({"sessionID":"0F8FAD5B-D9CB-469F-A165-70867728950E","sequence":7,)"
                  R"("event":{"releaseAll":{}}})");
  EXPECT_EQ(decodeJson<InputPacket>(text), bare);
  EXPECT_EQ(decodeJson<InputPacket>(
                R"({"sessionID":"0f8fad5b-d9cb-469f-a165-70867728950e","sequence":7,)"
                R"("event":{"releaseAll":{}},"surfaceID":null,"pointerSequence":null,)"
                R"("hostTime":null})"),
            bare);

  InputPacket full = bare;
  full.surfaceID = Uuid::random();
  full.pointerSequence = std::numeric_limits<std::uint64_t>::max();
  full.hostTime = 1234.5;
  EXPECT_EQ(decodeJson<InputPacket>(encodeJson(full)), full);

  full.hostTime = naN;
  EXPECT_THROW(encodeJson(full), EncodeError);
}

TEST(InputPacket, RefusesMalformedFields) {
  const std::string_view refused[] = {
      R"({"sessionID":"0F8FAD5B-D9CB-469F-A165-70867728950E","sequence":-1,"event":{"releaseAll":{}}})",
      R"({"sessionID":"0F8FAD5B-D9CB-469F-A165-70867728950E","sequence":1.5,"event":{"releaseAll":{}}})",
      R"({"sessionID":"not-a-uuid","sequence":1,"event":{"releaseAll":{}}})",
      R"({"sessionID":"0F8FAD5B-D9CB-469F-A165-70867728950E","sequence":1})",
      R"({"sessionID":"0F8FAD5B-D9CB-469F-A165-70867728950E","sequence":1,"event":{"releaseAll":{}},"hostTime":"now"})",
      R"({"sessionID":"0F8FAD5B-D9CB-469F-A165-70867728950E","sequence":1,"event":{"releaseAll":{}},"pointerSequence":-3})",
  };
  for (auto text : refused) EXPECT_THROW(decodeJson<InputPacket>(text), DecodeError) << text;
}

}  // namespace
}  // namespace hx
