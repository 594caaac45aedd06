// Input packets from a device: length-prefixed frames through the frame
// decoder, each body an input packet, through the host's ledger and the
// coalescing of waiting packets.
#include "core/media/input_packet_coalescing.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/frame_decoder.h"
#include "core/protocol/input_ledger.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hx::FrameDecoder decoder;
  std::vector<hx::Bytes> bodies;
  try {
    bodies = decoder.append({data, size});
  } catch (const hx::ConnectionFault&) {
  }
  // The input as one body too, so the packet decoder sees it unframed.
  bodies.emplace_back(data, data + size);

  std::optional<hx::InputLedger> ledger;
  std::optional<hx::InputPacket> waiting;
  for (const hx::Bytes& body : bodies) {
    const auto json = hx::fuzz::parsed(hx::fuzz::text(body.data(), body.size()));
    if (!json) continue;
    const auto packet = hx::fuzz::roundTrip<hx::InputPacket>(*json);
    if (!packet) continue;
    if (!ledger) ledger.emplace(packet->sessionID);
    try {
      ledger->accept(*packet);
    } catch (const hx::ConnectionFault&) {
    }
    if (waiting) {
      if (auto merged = hx::coalescing(*waiting, *packet)) {
        if (merged->sequence != packet->sequence) std::abort();
        waiting = std::move(merged);
        continue;
      }
    }
    waiting = packet;
  }
  if (ledger) ledger->release();
  return 0;
}
