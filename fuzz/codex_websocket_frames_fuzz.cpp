// WebSocket frames from the shared Codex app-server, read the way the client's
// read loop reads them: the input arrives in pieces split at "\xff\xfe", each
// piece is appended and decoded until no frame is complete, and every frame
// goes through one assembler. Properties: a refused buffer or message leaves
// the state as it was; every frame re-encodes to bytes that decode to the
// same frame; no payload or message exceeds 16 MiB.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "host/codex/shared/codex_websocket_frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hx;
  CodexWebSocketReceiveBuffer buffer;
  CodexWebSocketMessageAssembler assembler;
  for (std::string_view piece : fuzz::pieces(fuzz::text(data, size), "\xff\xfe")) {
    buffer.append(ByteView(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    for (;;) {
      const Bytes before(buffer.view().begin(), buffer.view().end());
      std::optional<CodexWebSocketFrame> frame;
      try {
        frame = CodexWebSocketFrameCodec::decode(buffer);
      } catch (const CodexUnixWebSocketError&) {
        if (Bytes(buffer.view().begin(), buffer.view().end()) != before) std::abort();
        return 0;  // the client drops the connection here
      }
      if (!frame) {
        if (buffer.size() != before.size()) std::abort();
        break;
      }
      if (frame->payload.size() > CodexWebSocketFrameCodec::maxMessageBytes) std::abort();
      CodexWebSocketReceiveBuffer again;
      again.append(CodexWebSocketFrameCodec::encode(frame->opcode, frame->payload, frame->fin, false));
      if (CodexWebSocketFrameCodec::decode(again) != frame || !again.empty()) std::abort();

      const bool gathering = assembler.gathering();
      try {
        const auto event = assembler.process(*frame);
        if (event && event->payload.size() > CodexWebSocketFrameCodec::maxMessageBytes) std::abort();
      } catch (const CodexUnixWebSocketError&) {
        if (assembler.gathering() != gathering) std::abort();
        return 0;
      }
    }
  }
  return 0;
}
