#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/random.h"
#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "core/trust/crypto.h"
#include "core/trust/relay_message.h"
#include "core/trust/relay_pairing.h"
#include "platform/runtime/manual_event_loop.h"
#include "services/relay/memory_relay_store.h"
#include "services/relay/relay_core.h"

namespace hx::relay::test {

inline const std::string kPublicURL = "https://relay.example.test/base";

// One connection's far end: what the relay sent it and how it was closed.
class RecordingPeer : public RelayPeer {
 public:
  void send(std::string text) override {
    EXPECT_FALSE(closeCode) << "a message after the close: " << text;
    received.push_back(RelayMessage::fromJson(parseJson(text)));
  }
  void close(std::uint16_t code) override {
    EXPECT_FALSE(closeCode) << "closed twice";
    closeCode = code;
  }

  // The oldest message not taken yet; fails the test when there is none.
  RelayMessage take() {
    if (received.empty()) {
      ADD_FAILURE() << "no message from the relay";
      return RelayMessage("none");
    }
    RelayMessage m = std::move(received.front());
    received.pop_front();
    return m;
  }

  std::deque<RelayMessage> received;
  std::optional<std::uint16_t> closeCode;
};

// A device with its own signing key that connects to the relay under test.
class TestDevice {
 public:
  // A host; with `host`, one of its devices.
  explicit TestDevice(const std::string& name, const TestDevice* host = nullptr)
      : key_(crypto::P256PrivateKey::generate()),
        record_(RelayDevice::make(name, key_.publicKey(),
                                  host != nullptr ? std::optional(host->id()) : std::nullopt)) {}

  const std::string& id() const { return record_.id; }
  const RelayDevice& record() const { return record_; }
  RelayDevice& record() { return record_; }
  const crypto::P256PrivateKey& key() const { return key_; }

  // The answer to `challenge` as this device's relay transport writes it.
  RelayMessage answer(const RelayMessage& challenge, const std::string& endpoint,
                      std::optional<std::string> token = std::nullopt) const {
    RelayMessage m("authenticate");
    m.device = record_;
    m.endpoint = endpoint;
    m.token = std::move(token);
    m.signature = key_.sign(RelayMessage::transcript(challenge.nonce.value_or(""), record_.id, endpoint));
    return m;
  }

  // An invitation of this host to `service` with a fresh pairing token.
  RelayPairing invitation(WallTime now, const std::string& service = kPublicURL) const {
    return RelayPairing::make(*Url::parse(service), record_, base64UrlEncode(randomBytes(32)), now + Seconds(600));
  }

 private:
  crypto::P256PrivateKey key_;
  RelayDevice record_;
};

// The relay's protocol on a manual clock and an in-memory store.
class RelayCoreTest : public ::testing::Test {
 protected:
  struct Link {
    ConnectionID id = 0;
    std::shared_ptr<RecordingPeer> peer;
    RecordingPeer* operator->() const { return peer.get(); }
  };

  RelaySettings settings(HostAdmission admission = HostAdmission::open) {
    RelaySettings s;
    s.publicURL = *Url::parse(kPublicURL);
    s.hostAdmission = admission;
    s.ice = {RelayICE{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt, std::nullopt}};
    return s;
  }
  void start(RelaySettings s) { core.emplace(loop, store, std::move(s)); }
  void SetUp() override { start(settings()); }

  Link open(const std::string& address = "192.0.2.1") {
    Link link{0, std::make_shared<RecordingPeer>()};
    const auto id = core->open(link.peer, address);
    link.id = id.value_or(0);
    return link;
  }
  void send(const Link& link, const RelayMessage& message) { core->receive(link.id, dumpJson(message.toJson())); }
  void send(const Link& link, const std::string& type) { send(link, RelayMessage(type)); }

  // A connection of `device` as `endpoint`, answered; the relay's answer is
  // left to read.
  Link connect(const TestDevice& device, const std::string& endpoint = "desktop",
               std::optional<std::string> token = std::nullopt, const std::string& address = "192.0.2.1") {
    Link link = open(address);
    const RelayMessage challenge = link->take();
    EXPECT_EQ(challenge.type, "challenge");
    send(link, device.answer(challenge, endpoint, std::move(token)));
    return link;
  }
  // The same, expecting "ready".
  Link ready(const TestDevice& device, const std::string& endpoint = "desktop",
             std::optional<std::string> token = std::nullopt) {
    Link link = connect(device, endpoint, std::move(token));
    const RelayMessage answer = link->take();
    EXPECT_EQ(answer.type, "ready") << answer.error.value_or("");
    return link;
  }
  // Expects a refusal: "error" with `error`, then the policy close.
  void expectRefused(const Link& link, const std::string& error) {
    const RelayMessage answer = link->take();
    EXPECT_EQ(answer.type, "error");
    EXPECT_EQ(answer.error.value_or(""), error);
    EXPECT_EQ(link->closeCode, std::optional<std::uint16_t>(CloseCode::policy));
  }
  // Expects a close without any message: the device comes back later.
  void expectClosedSilently(const Link& link, std::uint16_t code) {
    EXPECT_TRUE(link->received.empty()) << "the relay sent " << link->received.front().type;
    EXPECT_EQ(link->closeCode, std::optional<std::uint16_t>(code));
  }

  // A host's invitation registered through `link`, with its link as payload.
  std::optional<std::string> invite(const Link& link, const RelayPairing& pairing) {
    RelayMessage m("invite");
    m.token = RelayPairing::enrollmentToken(pairing.token);
    const std::string text = pairing.encoded();
    m.payload = Bytes(text.begin(), text.end());
    send(link, m);
    const RelayMessage answer = link->take();
    EXPECT_EQ(answer.type, "invited");
    return answer.pairingCode;
  }
  // The enrolment token of a new invitation of `host`, which a device pairs
  // with.
  std::string openInvitation(const TestDevice& host, const Link& hostLink) {
    const RelayPairing pairing = host.invitation(loop.wallNow());
    invite(hostLink, pairing);
    return RelayPairing::enrollmentToken(pairing.token);
  }
  // A device paired with `host` through an invitation.
  Link pair(const TestDevice& host, const Link& hostLink, const TestDevice& device,
            const std::string& endpoint = "chat") {
    return ready(device, endpoint, openInvitation(host, hostLink));
  }

  net::HttpServerResponse resolve(const std::string& code, const std::string& address = "198.51.100.9") {
    return core->resolve(dumpJson(Json{{"code", code}}), address);
  }

  ManualEventLoop loop;
  MemoryRelayStore store;
  std::optional<RelayCore> core;
};

}  // namespace hx::relay::test
