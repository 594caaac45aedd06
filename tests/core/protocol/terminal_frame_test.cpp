#include "core/protocol/terminal_frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hx::terminal {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes header(char type, std::uint32_t length) {
  return {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TerminalFrame, BuildsHeaderWithBigEndianLengthThenPayload) {
  EXPECT_EQ(makeFrame(FrameType::exit), (Bytes{'X', 0, 0, 0, 0}));
  EXPECT_EQ(makeFrame(FrameType::resize, "120 40"), bytes("R\0\0\0\x06"
                                                          "120 40"s));
  const Bytes largest(maxFramePayload, 'z');
  EXPECT_EQ(makeFrame(FrameType::output, largest), concat({'D', 0x00, 0x00, 0x40, 0x00}, largest));
  EXPECT_THROW(makeFrame(FrameType::output, Bytes(maxFramePayload + 1)), std::length_error);
}

TEST(TerminalFrame, WholeFrameValidation) {
  struct Case {
    const char* name;
    Bytes frame;
    bool valid;
  };
  const Case cases[] = {
      {"empty open", header('O', 0), true},
      {"input with payload", concat(header('I', 3), bytes("abc")), true},
      {"largest payload", concat(header('I', maxFramePayload), Bytes(maxFramePayload)), true},
      {"shorter than a header", {'O', 0, 0, 0}, false},
      {"nothing", {}, false},
      {"type of the other end", header('D', 0), false},
      {"unknown type", header('Z', 0), false},
      {"announces above the limit",
       concat(header('I', maxFramePayload + 1), Bytes(maxFramePayload + 1)), false},
      {"payload shorter than announced", concat(header('I', 3), bytes("ab")), false},
      {"payload longer than announced", concat(header('I', 3), bytes("abcd")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidFrame(c.frame, viewerFrameTypes), c.valid) << c.name;
  EXPECT_TRUE(isValidFrame(header('K', 0), shellFrameTypes));
  EXPECT_FALSE(isValidFrame(header('A', 0), shellFrameTypes));
}

TEST(TerminalFrame, ResizePayload) {
  struct Case {
    std::string text;
    std::optional<WindowSize> size;
  };
  const Case cases[] = {
      {"120 40", WindowSize{120, 40}},
      {" 1\t1000 and more", WindowSize{1, 1000}},
      {"120 40" + std::string(57, ' '), WindowSize{120, 40}},  // 63 bytes
      {"120 40" + std::string(58, ' '), std::nullopt},         // 64 bytes
      {"0 40", std::nullopt},
      {"1001 40", std::nullopt},
      {"120 0", std::nullopt},
      {"120 1001", std::nullopt},
      {"4294967416 40", std::nullopt},  // 120 after a 32-bit wrap
      {"120", std::nullopt},
      {"", std::nullopt},
      {"120x40", std::nullopt},
      {"120+40", std::nullopt},
      {"-1 40", std::nullopt},
      {std::string("120\0 40", 7), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseResize(bytes(c.text)), c.size) << testing::PrintToString(c.text);
  EXPECT_EQ(formatResize({132, 50}), "132 50");
}

}  // namespace
}  // namespace hx::terminal
