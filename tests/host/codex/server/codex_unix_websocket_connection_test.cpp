// The socket transport against a scripted WebSocket server: framing, the two
// ways it ends, and messages that are not quite what the protocol says.

#include "host/codex/server/codex_unix_websocket_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/scripted_websocket_server.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Op = CodexWebSocketOpcode;

Bytes bytesOf(const Json& json) {
  const std::string text = json.dump();
  return Bytes(text.begin(), text.end());
}

class SocketTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    auto upgrade = server.serveUpgrade();
    connection = blockOn(loop, CodexUnixWebSocketConnection::connect(loop, server.path().string()));
    upgrade.get();
    connection->onNotification = [this](const std::string& method, const RPCObject& params) {
      notifications.emplace_back(method, params.value);
    };
    connection->onClose = [this] { ++closes; };
  }

  // The next request the client sent, as JSON.
  Json nextRequest() {
    const auto frame = server.readFrame();
    EXPECT_TRUE(frame);
    if (!frame) return nullptr;
    EXPECT_EQ(frame->opcode, Op::text);
    return Json::parse(frame->payload.begin(), frame->payload.end());
  }

  struct Outcome {
    std::optional<RPCObject> result;
    std::string error;
    bool done = false;
  };
  std::shared_ptr<Outcome> startCall(std::string method) {
    auto outcome = std::make_shared<Outcome>();
    // Built outside the coroutine: GCC 12 miscompiles braced JSON in one.
    RPCObject params(Json{{"k", 1}});
    spawn(loop, "call", [this, outcome, method, params]() -> Task<void> {
      try {
        outcome->result = co_await connection->call(method, params);
      } catch (const std::exception& error) {
        outcome->error = error.what();
      }
      outcome->done = true;
    });
    loop.runUntilIdle();
    return outcome;
  }
  void waitDone(const std::shared_ptr<Outcome>& outcome) {
    ASSERT_TRUE(loop.runUntil([&] { return outcome->done; }, Seconds(10)));
  }

  test::TempFolder folder;
  test::ScriptedWebSocketServer server{folder / "rpc.sock"};
  ManualEventLoop loop;
  std::shared_ptr<CodexUnixWebSocketConnection> connection;
  std::vector<std::pair<std::string, Json>> notifications;
  int closes = 0;
};

TEST_F(SocketTransportTest, RequestsCarryJsonrpcAndAnswersArriveInAnyFraming) {
  EXPECT_TRUE(connection->isShared());
  auto first = startCall("thread/list");
  const Json request = nextRequest();
  EXPECT_EQ(request, Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"thread/list","params":{"k":1}})"));
  // An answer without "jsonrpc", in a binary message.
  server.sendFrame(Op::binary, bytesOf(Json{{"id", 1}, {"result", {{"data", Json::array()}}}}));
  waitDone(first);
  EXPECT_EQ(first->result->value, Json({{"data", Json::array()}}));

  // A notification with another "jsonrpc" value, split in two fragments.
  const Bytes note = bytesOf(Json{{"jsonrpc", "1.0"}, {"method", "turn/started"}, {"params", {{"a", 1}}}});
  server.sendFrame(Op::text, Bytes(note.begin(), note.begin() + 5), false);
  server.sendFrame(Op::continuation, Bytes(note.begin() + 5, note.end()));
  ASSERT_TRUE(loop.runUntil([&] { return !notifications.empty(); }, Seconds(10)));
  EXPECT_EQ(notifications[0], (std::pair<std::string, Json>{"turn/started", Json{{"a", 1}}}));

  connection->respond(RPCValue{"r"}, RPCObject(Json{{"ok", true}}));
  EXPECT_EQ(nextRequest(), Json::parse(R"({"jsonrpc":"2.0","id":"r","result":{"ok":true}})"));
}

TEST_F(SocketTransportTest, ServerClosingFailsWaitingCallsAndReportsOnce) {
  auto a = startCall("a");
  auto b = startCall("b");
  nextRequest();
  nextRequest();
  server.sendFrame(Op::close, {});
  waitDone(a);
  waitDone(b);
  EXPECT_EQ(a->error, "Codex disconnected");
  EXPECT_EQ(b->error, "Codex disconnected");
  ASSERT_TRUE(loop.runUntil([&] { return closes > 0; }, Seconds(10)));
  loop.runUntil([] { return false; }, Seconds(0.2));
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(connection->isAlive());
  auto after = startCall("after");
  waitDone(after);
  EXPECT_EQ(after->error, "Codex connection closed");
}

TEST_F(SocketTransportTest, OwnerCloseFailsWaitingCallsWithoutReporting) {
  auto waiting = startCall("never");
  nextRequest();
  connection->close();
  waitDone(waiting);
  EXPECT_EQ(waiting->error, "Codex connection closed");
  // The client's own end reaches the loop too, and changes nothing.
  const auto frame = server.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, Op::close);
  loop.runUntil([] { return false; }, Seconds(0.3));
  EXPECT_EQ(closes, 0);
  connection->close();
}

TEST_F(SocketTransportTest, HandshakeOverTheSocket) {
  spawn(loop, "initialize", [this]() -> Task<void> { co_await connection->initialize(); });
  loop.runUntilIdle();
  const Json request = nextRequest();
  EXPECT_EQ(request["method"], "initialize");
  EXPECT_EQ(request["params"]["capabilities"]["experimentalApi"], true);
  server.sendFrame(Op::text, bytesOf(Json{{"id", request["id"]}, {"result", {{"userAgent", "shared/2"}}}}));
  ASSERT_TRUE(loop.runUntil([&] { return connection->serverUserAgent().has_value(); }, Seconds(10)));
  EXPECT_EQ(connection->serverUserAgent(), "shared/2");
  EXPECT_EQ(nextRequest(), Json::parse(R"({"jsonrpc":"2.0","method":"initialized"})"));
}

TEST(SocketTransportConnectTest, FailuresAreTheClientsErrors) {
  test::TempFolder folder;
  ManualEventLoop loop;
  try {
    blockOn(loop, CodexUnixWebSocketConnection::connect(loop, (folder / "none.sock").string()));
    FAIL() << "connected to nothing";
  } catch (const CodexUnixWebSocketError& error) {
    EXPECT_EQ(error.kind(), CodexUnixWebSocketError::Kind::connectFailed);
  }
}

}  // namespace
}  // namespace hx
