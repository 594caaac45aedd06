#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The terminal frame format shared by the helper, the host's remote terminal
// and the devices: one type letter, the payload length as four big-endian
// bytes, then the payload. Frames follow each other directly on a stream and
// pass every relay byte for byte.
namespace hx::terminal {

inline constexpr std::size_t frameHeaderSize = 5;
inline constexpr std::uint32_t maxFramePayload = 16384;
// One read of the keyboard per input frame.
inline constexpr std::uint32_t maxInputPayload = 1024;
// A resize payload must be shorter than 64 bytes.
inline constexpr std::uint32_t maxResizePayload = 63;
inline constexpr unsigned maxWindowDimension = 1000;

enum class FrameType : std::uint8_t {
  open = 'O',                // viewer end -> host application, empty
  input = 'I',               // viewer end -> shell end, keyboard bytes
  inputAcknowledged = 'K',   // shell end -> viewer end, empty
  output = 'D',              // shell end -> viewer end, terminal output
  outputAcknowledged = 'A',  // viewer end -> shell end, empty
  resize = 'R',              // viewer end -> shell end, "columns rows"
  exit = 'X',                // shell end -> viewer end, empty or text to show
  close = 'C',               // viewer end -> host application
};

constexpr std::uint8_t frameByte(FrameType type) { return static_cast<std::uint8_t>(type); }

// What each kind of receiver accepts; the two sets are disjoint.
inline constexpr FrameType viewerFrameTypes[] = {FrameType::open, FrameType::input,
                                                 FrameType::resize, FrameType::outputAcknowledged,
                                                 FrameType::close};
inline constexpr FrameType shellFrameTypes[] = {FrameType::output, FrameType::inputAcknowledged,
                                                FrameType::exit};

// The five header bytes of a frame of `length` payload bytes.
std::array<std::uint8_t, frameHeaderSize> frameHeader(std::uint8_t type, std::uint32_t length);

// Header followed by the payload; a payload above maxFramePayload throws
// std::length_error.
std::vector<std::uint8_t> makeFrame(FrameType type, std::span<const std::uint8_t> payload = {});
std::vector<std::uint8_t> makeFrame(FrameType type, std::string_view payload);

// The payload length a header announces, or nothing when it is above
// maxFramePayload (a protocol error for every reader).
std::optional<std::uint32_t> announcedLength(std::span<const std::uint8_t, frameHeaderSize> header);

// Whole-frame validation for frames that arrive as one message: at least a
// header, a type from `allowed`, an announced length within the limit and a
// total size of exactly header plus announced length.
bool isValidFrame(std::span<const std::uint8_t> frame, std::span<const FrameType> allowed);

struct WindowSize {
  unsigned columns = 0;
  unsigned rows = 0;
  bool operator==(const WindowSize&) const = default;
};

// The resize payload: "columns rows" in decimal. Parsing accepts fewer than 64
// bytes holding two numbers of 1 to 1000 separated by white space (text after
// the second number is ignored) and refuses everything else.
std::string formatResize(WindowSize size);
std::optional<WindowSize> parseResize(std::span<const std::uint8_t> payload);

}  // namespace hx::terminal
