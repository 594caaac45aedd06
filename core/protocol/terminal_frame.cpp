#include "core/protocol/terminal_frame.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/base/big_endian.h"

namespace hx::terminal {

namespace {

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One unsigned decimal number at `at`; values past the largest dimension stop
// growing so that long digit runs cannot wrap around into range.
std::optional<unsigned> readNumber(std::string_view text, std::size_t& at) {
  if (at >= text.size() || !isDigit(text[at])) return std::nullopt;
  unsigned value = 0;
  for (; at < text.size() && isDigit(text[at]); ++at)
    value = std::min(value * 10 + static_cast<unsigned>(text[at] - '0'), maxWindowDimension + 1);
  return value;
}

}  // namespace

std::array<std::uint8_t, frameHeaderSize> frameHeader(std::uint8_t type, std::uint32_t length) {
  const auto size = bigEndianBytes(length);
  return {type, size[0], size[1], size[2], size[3]};
}

std::vector<std::uint8_t> makeFrame(FrameType type, std::span<const std::uint8_t> payload) {
  if (payload.size() > maxFramePayload)
    throw std::length_error("terminal frame payload above 16384 bytes");
  const auto header = frameHeader(frameByte(type), static_cast<std::uint32_t>(payload.size()));
  std::vector<std::uint8_t> frame(header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::vector<std::uint8_t> makeFrame(FrameType type, std::string_view payload) {
  return makeFrame(
      type, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

std::optional<std::uint32_t> announcedLength(
    std::span<const std::uint8_t, frameHeaderSize> header) {
  const auto length = readBigEndian<std::uint32_t>(ByteView(header).subspan(1));
  if (length > maxFramePayload) return std::nullopt;
  return length;
}

bool isValidFrame(std::span<const std::uint8_t> frame, std::span<const FrameType> allowed) {
  if (frame.size() < frameHeaderSize) return false;
  const bool known = std::any_of(allowed.begin(), allowed.end(),
                                 [&](FrameType type) { return frameByte(type) == frame[0]; });
  if (!known) return false;
  const auto length = announcedLength(frame.first<frameHeaderSize>());
  return length && frame.size() == frameHeaderSize + *length;
}

std::string formatResize(WindowSize size) {
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%u %u", size.columns, size.rows);
  return std::string(text, static_cast<std::size_t>(length));
}

std::optional<WindowSize> parseResize(std::span<const std::uint8_t> payload) {
  if (payload.size() > maxResizePayload) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  // The payload is read as C text: it ends at a zero byte.
  text = text.substr(0, text.find('\0'));

  std::size_t at = 0;
  while (at < text.size() && isBlank(text[at])) ++at;
  const auto columns = readNumber(text, at);
  const std::size_t gap = at;
  while (at < text.size() && isBlank(text[at])) ++at;
  if (!columns || at == gap) return std::nullopt;
  const auto rows = readNumber(text, at);
  if (!rows) return std::nullopt;

  const auto inRange = [](unsigned n) { return n >= 1 && n <= maxWindowDimension; };
  if (!inRange(*columns) || !inRange(*rows)) return std::nullopt;
  return WindowSize{*columns, *rows};
}

}  // namespace hx::terminal
