// The chat host inside the host's relay service, end to end: a paired device
// (relay_device.mjs) opens its sealed "chat" session through the test relay
// service, and a second GStreamer engine in this process plays the device's
// chat peer channel, offering over that session. Large and many packets
// arrive in order; what the device did not acknowledge comes again on its
// next channel.

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "host/chat/project_chat_host.h"
#include "host/keychain/keychain_store.h"
#include "host/relay/desktop_host_service.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/chat/fake_project_chat_broker.h"
#include "tests/support/relay/fake_peer_hosts.h"
#include "tests/support/relay/either_relay.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

using chat::ProjectChatHost;

constexpr double kLimit = 120;

class ChatHostDeviceTest : public ::testing::Test {
 protected:
  ChatHostDeviceTest() : ChatHostDeviceTest(RelayKind::node) {}
  explicit ChatHostDeviceTest(RelayKind kind) : relay(kind) {}

  void SetUp() override {
    // Loopback host candidates are all the engines need (HalvixRelay hands
    // out none unless told).
    if (relay.kind() == RelayKind::node) relay.node().control({{"op", "configure"}, {"ice", Json::array()}});
    // Paired earlier: the host trusts the device's key.
    store.save("host-trusted", TrustedKeys{{phone.id(), phone.publicKey()}});
    host = ProjectChatHost::create(loop, {.factory = hostFactory,
                                          .shellHelper = "/bin/true",
                                          .broker = broker,
                                          .codexHome = temp.path() / "codex"});
    service = std::make_unique<DesktopHostService>(
        loop, *Url::parse(relay.origin()), "",
        DesktopHostService::Parts{
            .store = store,
            .environment = {.sockets = net::makeWebSocketConnector(loop, relay.socketOptions()),
                            .random = [] { return 0.5; }},
            .chats = host,
            .files = std::make_unique<FakeFileTransferHost>(calls),
            .hostName = "Studio"});
    service->start();
    ASSERT_TRUE(loop.runUntil([&] { return service->transport()->ready(); }, Seconds(20)));
    const std::string hostID = service->transport()->credentials().device.id;
    relay.registerClient(RelayDevice{.id = phone.id(), .name = phone.name(), .publicKey = phone.publicKey(),
                                     .hostID = hostID, .role = "client"});
    ASSERT_EQ(phone.request({{"op", "connect"}, {"service", relay.origin()}, {"endpoint", "chat"},
                             {"hostID", hostID}})
                  .value("ready", false),
              true);
    ASSERT_TRUE(phone.request({{"op", "hello"}, {"endpoint", "chat"}, {"to", hostID},
                               {"toEndpoint", "desktop"}, {"wait", false}})
                    .contains("ok"));
    ASSERT_EQ(phone.request({{"op", "accept"}, {"endpoint", "chat"},
                             {"expectedKey", toJson(service->transport()->credentials().device.publicKey)},
                             {"timeoutMs", 5000}})
                  .value("ok", false),
              true);
    ASSERT_TRUE(loop.runUntil([&] { return host->sessions().contains(phone.id()); }, Seconds(20)));
  }

  void TearDown() override {
    if (channel) channel->close(false, std::nullopt);
    channel.reset();
    if (service) service->stop();
    service.reset();
    host.reset();
    loop.runUntilIdle();
  }

  // A new chat channel of the device, offered over the sealed session; true
  // once both ends are open.
  bool openChannel() {
    if (channel) channel->close(false, std::nullopt);
    opened = false;
    channel = ChatPeerChannel::make(loop, deviceFactory, Uuid::random(), true, {});
    channel->onSignal = [this](const ChatChannelSignal& s) { outgoing.push_back(dumpJson(s.toJson())); };
    channel->onOpen = [this] { opened = true; };
    channel->onMessage = [this](Bytes m) { received.push_back(std::move(m)); };
    channel->startOffer();
    const auto current = channel;
    return exchangeSignalsUntil([&] {
      const auto filed = host->peerChannels().find(phone.id());
      return opened && filed != host->peerChannels().end() && filed->second->isOpen() &&
             filed->second->connectionID() == current->connectionID();
    });
  }

