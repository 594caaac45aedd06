#include "host/codex/shared/codex_websocket_frame_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "host/codex/shared/codex_unix_websocket_client.h"

namespace hx {
namespace {

using Op = CodexWebSocketOpcode;
using FrameKind = CodexWebSocketEvent::Kind;

Bytes frameBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::optional<CodexWebSocketFrame> decodeAll(Bytes input, std::size_t* left = nullptr) {
  CodexWebSocketReceiveBuffer buffer;
  buffer.append(input);
  auto frame = CodexWebSocketFrameCodec::decode(buffer);
  if (left != nullptr) *left = buffer.size();
  return frame;
}

// The text of the error a call throws, or "" when it does not throw.
template <class F>
std::string frameErrorText(F&& f) {
  try {
    f();
  } catch (const CodexUnixWebSocketError& e) {
    return e.what();
  }
  return "";
}

TEST(FrameEncodeTest, ExactBytes) {
  EXPECT_EQ(CodexWebSocketFrameCodec::encode(Op::text, frameBytes("abc"), true, false), (Bytes{0x81, 0x03, 'a', 'b', 'c'}));
  const std::array<std::uint8_t, 4> key{0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(CodexWebSocketFrameCodec::encode(Op::text, frameBytes("abc"), true, true, key),
            (Bytes{0x81, 0x83, 0x01, 0x02, 0x03, 0x04, 'a' ^ 0x01, 'b' ^ 0x02, 'c' ^ 0x03}));
  EXPECT_EQ(CodexWebSocketFrameCodec::encode(Op::close, {}, true, true, key), (Bytes{0x88, 0x80, 1, 2, 3, 4}));
  EXPECT_EQ(CodexWebSocketFrameCodec::encode(Op::binary, frameBytes("x"), false, false), (Bytes{0x02, 0x01, 'x'}));
}

TEST(FrameEncodeTest, MaskedFramesGetAFreshKeyWithoutOne) {
  const Bytes a = CodexWebSocketFrameCodec::encode(Op::text, Bytes(64, 0), true, true);
  const Bytes b = CodexWebSocketFrameCodec::encode(Op::text, Bytes(64, 0), true, true);
  ASSERT_EQ(a.size(), 2u + 4 + 64);
  EXPECT_NE(a, b);
  EXPECT_EQ(decodeAll(a)->payload, Bytes(64, 0));
}

TEST(FrameEncodeTest, LengthForms) {
  struct LengthCase {
    std::size_t size;
    std::uint8_t code;
    std::size_t header;
  };
  for (const auto& c : {LengthCase{125, 125, 2}, LengthCase{126, 126, 4}, LengthCase{65535, 126, 4},
                        LengthCase{65536, 127, 10}}) {
    const Bytes frame = CodexWebSocketFrameCodec::encode(Op::binary, Bytes(c.size, 7), true, false);
    EXPECT_EQ(frame[1], c.code) << c.size;
    ASSERT_EQ(frame.size(), c.header + c.size) << c.size;
    std::size_t declared = c.code;
    if (c.code == 126) declared = (std::size_t{frame[2]} << 8) | frame[3];
    if (c.code == 127) {
      declared = 0;
      for (int i = 2; i < 10; ++i) declared = (declared << 8) | frame[i];
    }
    EXPECT_EQ(declared, c.size);
    EXPECT_EQ(decodeAll(frame)->payload.size(), c.size);
  }
}

TEST(FrameEncodeTest, Limits) {
  EXPECT_EQ(CodexWebSocketFrameCodec::encode(Op::text, Bytes(16'777'216, 'a'), true, false).size(), 16'777'216u + 10);
  EXPECT_EQ(frameErrorText([] { CodexWebSocketFrameCodec::encode(Op::text, Bytes(16'777'217, 'a'), true, false); }),
            "WebSocket message over the limit (16777217 bytes)");
  EXPECT_EQ(frameErrorText([] { CodexWebSocketFrameCodec::encode(Op::ping, Bytes(126, 0), true, true); }),
            "WebSocket protocol error: A control frame cannot be fragmented or exceed 125 bytes");
  EXPECT_EQ(frameErrorText([] { CodexWebSocketFrameCodec::encode(Op::ping, {}, false, true); }),
            "WebSocket protocol error: A control frame cannot be fragmented or exceed 125 bytes");
}

TEST(FrameDecodeTest, IncompleteFramesWaitAndLeaveTheBuffer) {
  const Bytes full = CodexWebSocketFrameCodec::encode(Op::text, Bytes(200, 'z'), true, false);
  for (const std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{104}}) {
    std::size_t left = 0;
    EXPECT_FALSE(decodeAll(Bytes(full.begin(), full.begin() + static_cast<long>(cut)), &left)) << cut;
    EXPECT_EQ(left, cut);
  }
}

TEST(FrameDecodeTest, TwoFramesComeOutOnePerCall) {
  CodexWebSocketReceiveBuffer buffer;
  buffer.append(Bytes{0x81, 0x01, 'a', 0x82, 0x02, 'b', 'c'});
  EXPECT_EQ(*CodexWebSocketFrameCodec::decode(buffer), (CodexWebSocketFrame{true, Op::text, frameBytes("a")}));
  EXPECT_EQ(*CodexWebSocketFrameCodec::decode(buffer), (CodexWebSocketFrame{true, Op::binary, frameBytes("bc")}));
  EXPECT_FALSE(CodexWebSocketFrameCodec::decode(buffer));
  EXPECT_TRUE(buffer.empty());
}

TEST(FrameDecodeTest, MaskedAndUnmaskedAreBothRead) {
  EXPECT_EQ(decodeAll(Bytes{0x81, 0x82, 1, 2, 3, 4, 'h' ^ 1, 'i' ^ 2})->payload, frameBytes("hi"));
  EXPECT_EQ(decodeAll(Bytes{0x81, 0x02, 'h', 'i'})->payload, frameBytes("hi"));
}

TEST(FrameDecodeTest, RefusalsLeaveTheBufferAndNameTheFault) {
  struct Refusal {
    Bytes input;
    const char* text;
  };
  const Refusal cases[] = {
      {{0xC1, 0x00}, "WebSocket protocol error: Received WebSocket RSV bits that were not negotiated"},
      {{0x83, 0x00}, "WebSocket protocol error: Unknown WebSocket opcode: 3"},
      {{0x09, 0x00}, "WebSocket protocol error: Invalid control frame"},
      {{0x89, 0x7E, 0x00, 0x7E}, "WebSocket protocol error: Invalid control frame"},
      {{0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}, "WebSocket protocol error: Invalid 64-bit frame length"},
      {{0x82, 0x7F, 0, 0, 0, 0, 0x01, 0, 0, 0x01}, "WebSocket message over the limit (16777217 bytes)"},
  };
  for (const auto& c : cases) {
    CodexWebSocketReceiveBuffer buffer;
    buffer.append(c.input);
    EXPECT_EQ(frameErrorText([&] { CodexWebSocketFrameCodec::decode(buffer); }), c.text);
    EXPECT_EQ(buffer.size(), c.input.size());
  }
}

TEST(FrameDecodeTest, ControlFrameInALongerLengthFormIsAccepted) {
  Bytes ping{0x89, 0x7E, 0x00, 0x0A};
  ping.resize(4 + 10, 'p');
  EXPECT_EQ(decodeAll(ping)->payload, Bytes(10, 'p'));
}

TEST(AssemblerTest, JoinsFragmentsAroundAPing) {
  CodexWebSocketMessageAssembler assembler;
  EXPECT_FALSE(assembler.process({false, Op::text, frameBytes("ab")}));
  EXPECT_EQ(*assembler.process({true, Op::ping, frameBytes("p")}), (CodexWebSocketEvent{FrameKind::ping, frameBytes("p")}));
  EXPECT_EQ(*assembler.process({true, Op::continuation, frameBytes("c")}), (CodexWebSocketEvent{FrameKind::text, frameBytes("abc")}));
  EXPECT_FALSE(assembler.gathering());
  EXPECT_EQ(*assembler.process({true, Op::binary, frameBytes("b")}), (CodexWebSocketEvent{FrameKind::binary, frameBytes("b")}));
}

TEST(AssemblerTest, RefusesFragmentsOutOfOrder) {
  CodexWebSocketMessageAssembler idle;
  EXPECT_EQ(frameErrorText([&] { idle.process({true, Op::continuation, frameBytes("c")}); }),
            "WebSocket protocol error: Received a continuation frame without a first frame");
  CodexWebSocketMessageAssembler open;
  open.process({false, Op::text, frameBytes("a")});
  EXPECT_EQ(frameErrorText([&] { open.process({true, Op::text, frameBytes("b")}); }),
            "WebSocket protocol error: Received overlapping data frame fragments");
  // The refused frame changed nothing: the open message still completes.
  EXPECT_EQ(open.process({true, Op::continuation, frameBytes("z")})->payload, frameBytes("az"));
}

TEST(AssemblerTest, CapsTheWholeMessage) {
  CodexWebSocketMessageAssembler assembler;
  assembler.process({false, Op::binary, Bytes(16'000'000, 1)});
  EXPECT_EQ(frameErrorText([&] { assembler.process({false, Op::continuation, Bytes(777'217, 1)}); }),
            "WebSocket message over the limit (16777217 bytes)");
  EXPECT_EQ(assembler.process({true, Op::continuation, Bytes(777'216, 1)})->payload.size(), 16'777'216u);
}

TEST(ErrorTextTest, EveryCaseReadsAsItsFixedText) {
  EXPECT_STREQ(CodexUnixWebSocketError::peerUIDMismatch(501, 0).what(), "The shared socket's process has the wrong UID (expected 501, got 0)");
  EXPECT_STREQ(CodexUnixWebSocketError::invalidSocketPath("/x").what(), "Invalid Unix socket path: /x");
  EXPECT_STREQ(CodexUnixWebSocketError::connectFailed(2).what(), "Couldn't connect to the shared Codex socket (errno 2)");
  EXPECT_STREQ(CodexUnixWebSocketError::peerIdentityUnavailable(9).what(), "Couldn't check who is at the other end of the shared socket (errno 9)");
  EXPECT_STREQ(CodexUnixWebSocketError::handshakeFailed("x").what(), "WebSocket handshake failed: x");
  EXPECT_STREQ(CodexUnixWebSocketError::writeFailed(32).what(), "WebSocket write failed (errno 32)");
  EXPECT_STREQ(CodexUnixWebSocketError::closed().what(), "The shared Codex WebSocket connection closed");
  EXPECT_EQ(CodexUnixWebSocketError::writeFailed(32), CodexUnixWebSocketError::writeFailed(32));
  EXPECT_FALSE(CodexUnixWebSocketError::writeFailed(32) == CodexUnixWebSocketError::connectFailed(32));
}

TEST(HandshakeTest, AcceptValueOfTheRfcExample) {
  EXPECT_EQ(CodexUnixWebSocketClient::expectedAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HandshakeTest, RequestIsExactlyTheUpgrade) {
  EXPECT_EQ(CodexUnixWebSocketClient::handshakeRequest("/rpc", "KEY"),
            "GET /rpc HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(CodexUnixWebSocketClient::makeHandshakeKey().size(), 24u);
}

TEST(HandshakeTest, ResponseChecks) {
  const std::string accept = CodexUnixWebSocketClient::expectedAccept("k");
  struct ResponseCase {
    std::string header;
    std::string error;  // "" when accepted
  };
  const ResponseCase cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nSec-WebSocket-Accept: " + accept, ""},
      {"HTTP/1.1 101 OK\r\n upgrade : websocket \r\nsec-websocket-accept:" + accept + "\r\nbroken line", ""},
      {"HTTP/1.1 200 OK\r\nUpgrade: websocket", "WebSocket handshake failed: No 101 Switching Protocols: HTTP/1.1 200 OK"},
      {"HTTP/1.1 101\r\nUpgrade: websocket", "WebSocket handshake failed: No 101 Switching Protocols: HTTP/1.1 101"},
      {"HTTP/1.1 101 x\r\nSec-WebSocket-Accept: " + accept, "WebSocket handshake failed: Missing Upgrade: websocket"},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: nope",
       "WebSocket handshake failed: Sec-WebSocket-Accept does not match"},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + accept + "\r\nUpgrade: h2c",
       "WebSocket handshake failed: Missing Upgrade: websocket"},
      {"HTTP/1.1 101 \xff", "WebSocket handshake failed: Couldn't decode the HTTP response header"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frameErrorText([&] { CodexUnixWebSocketClient::checkHandshakeResponse(c.header, accept); }), c.error)
        << c.header;
  }
}

}  // namespace
}  // namespace hx
