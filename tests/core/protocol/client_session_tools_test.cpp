#include <gtest/gtest.h>

#include <limits>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/desktop_pointer_state.h"
#include "core/protocol/frame_decoder.h"
#include "core/protocol/reconnect_policy.h"
#include "core/protocol/viewport_mapping.h"
#include "tests/support/fault_kind.h"

namespace hx {
namespace {

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool refusesAsOversized(FrameDecoder& decoder, const Bytes& piece) {
  return test::faultKindOf<ConnectionFault>([&] { decoder.append(piece); }) ==
         ConnectionFault::Kind::oversizedMessage;
}

TEST(FrameDecoder, EncodesALengthPrefixUpToTheFrameLimit) {
  EXPECT_EQ(FrameDecoder::frame("[1]"), concat({prefix(3), toBytes("[1]")}));
  EXPECT_EQ(FrameDecoder::encode(toJson(std::vector<int>{1})), concat({prefix(3), toBytes("[1]")}));

  // A JSON string of exactly the limit: its two quotes and the letters.
  const std::string atLimit(ProtocolLimits::frameBytes - 2, 'a');
  EXPECT_EQ(FrameDecoder::encode(toJson(atLimit)).size(), ProtocolLimits::frameBytes + 4);
  try {
    FrameDecoder::encode(toJson(atLimit + "a"));
    ADD_FAILURE() << "a frame above the limit was encoded";
  } catch (const ConnectionFault& fault) {
    EXPECT_EQ(fault.kind(), ConnectionFault::Kind::oversizedMessage);
  }
  EXPECT_THROW(FrameDecoder::encode(toJson(std::numeric_limits<double>::infinity())), EncodeError);
}

TEST(FrameDecoder, ReassemblesFramesHoweverTheStreamIsCut) {
  const Bytes first = concat({prefix(5), toBytes("hello")});
  const Bytes second = concat({prefix(2), toBytes("{}")});
  {
    FrameDecoder decoder;
    EXPECT_TRUE(decoder.append(Bytes(first.begin(), first.begin() + 2)).empty());  // half a prefix
    EXPECT_TRUE(decoder.append(Bytes(first.begin() + 2, first.begin() + 6)).empty());
    EXPECT_EQ(decoder.append(Bytes(first.begin() + 6, first.end())),
              std::vector<Bytes>{toBytes("hello")});
  }
  {
    FrameDecoder decoder;
    const Bytes both = concat({first, second, prefix(9)});
    EXPECT_EQ(decoder.append(both), (std::vector<Bytes>{toBytes("hello"), toBytes("{}")}));
    EXPECT_EQ(decoder.append(toBytes("123456789")), std::vector<Bytes>{toBytes("123456789")});
  }
}

TEST(FrameDecoder, RefusesOversizedInputAndStaysRefused) {
  FrameDecoder decoder(100);
  EXPECT_EQ(decoder.maximumChunkBytes(), 104);
  const Bytes frame = concat({prefix(100), Bytes(100, 'x')});
  EXPECT_EQ(decoder.append(frame).size(), 1u);
  EXPECT_TRUE(refusesAsOversized(decoder, Bytes(105, 'x')));
  // Nothing of the refused piece was kept.
  EXPECT_EQ(decoder.append(concat({prefix(1), toBytes("z")})), std::vector<Bytes>{toBytes("z")});

  const std::pair<std::string_view, Bytes> badPrefixes[] = {
      {"announces 101 bytes", prefix(101)},
      {"announces 0 bytes", prefix(0)},
      {"announces 4 GiB", prefix(0xFFFFFFFF)},
  };
  for (const auto& [name, bad] : badPrefixes) {
    SCOPED_TRACE(name);
    FrameDecoder d(100);
    // The good frame before it is lost with the call that fails.
    EXPECT_TRUE(refusesAsOversized(d, concat({prefix(1), toBytes("a"), bad})));
    EXPECT_TRUE(refusesAsOversized(d, concat({prefix(1), toBytes("b")})));
  }
}

TEST(FrameDecoder, ChunkLimitIsItsOwn) {
  FrameDecoder decoder(10, 20);
  EXPECT_TRUE(refusesAsOversized(decoder,
                                 concat({prefix(10), Bytes(10, 'x'), prefix(10), toBytes("abc")})));
  // A refused piece leaves the decoder as it was.
  const Bytes twenty = concat({prefix(10), Bytes(10, 'x'), prefix(10), toBytes("ab")});
  EXPECT_EQ(decoder.append(twenty), std::vector<Bytes>{Bytes(10, 'x')});
  EXPECT_EQ(decoder.append(Bytes(8, 'y')), std::vector<Bytes>{toBytes("abyyyyyyyy")});

  EXPECT_THROW(FrameDecoder(0), std::invalid_argument);
  EXPECT_THROW(FrameDecoder(10, 0), std::invalid_argument);
  EXPECT_THROW(FrameDecoder(std::numeric_limits<std::int64_t>::max()), std::invalid_argument);
}

TEST(ViewportMapping, LetterboxedView) {
  constexpr double naN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y, viewWidth, viewHeight, desktopWidth, desktopHeight;
    std::optional<NormalizedPoint> expected;
  };
  const Case cases[] = {
      {100, 0, 1000, 500, 1600, 1000, NormalizedPoint{0, 0}},
      {900, 500, 1000, 500, 1600, 1000, NormalizedPoint{1, 1}},
      {500, 250, 1000, 500, 1600, 1000, NormalizedPoint{0.5, 0.5}},
      {50, 250, 1000, 500, 1600, 1000, std::nullopt},   // left bar
      {950, 250, 1000, 500, 1600, 1000, std::nullopt},  // right bar
      {250, 50, 500, 1000, 1000, 1000, std::nullopt},   // bar above
      {250, 500, 500, 1000, 1000, 1000, NormalizedPoint{0.5, 0.5}},
      {naN, 0, 1000, 500, 1600, 1000, std::nullopt},
      {0, 0, 0, 500, 1600, 1000, std::nullopt},
      {0, 0, 1000, 500, -1600, 1000, std::nullopt},
      {0, 0, 1000, 500, 1600, std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ViewportMapping::normalized(c.x, c.y, c.viewWidth, c.viewHeight, c.desktopWidth,
                                          c.desktopHeight),
              c.expected)
        << c.x << "," << c.y << " in " << c.viewWidth << "x" << c.viewHeight;
  }
}

TEST(ReconnectPolicy, DoublesUpToThirtySeconds) {
  ReconnectPolicy policy;
  std::vector<double> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(policy.nextDelay());
  EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(policy.attempts(), 7);
  policy.reset();
  EXPECT_EQ(policy.nextDelay(), 1);
}

TEST(DesktopPointerState, DragOutsideEndsWithAReleaseAtTheEdge) {
  DesktopPointerState state;
  const auto press = state.button(0, true, 0.5, 0.5, 1);
  EXPECT_EQ(press, InputEvent(InputEvent::Button{0, true, {0.5, 0.5}, 1}));
  EXPECT_EQ(state.point(1.4, -0.2, true), (NormalizedPoint{1, 0}));
  EXPECT_EQ(state.button(0, false, 1.4, -0.2, 1),
            InputEvent(InputEvent::Button{0, false, {1, 0}, 1}));
  EXPECT_TRUE(state.buttons().empty());
  // With no button held, a drag outside has no point to send.
  EXPECT_EQ(state.point(1.4, 0.5, true), std::nullopt);
}

TEST(DesktopPointerState, EventsItDoesNotSend) {
  constexpr double naN = std::numeric_limits<double>::quiet_NaN();
  DesktopPointerState state;
  EXPECT_EQ(state.button(1, false, 0.5, 0.5, 1), std::nullopt);  // never pressed
  EXPECT_EQ(state.button(3, true, 0.5, 0.5, 1), std::nullopt);
  EXPECT_EQ(state.button(-1, true, 0.5, 0.5, 1), std::nullopt);
  EXPECT_EQ(state.button(0, true, 1.5, 0.5, 1), std::nullopt);  // press outside
  EXPECT_EQ(state.button(0, true, naN, 0.5, 1), std::nullopt);
  EXPECT_TRUE(state.buttons().empty());
  EXPECT_EQ(state.point(naN, 0.5, false), std::nullopt);
  EXPECT_EQ(state.point(1.5, 0.5, false), std::nullopt);
  EXPECT_EQ(state.point(1, 0, false), (NormalizedPoint{1, 0}));

  EXPECT_EQ(state.button(0, true, 0.5, 0.5, 0)->get<InputEvent::Button>()->clicks, 1);
  EXPECT_EQ(state.button(0, false, 0.5, 0.5, 7)->get<InputEvent::Button>()->clicks, 3);
  ASSERT_TRUE(state.button(2, true, 0.5, 0.5, 1));
  state.reset();
  EXPECT_TRUE(state.buttons().empty());
  EXPECT_EQ(state.button(2, false, 0.5, 0.5, 1), std::nullopt);
}

}  // namespace
}  // namespace hx
