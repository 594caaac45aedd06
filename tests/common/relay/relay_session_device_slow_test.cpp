// Relay sessions end to end: the host's transport signed in to the test relay
// service over TLS, and a remote device written in Node with its own crypto
// on the other side of each sealed channel.
#include <gtest/gtest.h>

#include "common/relay/relay_session.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/relay/fake_relay.h"

namespace hx {
namespace {

using test::FakeRelay;
using test::RelayDevicePeer;

class RelaySessionDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device stamps its greetings with the real time.
    loop.setWallNow(WallTime::now());
    const auto key = crypto::P256PrivateKey::generate();
    transport = std::make_shared<RelayTransport>(
        loop,
        RelayCredentials{.service = *Url::parse(relay.origin()),
                         .device = RelayDevice::make("Studio", key.publicKey()),
                         .privateKey = key.rawRepresentation()},
        "desktop",
        RelayTransport::Environment{
            .sockets = net::makeWebSocketConnector(loop, relay.socketOptions()),
            .random = [] { return 0.5; }});
    transport->onMessage = [this](const RelayMessage& m) {
      for (auto* s : {chat.get(), files.get()}) {
        if (s) s->receive(m);
      }
    };
    transport->start();
    ASSERT_TRUE(loop.runUntil([&] { return transport->ready(); }, Seconds(20)));
    relay.registerClient(phone, hostID());
  }

  const std::string& hostID() const { return transport->credentials().device.id; }
  const Bytes& hostKey() const { return transport->credentials().device.publicKey; }

  std::unique_ptr<RelaySession> sessionWith(const std::string& endpoint) {
    auto session = std::make_unique<RelaySession>(transport, phone.id(), endpoint, phone.publicKey());
    session->onReady = [this] { ++readies; };
    session->onData = [this](Bytes data) { received.emplace_back(data.begin(), data.end()); };
    session->onError = [this](const std::string& e) { errors.push_back(e); };
    return session;
  }
  void signIn(const std::string& endpoint) {
    ASSERT_EQ(phone.request({{"op", "connect"}, {"service", relay.origin()}, {"endpoint", endpoint},
                             {"hostID", hostID()}})
                  .value("ready", false),
              true);
  }
  // Greetings the host routed to the device's `endpoint` so far.
  int greetingsTo(const std::string& endpoint) {
    int count = 0;
    const Json events = relay.control({{"op", "events"}}).at("events");
    for (const Json& e : events) {
      if (e.value("kind", "") != "received" || e.value("type", "") != "route") continue;
      const Json& m = e.at("message");
      if (m.value("to", "") != phone.id() || m.value("toEndpoint", "") != endpoint) continue;
      const Bytes payload = fromJson<Bytes>(m.at("payload"));
      if (parseJson(std::string(payload.begin(), payload.end())).value("type", "") == "hello") ++count;
    }
    return count;
  }
  bool waitUntil(const std::function<bool()>& done) { return loop.runUntil(done, Seconds(20)); }

  FakeRelay relay;
  ManualEventLoop loop;
  RelayDevicePeer phone{relay, loop, "Phone"};
  std::shared_ptr<RelayTransport> transport;
  std::unique_ptr<RelaySession> chat;
  std::unique_ptr<RelaySession> files;
  int readies = 0;
  std::vector<std::string> received;
  std::vector<std::string> errors;
};

TEST_F(RelaySessionDeviceTest, AnswersTheDevicesGreetingAndRefusesItsReplay) {
  chat = sessionWith("chat");
  signIn("chat");
  ASSERT_TRUE(phone.request({{"op", "hello"}, {"endpoint", "chat"}, {"to", hostID()},
                             {"toEndpoint", "desktop"}, {"expectedKey", toJson(hostKey())}})
                  .contains("ok"));
  EXPECT_EQ(readies, 1);
  ASSERT_TRUE(chat->isReady());

  phone.request({{"op", "seal"}, {"endpoint", "chat"}, {"text", "from the phone"}});
  ASSERT_TRUE(waitUntil([&] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<std::string>{"from the phone"});
  chat->send(bytesOf("from the host"));
  EXPECT_EQ(phone.request({{"op", "receive"}, {"endpoint", "chat"}}).value("text", ""),
            "from the host");

  // The same greeting again, well within 240 s: refused, and the channel goes.
  phone.request({{"op", "resendHello"}, {"endpoint", "chat"}});
  ASSERT_TRUE(waitUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"Secure verification failed."});
  EXPECT_FALSE(chat->isReady());
  EXPECT_EQ(readies, 1);
}

TEST_F(RelaySessionDeviceTest, GreetsTheDeviceAndSpacesItsGreetings) {
  files = sessionWith("files");
  signIn("files");

  // The device does not answer yet: a second greeting within 10 s waits,
  // a forced one goes at once.
  files->begin(false);
  ASSERT_TRUE(waitUntil([&] { return greetingsTo("files") == 1; }));
  loop.advance(Seconds(5));
  files->begin(false);
  files->begin(true);
  ASSERT_TRUE(waitUntil([&] { return greetingsTo("files") == 2; }));
  EXPECT_EQ(greetingsTo("files"), 2);

  // Once the device answers, the channel opens and carries both ways.
  phone.request({{"op", "respond"}, {"endpoint", "files"}, {"peerKey", toJson(hostKey())}});
  files->begin(true);
  ASSERT_TRUE(waitUntil([&] { return files->isReady(); }));
  EXPECT_EQ(readies, 1);
  files->send(bytesOf("from the host"));
  EXPECT_EQ(phone.request({{"op", "receive"}, {"endpoint", "files"}}).value("text", ""),
            "from the host");
  phone.request({{"op", "seal"}, {"endpoint", "files"}, {"text", "from the phone"}});
  ASSERT_TRUE(waitUntil([&] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<std::string>{"from the phone"});
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace hx
