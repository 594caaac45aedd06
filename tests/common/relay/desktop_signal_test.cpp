// The desktop signal channel over a relay session whose peer is the core's
// own sealed channel.
#include "common/relay/desktop_signal.h"

#include <gtest/gtest.h>

#include "tests/common/relay/relay_session_fixture.h"

namespace hx {
namespace {

class DesktopSignalTest : public test::RelaySessionTest {
 protected:
  void SetUp() override {
    test::RelaySessionTest::SetUp();
    shared = std::shared_ptr<RelaySession>(std::move(session));
    signal = DesktopSignal::make(shared, DeviceIdentity{.id = peerID, .name = "Phone",
                                                        .publicKey = peerKey.publicKey()});
    signal->onMessage = [this](const SignalMessage& m) { messages.push_back(m); };
    signal->onClose = [this](const std::optional<std::string>& reason) {
      events.push_back("close:" + reason.value_or("(none)"));
    };
    signal->didClose = [this] { events.push_back("didClose"); };
  }
  void open() {
    peer = peerChannel();
    shared->receive(routed(greeting(*peer)));
    const auto reply = routedToPeer().back();
    peer->accept(*reply.hello, hostKey.publicKey(), wallNow());
  }
  void fromPeer(std::string_view text) { shared->receive(routed(peer->seal(bytes(text)))); }

  std::shared_ptr<RelaySession> shared;
  std::shared_ptr<DesktopSignal> signal;
  std::unique_ptr<SecureRelayChannel> peer;
  std::vector<SignalMessage> messages;
  std::vector<std::string> events;
};

TEST_F(DesktopSignalTest, CarriesSignalMessagesAndCountsTheirBytes) {
  EXPECT_EQ(signal->trafficCounter(),
            (TrafficCounter{"signal:" + signal->id().toString(), 0, 0}));
  signal->send(SignalMessage(SignalMessage::Ping{}));  // not open yet: lost
  EXPECT_FALSE(signal->isOpen());
  EXPECT_EQ(signal->trafficCounter().sent, 0u);

  open();
  ASSERT_TRUE(signal->isOpen());
  signal->send(SignalMessage(SignalMessage::Busy{"Someone else"}));
  const Bytes opened = peer->open(routedToPeer().back());
  EXPECT_EQ(decodeJson<SignalMessage>(std::string(opened.begin(), opened.end())),
            SignalMessage(SignalMessage::Busy{"Someone else"}));
  EXPECT_EQ(signal->trafficCounter().sent, opened.size());

  const std::string ping = encodeJson(SignalMessage(SignalMessage::Ping{}));
  fromPeer(ping);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].is<SignalMessage::Ping>());
  EXPECT_EQ(signal->trafficCounter().received, ping.size());

  // Without a ready transport the channel is not open either.
  transport->stop();
  EXPECT_FALSE(signal->isOpen());
  const auto sent = signal->trafficCounter().sent;
  signal->send(SignalMessage(SignalMessage::Ping{}));
  EXPECT_EQ(signal->trafficCounter().sent, sent);
}

TEST_F(DesktopSignalTest, ClosesOnDataThatIsNoSignal) {
  open();
  fromPeer("{\"nonsense\":1}");
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"didClose", "close:Invalid signal"}));
  EXPECT_EQ(signal->trafficCounter().received, 14u);
  // Closed: the session was reset, and nothing more is counted.
  EXPECT_FALSE(shared->isReady());
  shared->onData(Bytes{'{', '}'});
  EXPECT_EQ(signal->trafficCounter().received, 14u);
}

TEST_F(DesktopSignalTest, ClosesOnceWithTheFirstReason) {
  open();
  signal->close("No response");
  signal->close("Device removed");
  EXPECT_EQ(events, (std::vector<std::string>{"didClose", "close:No response"}));
  EXPECT_TRUE(signal->closed());
  EXPECT_FALSE(shared->isReady());
  EXPECT_FALSE(signal->isOpen());
}

TEST_F(DesktopSignalTest, ASessionErrorClosesTheChannel) {
  open();
  shared->receive(routed(RelayEnvelope("nonsense")));
  EXPECT_EQ(events, (std::vector<std::string>{"didClose", "close:Secure verification failed."}));
}

}  // namespace
}  // namespace hx
