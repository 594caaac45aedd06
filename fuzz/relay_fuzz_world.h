#pragma once

// A relay's protocol on a manual clock and an in-memory store, with a host
// and one of its devices connected and an invitation open, for the relay's
// fuzz targets.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/base/random.h"
#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "core/trust/crypto.h"
#include "core/trust/relay_message.h"
#include "core/trust/relay_pairing.h"
#include "platform/runtime/manual_event_loop.h"
#include "services/relay/memory_relay_store.h"
#include "services/relay/relay_core.h"

namespace hx::fuzz {

// A connection's far end that holds the relay to its promises: every message
// is a relay message, and nothing comes after the close.
class CheckingPeer : public relay::RelayPeer {
 public:
  void send(std::string text) override {
    if (closed) std::abort();
    last = RelayMessage::fromJson(parseJson(text));
  }
  void close(std::uint16_t) override {
    if (closed) std::abort();
    closed = true;
  }
  bool closed = false;
  std::optional<RelayMessage> last;
};

struct RelayFuzzWorld {
  static constexpr const char* kURL = "https://relay.example.test";

  RelayFuzzWorld() {
    relay::RelaySettings settings;
    settings.publicURL = *Url::parse(kURL);
    settings.hostAdmission = relay::HostAdmission::open;
    core.emplace(loop, store, settings);
    hostRecord = RelayDevice::make("Host", hostKey.publicKey());
    clientRecord = RelayDevice::make("Device", clientKey.publicKey(), hostRecord.id);
    host = connect(hostKey, hostRecord, "desktop");
    reinvite();
  }

  // A new connection of the device, paired through the open invitation.
  std::shared_ptr<CheckingPeer> connectClient() {
    auto peer = connect(clientKey, clientRecord, "chat", RelayPairing::enrollmentToken(pairing->token));
    reinvite();
    return peer;
  }

  void reinvite() {
    pairing = RelayPairing::make(*Url::parse(kURL), hostRecord, base64UrlEncode(randomBytes(32)),
                                 loop.wallNow() + Seconds(600));
    RelayMessage invite("invite");
    invite.token = RelayPairing::enrollmentToken(pairing->token);
    const std::string link = pairing->encoded();
    invite.payload = Bytes(link.begin(), link.end());
    core->receive(hostID, dumpJson(invite.toJson()));
    code = host->last ? host->last->pairingCode : std::nullopt;
    if (!code) std::abort();
  }

  std::shared_ptr<CheckingPeer> connect(const crypto::P256PrivateKey& key, const RelayDevice& record,
                                        const std::string& endpoint,
                                        std::optional<std::string> token = std::nullopt) {
    auto peer = std::make_shared<CheckingPeer>();
    const auto id = core->open(peer, "192.0.2.1");
    if (!id || !peer->last) std::abort();
    RelayMessage m("authenticate");
    m.device = record;
    m.endpoint = endpoint;
    m.token = std::move(token);
    m.signature = key.sign(RelayMessage::transcript(*peer->last->nonce, record.id, endpoint));
    core->receive(*id, dumpJson(m.toJson()));
    if (!peer->last || peer->last->type != "ready") std::abort();
    if (record.role == "host") hostID = *id;
    lastID = *id;
    return peer;
  }

  ManualEventLoop loop;
  relay::MemoryRelayStore store;
  std::optional<relay::RelayCore> core;
  crypto::P256PrivateKey hostKey = crypto::P256PrivateKey::generate();
  crypto::P256PrivateKey clientKey = crypto::P256PrivateKey::generate();
  RelayDevice hostRecord, clientRecord;
  std::shared_ptr<CheckingPeer> host;
  relay::ConnectionID hostID = 0;
  relay::ConnectionID lastID = 0;
  std::optional<RelayPairing> pairing;
  std::optional<std::string> code;
};

}  // namespace hx::fuzz
