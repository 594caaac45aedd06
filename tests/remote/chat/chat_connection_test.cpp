// The connection on its own, with the relay a fake WebSocket the test
// answers; what it does with the computer is tested through the client.

#include "remote/chat/chat_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/relay/relay_session.h"
#include "core/codec/json_codec.h"
#include "core/trust/crypto.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/relay/fake_websocket.h"

namespace hx::test {
namespace {

class ChatConnectionTest : public ::testing::Test {
 protected:
  ChatConnectionTest() { sockets->autoPong = true; }

  RelayCredentials credentials() const {
    return RelayCredentials{.service = *Url::parse("https://relay.example"),
                            .device = RelayDevice::make("Phone", deviceKey.publicKey(), host.id),
                            .privateKey = deviceKey.rawRepresentation(),
                            .hostPublicKey = hostKey.publicKey()};
  }

  // The relay accepts the connection's sign-in.
  void signIn() {
    loop.runUntilIdle();
    FakeConnection& c = sockets->last();
    c.deliver(Json{{"type", "challenge"}, {"nonce", std::string(43, 'n')}});
    loop.runUntilIdle();
    RelayMessage ready("ready");
    ready.device = credentials().device;
    c.deliver(ready.toJson());
    loop.runUntilIdle();
  }

  ManualEventLoop loop;
  std::function<void()> changed;
  Published<std::string> status{changed, "none"};
  Published<std::optional<std::string>> notice{changed, std::nullopt};
  Published<bool> ready{changed, false};
  Published<bool> tailscaleRecommended{changed, false};
  Published<bool> liveStream{changed, false};
  std::shared_ptr<FakeWebSocketConnector> sockets = std::make_shared<FakeWebSocketConnector>(loop);
  crypto::P256PrivateKey deviceKey = crypto::P256PrivateKey::generate();
  crypto::P256PrivateKey hostKey = crypto::P256PrivateKey::generate();
  RelayDevice host = RelayDevice::make("Studio", hostKey.publicKey());
  int reports = 0;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  ChatConnection connection{loop,
                            {.status = status,
                             .notice = notice,
                             .ready = ready,
                             .tailscaleRecommended = tailscaleRecommended,
                             .liveStream = liveStream},
                            {.environment = {.sockets = sockets, .random = [] { return 0.5; }},
                             .factory = std::make_shared<FakePeerConnectionFactory>(loop),
                             .tailscaleStatus = [] { return TailscaleStatus{}; }},
                            {.opened = [this](const std::string&) { ++reports; },
                             .receive = [this](const ChatPacket&) { ++reports; },
                             .reset = [this] { ++reports; },
                             .refresh = [this] { ++reports; },
                             .resumed = [this] { ++reports; }}};
};

TEST_F(ChatConnectionTest, SignsInAndGreetsTheComputerWhileItsOwnerLives) {
  connection.setOwner(owner);
  connection.start(credentials());
  EXPECT_TRUE(connection.runsFor(credentials()));
  EXPECT_EQ(connection.peerID(), host.id);
  signIn();
  // The relay's "Connected" is not the chat's.
  EXPECT_EQ(status.get(), ChatConnection::kConnecting);
  EXPECT_FALSE(ready.get());
  EXPECT_FALSE(sockets->last().sentOfType("route").empty());

  connection.stop();
  EXPECT_FALSE(connection.hasSession());
  EXPECT_FALSE(connection.runsFor(credentials()));
}

TEST_F(ChatConnectionTest, ChangesAndReportsNothingOnceItsOwnerIsGone) {
  connection.setOwner(owner);
  connection.start(credentials());
  owner.reset();
  signIn();
  loop.advanceTo(loop.now() + std::chrono::seconds(30));
  loop.runUntilIdle();
  EXPECT_EQ(status.get(), "none");
  EXPECT_EQ(reports, 0);
}

// The computer reads an acknowledgement without decoding it only in this
// exact form; it still decodes as the packet it stands for.
TEST(ChatLineAckText, IsTheCompactFormOfTheAcknowledgement) {
  const Uuid request = *Uuid::parse("0f8e2c1a-5b7d-4e9f-a3c2-6d1b8e4f7a90");
  const std::string text = ChatPacket::compactLineAck(request);
  EXPECT_EQ(text, R"({"kind":"lineAck","request":"0F8E2C1A-5B7D-4E9F-A3C2-6D1B8E4F7A90"})");
  EXPECT_EQ(decodeJson<ChatPacket>(text), ChatPacket::lineAck(ChatPacket{.kind = "lines", .request = request}));
}

}  // namespace
}  // namespace hx::test
