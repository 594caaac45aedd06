// Frames of the chat data channel through one assembler. The input is a
// sequence of frames separated by "\xff\xfe"; the assembler's bounds must hold
// after every frame.
#include "core/protocol/chat_channel_assembler.h"
#include "core/protocol/chat_channel_wire.h"
#include "core/protocol/connection_fault.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hx::ChatChannelAssembler assembler;
  for (std::string_view piece : hx::fuzz::pieces(hx::fuzz::text(data, size), "\xff\xfe")) {
    try {
      const auto whole = assembler.ingest(hx::Bytes(piece.begin(), piece.end()));
      if (whole && whole->size() > hx::ChatChannelWire::maxMessageBytes) std::abort();
    } catch (const hx::ConnectionFault&) {
    }
    if (assembler.pendingCount() > hx::ChatChannelWire::maxConcurrentAssemblies ||
        assembler.pendingBytes() > hx::ChatChannelAssembler::maxPendingBytes) {
      std::abort();
    }
  }
  return 0;
}
