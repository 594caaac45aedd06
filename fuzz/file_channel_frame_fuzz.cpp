// One message of the file channel from a peer. Whatever decodes must encode to
// a message that decodes to the same frame; a chunk re-encodes to the very
// bytes it came from; everything else is refused with the framing fault or a
// decoding error, never anything else.
#include <cstdlib>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/file_channel_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const hx::ByteView message(data, size);
  hx::FileChannelFrame frame;
  try {
    frame = hx::FileChannelWire::decode(message);
  } catch (const hx::ConnectionFault& fault) {
    if (fault.kind() != hx::ConnectionFault::Kind::invalidMessage) std::abort();
    return 0;
  } catch (const hx::DecodeError&) {
    if (size == 0 || data[0] != hx::FileChannelWire::controlType) std::abort();
    return 0;
  }
  const hx::Bytes again = hx::FileChannelWire::encode(frame);
  if (hx::FileChannelWire::decode(again) != frame) std::abort();
  if (frame.is<hx::FileChannelFrame::Chunk>() &&
      !std::equal(again.begin(), again.end(), message.begin(), message.end())) {
    std::abort();
  }
  return 0;
}
