// Feeds arbitrary bytes, cut at "\n--\n" into several messages, to the chat
// packet decoder and a fragment assembler, as a peer's data channel would.
// Checks: whatever decodes encodes and decodes again to the same packet; the
// assembler never holds more than its limits and only ever hands back an
// accepted result kind; a packet it hands back round-trips too; and a decoded
// packet of an accepted kind cut into fragments comes back whole from a fresh
// assembler.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/chat/chat_packet_assembler.h"
#include "core/chat/chat_packet_kinds.h"
#include "fuzz/fuzz_support.h"

namespace {

void checkReassembly(const hx::ChatPacket& packet) {
  if (!hx::chat_kind::contains(hx::chat_kind::workspaceResults, packet.kind)) return;
  const std::string text = hx::encodeJson(packet);
  const auto parts = hx::workspaceParts(
      hx::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (parts.empty()) return;  // over the packet limit
  hx::ChatPacketAssembler assembler;
  std::optional<hx::ChatPacket> done;
  for (const auto& part : parts) {
    if (done) std::abort();  // completed before its last piece
    done = assembler.ingest(part, hx::monotonicAt(0));
  }
  if (!done || *done != packet) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hx::ChatPacketAssembler assembler;
  double seconds = 0;
  for (std::string_view message : hx::fuzz::pieces(hx::fuzz::text(data, size), "\n--\n")) {
    const auto json = hx::fuzz::parsed(message);
    if (!json) continue;
    const auto packet = hx::fuzz::roundTrip<hx::ChatPacket>(*json);
    if (!packet) continue;
    checkReassembly(*packet);
    // Time moves on by the packet's own cursor, so inputs can reach the expiry.
    seconds += packet->cursor ? static_cast<double>(*packet->cursor % 64) : 0.5;
    const auto inner = assembler.ingest(*packet, hx::monotonicAt(seconds));
    if (assembler.pendingCount() > hx::ChatPacketAssembler::maxPartials) std::abort();
    if (inner) {
      if (!hx::chat_kind::contains(hx::chat_kind::workspaceResults, inner->kind)) std::abort();
      if (hx::decodeJson<hx::ChatPacket>(hx::encodeJson(*inner)) != *inner) std::abort();
    }
  }
  return 0;
}