  // Carries signals both ways through the relay until `done`.
  bool exchangeSignalsUntil(const std::function<bool()>& done) {
    const MonotonicTime end = loop.now() + std::chrono::seconds(static_cast<int>(kLimit));
    while (!done()) {
      if (loop.now() > end) return false;
      std::vector<std::string> signals = std::move(outgoing);
      outgoing.clear();
      for (const std::string& text : signals) {
        EXPECT_TRUE(phone.request({{"op", "seal"}, {"endpoint", "chat"}, {"text", text}}).contains("ok"));
      }
      const Json in = phone.request({{"op", "receive"}, {"endpoint", "chat"}, {"timeoutMs", 50}});
      if (in.contains("text") && channel) {
        channel->handleSignal(ChatChannelSignal::fromJson(parseJson(in.at("text").get<std::string>())));
      }
      loop.runUntil([] { return false; }, Seconds(0.01));
    }
    return true;
  }

  // The largest packet and a thousand lines arrive in order; those the
  // device did not acknowledge come again on a new channel.
  void packetsArriveInOrderAndComeAgain() {
    ASSERT_TRUE(openChannel());

    // The largest packet first, then a thousand lines sent while it waits.
    ChatPacket big{.kind = "threadDelta"};
    big.text = "";
    big.text = std::string(ProjectChatHost::maxPacketBytes - dumpJson(big.toJson()).size(), 'x');
    host->send(big, phone.id());
    std::vector<ChatPacket> lines;
    for (int i = 0; i < 1000; ++i) {
      ChatPacket line{.kind = "lines"};
      line.lines = std::vector<ChatLine>{ChatLine{.id = Uuid::random(), .role = "assistant",
                                                  .text = "line " + std::to_string(i)}};
      lines.push_back(line);
      host->deliverReliably(line, phone.id());
    }
    ASSERT_TRUE(loop.runUntil([&] { return received.size() == 1001; }, Seconds(kLimit))) << received.size();
    EXPECT_EQ(received[0].size(), ProjectChatHost::maxPacketBytes);
    const auto first = packets();
    EXPECT_EQ(first[0].request, big.request);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(first[i + 1].request, lines[i].request) << i;

    // The device acknowledges some of the newest 64 the host still keeps.
    for (int i = 936; i < 970; ++i) channel->send(bytesOf(dumpJson(ChatPacket::lineAck(lines[i]).toJson())));
    ASSERT_TRUE(loop.runUntil([&] { return host->pendingDeliveries().at(phone.id()).size() == 30; },
                              Seconds(kLimit)));

    // A new channel gets the rest again, oldest first.
    received.clear();
    ASSERT_TRUE(openChannel());
    ASSERT_TRUE(loop.runUntil([&] { return received.size() == 30; }, Seconds(kLimit))) << received.size();
    const auto again = packets();
    for (int i = 0; i < 30; ++i) EXPECT_EQ(again[i].request, lines[970 + i].request) << i;  }

  std::vector<ChatPacket> packets(std::size_t from = 0) const {
    std::vector<ChatPacket> out;
    for (std::size_t i = from; i < received.size(); ++i) {
      const Bytes& m = received[i];
      out.push_back(ChatPacket::fromJson(parseJson(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()))));
    }
    return out;
  }

  EitherRelay relay;
  EventLoop loop;
  TempFolder temp;
  KeychainStore keychain{temp.path()};
  PairingStore store{temp.path(), keychain};
  RelayDevicePeer phone{relay.caFile(), loop, "Phone"};
  std::shared_ptr<webrtc::PeerConnectionFactory> hostFactory = webrtc::makeGstPeerConnectionFactory(loop);
  std::shared_ptr<webrtc::PeerConnectionFactory> deviceFactory = webrtc::makeGstPeerConnectionFactory(loop);
  std::shared_ptr<FakeProjectChatBroker> broker = std::make_shared<FakeProjectChatBroker>();
  std::shared_ptr<ProjectChatHost> host;
  std::unique_ptr<DesktopHostService> service;
  std::vector<std::string> calls;

  std::shared_ptr<ChatPeerChannel> channel;
  bool opened = false;
  std::vector<std::string> outgoing;
  std::vector<Bytes> received;
};

TEST_F(ChatHostDeviceTest, LargeAndManyPacketsArriveInOrderAndUnacknowledgedOnesComeAgain) {
  packetsArriveInOrderAndComeAgain();
}

// The same road through HalvixRelay.
class ChatHostDeviceHalvixRelayTest : public ChatHostDeviceTest {
 protected:
  ChatHostDeviceHalvixRelayTest() : ChatHostDeviceTest(RelayKind::halvix) {}
};

TEST_F(ChatHostDeviceHalvixRelayTest, LargeAndManyPacketsArriveInOrderAndUnacknowledgedOnesComeAgain) {
  packetsArriveInOrderAndComeAgain();
}

}  // namespace
}  // namespace hx::test
