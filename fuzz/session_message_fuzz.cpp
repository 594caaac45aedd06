// Messages of a running desktop session's data channels, as one data-channel
// message each. Whatever is read must be written back as a message that reads
// to the same value, and a file-stream frame or input packet inside it must
// survive the same round trip on its own.
#include "core/codec/codec_error.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/session_message.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<hx::SessionMessage> decoded;
  try {
    decoded = hx::SessionMessage::fromDataChannel(hx::fuzz::text(data, size));
  } catch (const hx::ConnectionFault&) {  // over the channel's size
    return 0;
  } catch (const hx::DecodeError&) {  // not a message
    return 0;
  }
  const hx::SessionMessage& message = *decoded;
  std::string text;
  try {
    text = message.dataChannelText();
  } catch (const hx::ConnectionFault&) {
    return 0;  // written out larger than it came in (escapes, canonical base64)
  }
  if (hx::SessionMessage::fromDataChannel(text) != message) std::abort();
  if (const auto* input = message.get<hx::SessionMessage::Input>()) {
    hx::fuzz::roundTrip<hx::InputPacket>(hx::encodeJson(input->packet));
  } else if (const auto* stream = message.get<hx::SessionMessage::FileStream>()) {
    hx::fuzz::roundTrip<hx::ClipboardStreamFrame>(hx::encodeJson(stream->frame));
  }
  return 0;
}
