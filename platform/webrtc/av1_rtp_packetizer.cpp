#include "platform/webrtc/av1_rtp_packetizer.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace hx::webrtc {
namespace {

constexpr int kObuTemporalDelimiter = 2;
constexpr int kObuTileList = 8;
constexpr std::uint8_t kObuExtensionFlag = 0x04;
constexpr std::uint8_t kObuHasSizeField = 0x02;
constexpr std::uint8_t kContinuesFromPrevious = 0x80;  // Z
constexpr std::uint8_t kContinuesInNext = 0x40;        // Y
constexpr std::uint8_t kNewSequence = 0x08;            // N
// The aggregation header, a one-byte length and one byte.
constexpr std::size_t kSmallestPacket = 3;

std::optional<std::uint64_t> readLeb128(ByteView data, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8 && at < data.size(); ++i) {
    const std::uint8_t byte = data[at++];
    value |= std::uint64_t(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

void appendLeb128(Bytes& out, std::size_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

std::size_t leb128Size(std::size_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// The OBUs to send, each as header (size flag cleared) plus payload.
std::optional<std::vector<Bytes>> obuElements(ByteView unit) {
  std::vector<Bytes> elements;
  std::size_t at = 0;
  while (at < unit.size()) {
    const std::uint8_t header = unit[at];
    if ((header & 0x80) != 0) return std::nullopt;  // forbidden bit
    const int type = (header >> 3) & 0x0f;
    const std::size_t headerSize = (header & kObuExtensionFlag) != 0 ? 2 : 1;
    if (at + headerSize > unit.size()) return std::nullopt;
    std::size_t payloadAt = at + headerSize;
    std::size_t payloadSize = unit.size() - payloadAt;
    if ((header & kObuHasSizeField) != 0) {
      const auto size = readLeb128(unit, payloadAt);
      if (!size || *size > unit.size() - payloadAt) return std::nullopt;
      payloadSize = static_cast<std::size_t>(*size);
    }
    if (type != kObuTemporalDelimiter && type != kObuTileList) {
      Bytes element;
      element.reserve(headerSize + payloadSize);
      element.push_back(static_cast<std::uint8_t>(header & ~kObuHasSizeField));
      if (headerSize == 2) element.push_back(unit[at + 1]);
      element.insert(element.end(), unit.begin() + std::ptrdiff_t(payloadAt),
                     unit.begin() + std::ptrdiff_t(payloadAt + payloadSize));
      elements.push_back(std::move(element));
    }
    at = payloadAt + payloadSize;
  }
  return elements;
}

}  // namespace

std::vector<Bytes> av1RtpPayloads(ByteView temporalUnit, std::size_t maxPayload,
                                  bool startsSequence) {
  if (maxPayload < kSmallestPacket) return {};
  const auto elements = obuElements(temporalUnit);
  if (!elements || elements->empty()) return {};
  std::vector<Bytes> payloads;
  Bytes packet;
  bool continuation = false;  // the packet begins inside an OBU
  const auto startPacket = [&] {
    packet.clear();
    packet.push_back(continuation ? kContinuesFromPrevious : 0);
  };
  startPacket();
  for (const Bytes& element : *elements) {
    std::size_t at = 0;
    while (at < element.size()) {
      const std::size_t room = maxPayload - packet.size();
      // A piece needs its length and at least one byte.
      if (room < 2) {
        payloads.push_back(packet);
        startPacket();
        continue;
      }
      const std::size_t left = element.size() - at;
      // The length of at most `room` bytes takes no fewer bytes than the
      // piece's own, so the piece and its length fit.
      const std::size_t piece = std::min(left, room - leb128Size(std::min(left, room)));
      appendLeb128(packet, piece);
      packet.insert(packet.end(), element.begin() + std::ptrdiff_t(at),
                    element.begin() + std::ptrdiff_t(at + piece));
      at += piece;
      if (at < element.size()) {
        packet[0] |= kContinuesInNext;
        payloads.push_back(packet);
        continuation = true;
        startPacket();
      }
    }
    continuation = false;
  }
  if (packet.size() > 1) payloads.push_back(packet);
  if (startsSequence && !payloads.empty()) payloads.front()[0] |= kNewSequence;
  return payloads;
}

std::optional<Bytes> av1TemporalUnit(const std::vector<Bytes>& payloads) {
  Bytes unit{static_cast<std::uint8_t>((kObuTemporalDelimiter << 3) | kObuHasSizeField), 0};
  Bytes obu;
  // Writes a whole OBU with its size field.
  const auto flush = [&]() -> bool {
    if (obu.empty()) return true;
    const std::size_t headerSize = (obu[0] & kObuExtensionFlag) != 0 ? 2 : 1;
    if (obu.size() < headerSize) return false;
    unit.push_back(static_cast<std::uint8_t>(obu[0] | kObuHasSizeField));
    if (headerSize == 2) unit.push_back(obu[1]);
    appendLeb128(unit, obu.size() - headerSize);
    unit.insert(unit.end(), obu.begin() + std::ptrdiff_t(headerSize), obu.end());
    obu.clear();
    return true;
  };
  bool open = false;  // the last element continues in the next packet
  for (const Bytes& payload : payloads) {
    if (payload.empty()) return std::nullopt;
    const bool continues = (payload[0] & kContinuesFromPrevious) != 0;
    const int count = (payload[0] >> 4) & 0x03;  // W: 0 means every element has a length
    if (continues != open) return std::nullopt;
    std::size_t at = 1;
    for (int element = 1; at < payload.size(); ++element) {
      std::size_t length = payload.size() - at;
      if (count == 0 || element < count) {
        const auto read = readLeb128(payload, at);
        if (!read || *read > payload.size() - at) return std::nullopt;
        length = static_cast<std::size_t>(*read);
      }
      if (!(element == 1 && continues) && !flush()) return std::nullopt;
      obu.insert(obu.end(), payload.begin() + std::ptrdiff_t(at),
                 payload.begin() + std::ptrdiff_t(at + length));
      at += length;
    }
    open = (payload[0] & kContinuesInNext) != 0;
  }
  if (open || !flush()) return std::nullopt;
  return unit;
}

}  // namespace hx::webrtc
