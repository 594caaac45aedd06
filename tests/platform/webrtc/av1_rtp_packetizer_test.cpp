// AV1 payloads cut by the engine: read back as a receiver does, they give
// the unit's OBUs without temporal delimiters and size fields, each packet
// within its size, and the flags say where OBUs and sequences continue.

#include "platform/webrtc/av1_rtp_packetizer.h"

#include <gtest/gtest.h>

namespace hx::webrtc {
namespace {

// An OBU without its size field, as the payloads carry it.
Bytes bareObu(int type, std::size_t payloadSize, std::uint8_t fill) {
  Bytes out{static_cast<std::uint8_t>(type << 3)};
  out.insert(out.end(), payloadSize, fill);
  return out;
}

// The same with its size field, as the encoder writes it.
Bytes obu(int type, std::size_t payloadSize, std::uint8_t fill) {
  Bytes out{static_cast<std::uint8_t>((type << 3) | 0x02)};
  std::size_t size = payloadSize;
  do {
    std::uint8_t byte = size & 0x7f;
    size >>= 7;
    if (size != 0) byte |= 0x80;
    out.push_back(byte);
  } while (size != 0);
  out.insert(out.end(), payloadSize, fill);
  return out;
}

struct ReadBack {
  std::vector<Bytes> obus;
  bool wellFormed = true;
};

// A receiver's reading: elements with their lengths, joined across packets
// by the Z and Y flags.
ReadBack readPayloads(const std::vector<Bytes>& payloads) {
  ReadBack back;
  bool open = false;
  for (const Bytes& payload : payloads) {
    const bool z = (payload[0] & 0x80) != 0;
    const bool y = (payload[0] & 0x40) != 0;
    if (z != open || (payload[0] & 0x30) != 0) back.wellFormed = false;
    std::size_t at = 1;
    bool first = true;
    while (at < payload.size()) {
      std::size_t length = 0;
      for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = payload[at++];
        length |= std::size_t(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) break;
      }
      const Bytes element(payload.begin() + std::ptrdiff_t(at),
                          payload.begin() + std::ptrdiff_t(at + length));
      at += length;
      if (first && z) {
        back.obus.back().insert(back.obus.back().end(), element.begin(), element.end());
      } else {
        back.obus.push_back(element);
      }
      first = false;
    }
    if (at != payload.size()) back.wellFormed = false;
    open = y;
  }
  if (open) back.wellFormed = false;
  return back;
}

TEST(Av1RtpPacketizerTest, PayloadsCarryTheUnitsOBUsWithoutDelimitersOrSizes) {
  struct Obu {
    int type;
    std::size_t size;
    std::uint8_t fill;
  };
  const Obu delimiter{2, 0, 0};
  const Obu sequence{1, 12, 0x11};
  const Obu frameSmall{6, 100, 0x22};
  const Obu frameLarge{6, 5000, 0x33};
  struct Case {
    std::vector<Obu> obus;
    std::size_t maxPayload;
    bool key;
  };
  const Case cases[] = {
      {{delimiter, sequence, frameLarge}, 1200, true},  // a key frame over five packets
      {{delimiter, frameSmall}, 1200, false},           // one packet
      {{delimiter, sequence, frameSmall}, 117, true},   // the frame exactly fills the rest
      {{sequence, frameLarge}, 130, true},              // lengths of one and two bytes
      {{delimiter, frameLarge}, 3, false},              // one byte a packet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.obus.size()) + " OBUs in " + std::to_string(c.maxPayload));
    Bytes unit;
    std::vector<Bytes> expected;
    for (const Obu& o : c.obus) {
      const Bytes written = obu(o.type, o.size, o.fill);
      unit.insert(unit.end(), written.begin(), written.end());
      if (o.type != 2) expected.push_back(bareObu(o.type, o.size, o.fill));
    }
    const std::vector<Bytes> payloads = av1RtpPayloads(unit, c.maxPayload, c.key);
    ASSERT_FALSE(payloads.empty());
    for (const Bytes& payload : payloads) EXPECT_LE(payload.size(), c.maxPayload);
    EXPECT_EQ((payloads[0][0] & 0x08) != 0, c.key);
    for (std::size_t i = 1; i < payloads.size(); ++i) EXPECT_EQ(payloads[i][0] & 0x08, 0);
    const ReadBack back = readPayloads(payloads);
    EXPECT_TRUE(back.wellFormed);
    EXPECT_EQ(back.obus, expected);
    // The receiving side gives the unit back as a decoder reads it: a
    // temporal delimiter, then the OBUs with their sizes.
    Bytes rebuilt = obu(2, 0, 0);
    for (const Obu& o : c.obus) {
      if (o.type == 2) continue;
      const Bytes written = obu(o.type, o.size, o.fill);
      rebuilt.insert(rebuilt.end(), written.begin(), written.end());
    }
    EXPECT_EQ(av1TemporalUnit(payloads), rebuilt);
  }
}

TEST(Av1RtpPacketizerTest, AUnitThatIsNotASequenceOfOBUsGivesNoPayloads) {
  Bytes cut = obu(6, 300, 0x44);
  cut.resize(200);  // the size field says more than there is
  const Bytes forbidden{0x80 | (6 << 3) | 0x02, 0x01, 0x00};
  const Bytes onlyDelimiter = obu(2, 0, 0);
  for (const Bytes& unit : {cut, forbidden, onlyDelimiter, Bytes{}}) {
    EXPECT_TRUE(av1RtpPayloads(unit, 1200, false).empty());
  }
  EXPECT_TRUE(av1RtpPayloads(obu(6, 10, 0), 2, false).empty());
}

TEST(Av1RtpPacketizerTest, PayloadsThatDoNotMakeWholeOBUsGiveNoUnit) {
  const std::vector<Bytes> payloads = av1RtpPayloads(obu(6, 3000, 0x55), 1200, false);
  ASSERT_EQ(payloads.size(), 3u);
  // The last packet lost, the first one lost, a length past the end, an
  // empty payload. (A packet lost in the middle leaves the flags whole:
  // the receiver sees it in the sequence numbers.)
  const std::vector<Bytes> cases[] = {
      {payloads[0], payloads[1]},
      {payloads[1], payloads[2]},
      {Bytes{0x00, 0x10, 0x30}},
      {Bytes{}},
  };
  for (const auto& broken : cases) EXPECT_FALSE(av1TemporalUnit(broken).has_value());
  // One whole OBU without a length (W = 1) is read to the end of the packet.
  EXPECT_EQ(av1TemporalUnit({Bytes{0x10, 6 << 3, 0x01, 0x02}}),
            (Bytes{0x12, 0x00, (6 << 3) | 0x02, 0x02, 0x01, 0x02}));
}

}  // namespace
}  // namespace hx::webrtc
