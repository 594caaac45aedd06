// Clipboard chunks from a peer, one JSON chunk per line, through one
// assembler, a few seconds apart so that deadlines pass. A chunk out of range
// is refused without touching the transfer in progress; a completed content
// obeys the content rules and survives being cut and put together again.
#include "core/codec/property_list.h"
#include "core/protocol/clipboard_assembler.h"
#include "core/protocol/clipboard_chunk.h"
#include "core/protocol/clipboard_content.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/protocol_limits.h"
#include "fuzz/fuzz_support.h"

namespace {

bool outOfRange(const hx::ClipboardChunk& chunk) {
  return chunk.count < 1 || chunk.index < 0 || chunk.index >= chunk.count ||
         chunk.data.size() > static_cast<std::size_t>(hx::ClipboardAssembler::maximumChunkBytes);
}

void checkReassembly(const hx::ClipboardContent& content) {
  try {
    content.validate();
  } catch (const hx::ConnectionFault&) {
    std::abort();  // the assembler hands out valid contents only
  }
  hx::ClipboardAssembler again;
  std::optional<hx::ClipboardContent> out;
  for (const auto& chunk :
       hx::ClipboardAssembler::splitContent(content, hx::ClipboardAssembler::minimumChunkBytes,
                                            hx::ProtocolLimits::clipboardFileBytes)) {
    if (out) std::abort();
    out = again.appendContent(hx::decodeJson<hx::ClipboardChunk>(hx::encodeJson(chunk)),
                              hx::MonotonicTime{});
  }
  if (out != content) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hx::ClipboardAssembler assembler;
  hx::MonotonicTime now;
  for (std::string_view line : hx::fuzz::pieces(hx::fuzz::text(data, size), "\n")) {
    now += std::chrono::seconds(7);
    const auto json = hx::fuzz::parsed(line);
    if (!json) continue;
    const auto chunk = hx::fuzz::roundTrip<hx::ClipboardChunk>(*json);
    if (!chunk) continue;
    const bool wasAssembling = assembler.assembling();
    try {
      if (const auto content = assembler.appendContent(*chunk, now)) {
        if (assembler.assembling()) std::abort();
        checkReassembly(*content);
      }
      if (outOfRange(*chunk)) std::abort();
    } catch (const hx::ConnectionFault&) {
      if (outOfRange(*chunk) && assembler.assembling() != wasAssembling) std::abort();
    } catch (const hx::PropertyListError&) {
      // A completed files payload the decoder refused: the transfer is over.
      if (assembler.assembling()) std::abort();
    }
  }
  return 0;
}
