#include "host/relay/desktop_host_service.h"

#include <unistd.h>

#include <algorithm>

#include "common/relay/notify.h"
#include "core/codec/json_codec.h"
#include "core/protocol/computer_wording.h"
#include "core/protocol/connection_fault.h"
#include "core/trust/identity_crypto.h"
#include "core/trust/short_pairing.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

constexpr const char* kHostAccount = "host";
constexpr const char* kTrustedAccount = "host-trusted";
constexpr const char* kVerifyFailed = "Couldn't verify device: ";
constexpr std::size_t kPairingTokenBytes = 32;

const Logger& hostServiceLog() {
  static const Logger logger("relay.host");
  return logger;
}

// Where a device endpoint's session is filed; nothing for other endpoints.
std::optional<std::string> sessionKey(const std::string& endpoint, const std::string& device) {
  if (endpoint == "desktop") return device;
  if (endpoint == "chat" || endpoint == "files") return endpoint + ":" + device;
  return std::nullopt;
}

RelayCredentials makeCredentials(const Url& service, const std::string& hostName,
                                 const std::string& bootstrapToken) {
  const auto key = crypto::P256PrivateKey::generate();
  return RelayCredentials{
      .service = service,
      .device = RelayDevice::make(hostName, key.publicKey()),
      .privateKey = key.rawRepresentation(),
      .enrollment = bootstrapToken.empty() ? std::nullopt : std::optional(bootstrapToken),
  };
}

}  // namespace

std::string localHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return std::string(ComputerWording::fallbackName);
  return name;
}

DesktopHostService::DesktopHostService(EventLoop& loop, const Url& service,
                                       const std::string& bootstrapToken, Parts parts)
    : loop_(loop),
      store_(parts.store),
      chats_(std::move(parts.chats)),
      files_(std::move(parts.files)),
      officialServices_(std::move(parts.officialServices)) {
  std::optional<RelayCredentials> credentials = store_.load<RelayCredentials>(kHostAccount);
  if (!credentials) {
    const std::string name = parts.hostName.empty() ? localHostName() : parts.hostName;
    credentials = makeCredentials(service, name, bootstrapToken);
    store_.save(kHostAccount, *credentials);
  } else {
    // A token given later is not used: the relay knows this host by now.
    credentials->service = service;
  }
  trusted_ = store_.load<TrustedKeys>(kTrustedAccount).value_or(TrustedKeys{});
  transport_ = std::make_shared<RelayTransport>(loop_, std::move(*credentials), "desktop",
                                                std::move(parts.environment));

  // Nothing once the service is gone.
  auto provider = lifetime_.guard([this](std::vector<RelayICE>* out) { *out = peerICEServers(); });
  const auto ice = [provider]() mutable {
    std::vector<RelayICE> out;
    provider(&out);
    return out;
  };
  files_->setIceProvider(ice);
  chats_->setIceProvider(ice);
  chats_->bindFileTransfer(*files_);

  transport_->onState = lifetime_.guard([this](const std::string& s) { notify(onState, s); });
  transport_->onPermanentError = lifetime_.guard([this](const std::string& e) { notify(onError, e); });
  transport_->onRetry =
      lifetime_.guard([this](const std::string& reason, Seconds delay) { notify(onRetry, reason, delay); });
  transport_->onReady = lifetime_.guard([this] { transportReady(); });
  transport_->onDisconnect = lifetime_.guard([this] { transportDisconnected(); });
  transport_->onICE = lifetime_.guard([this](const std::vector<RelayICE>& list) { notify(onICE, list); });
  transport_->onMessage = lifetime_.guard([this](const RelayMessage& m) { handle(m); });
}

DesktopHostService::~DesktopHostService() {
  // The transport may outlive the service in a session someone still holds.
  transport_->onState = nullptr;
  transport_->onPermanentError = nullptr;
  transport_->onRetry = nullptr;
  transport_->onReady = nullptr;
  transport_->onDisconnect = nullptr;
  transport_->onICE = nullptr;
  transport_->onMessage = nullptr;
}

std::vector<RelayICE> DesktopHostService::peerICEServers() const {
  return transport_->ice().empty() ? transport_->rawICE() : transport_->ice();
}

// --- Lifecycle ----------------------------------------------------------------------

void DesktopHostService::start() {
  transport_->start();
  refreshSoon();
}

void DesktopHostService::refreshSoon() {
  refresh_ = loop_.runAfter(kRefreshInterval, lifetime_.guard([this] {
    transport_->send(RelayMessage("devices"));
    transport_->send(RelayMessage("ice"));
    refreshSoon();
  }));
}

void DesktopHostService::stop() {
  files_->stop();
  chats_->stop();
  refresh_.cancel();
  invitationExpiry_.cancel();
  transport_->stop();
}

void DesktopHostService::transportReady() {
  try {
    store_.save(kHostAccount, transport_->credentials());
  } catch (const std::exception& e) {
    hostServiceLog().error(std::string("cannot save the host's relay credentials: ") + e.what());
    notify(onError, std::string(e.what()));
    transport_->stop();
    return;
  }
  transport_->send(RelayMessage("devices"));
  notify(onReady);
}

void DesktopHostService::transportDisconnected() {
  files_->stop();
  chats_->closeAllSessions();
  auto wires = std::exchange(wires_, {});
  auto sessions = std::exchange(sessions_, {});
  for (auto& [device, signal] : wires) signal->close();
  invitationExpiry_.cancel();
  invite_.reset();
  notify(onPairing, std::string());
  notify(onDisconnect);
}

void DesktopHostService::report(const std::string& error) {
  hostServiceLog().warning(error);
  notify(onError, error);
}

// --- Relay messages ------------------------------------------------------------------

void DesktopHostService::handle(const RelayMessage& message) {
  const std::string& type = message.type;
  if (type == "chatPeerOffline" && message.from) {
    resetSession("chat:" + *message.from);
    chats_->handleDeviceDisconnect(*message.from);
  } else if (type == "filePeerOffline" && message.from) {
    resetSession("files:" + *message.from);
    files_->peerOffline(*message.from);
  } else if (type == "devices" && message.devices) {
    updateDevices(*message.devices);
  } else if (type == "invited") {
    invited(message);
  } else if (type == "revoked") {
    transport_->send(RelayMessage("devices"));
  } else if (type == "error") {
    report(message.error.value_or("Request declined"));
  } else if (type == "route" && message.from && message.fromEndpoint && message.payload) {
    routed(message);
  }
}

void DesktopHostService::resetSession(const std::string& key) {
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return;
  const auto session = found->second;
  sessions_.erase(found);
  session->reset();
}

void DesktopHostService::updateDevices(const std::vector<RelayDevice>& devices) {
  devices_ = devices;
  try {
    trusted_ = store_.load<TrustedKeys>(kTrustedAccount).value_or(TrustedKeys{});
  } catch (const std::exception& e) {
    return report(kVerifyFailed + std::string(e.what()));
  }
  std::vector<std::shared_ptr<DesktopSignal>> removed;
  for (const auto& [id, signal] : wires_) {
    const bool listed = std::ranges::any_of(devices_, [&](const RelayDevice& d) { return d.id == id; });
    if (!listed && !signal->closed()) removed.push_back(signal);
  }
  for (const auto& signal : removed) signal->close("Device removed");

  const auto trustedKey = [this](const RelayDevice& d) {
    const auto found = trusted_.find(d.id);
    return found != trusted_.end() && found->second == d.publicKey;
  };
  std::vector<RelayDevice> clients;
  std::vector<DeviceIdentity> paired;
  for (const auto& device : devices_) {
    if (!trustedKey(device)) continue;
    if (device.role == "client") clients.push_back(device);
    paired.push_back({device.id, device.name, device.hardwareModel, device.publicKey});
  }
  chats_->setPairedDevices(clients);
  notify(onDevices, paired);
}

void DesktopHostService::routed(const RelayMessage& message) {
  const auto key = sessionKey(*message.fromEndpoint, *message.from);
  if (!key) return;
  RelayEnvelope envelope;
  try {
    const Bytes& payload = *message.payload;
    envelope = decodeJson<RelayEnvelope>(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  } catch (const std::exception&) {
    return;
  }
  if (envelope.type != "hello") {
    const auto found = sessions_.find(*key);
    if (found == sessions_.end()) return;
    const auto session = found->second;  // alive through its own callbacks
    session->receive(message);
    return;
  }
  try {
    greet(message, envelope, *key);
  } catch (const std::exception& e) {
    report(kVerifyFailed + std::string(e.what()));
  }
}

// The greeting rules, in their order; a throw refuses the greeting.
void DesktopHostService::greet(const RelayMessage& message, const RelayEnvelope& envelope,
                               const std::string& key) {
  const std::string& from = *message.from;
  const std::string& endpoint = *message.fromEndpoint;
  if (!sessions_.contains(key) && sessions_.size() >= kMaxSessions) {
    throw ConnectionFault::untrustedDevice();
  }
  if (!envelope.hello) throw ConnectionFault::untrustedDevice();
  const ChannelHello& hello = *envelope.hello;
  if (hello.sender != from || hello.receiver != transport_->credentials().device.id ||
      hello.senderEndpoint != endpoint || hello.receiverEndpoint != "desktop") {
    throw ConnectionFault::untrustedDevice();
  }

  const WallTime wallNow = loop_.wallNow();
  std::optional<std::string> pairingToken;
  if (invite_ && invite_->expiresAt > wallNow) pairingToken = invite_->token;
  const auto stored = trusted_.find(from);
  const std::optional<Bytes> expectedKey =
      stored == trusted_.end() ? std::nullopt : std::optional(stored->second);
  hello.verify(expectedKey, pairingToken, wallNow);

  const MonotonicTime now = loop_.now();
  std::erase_if(recentHellos_, [&](const auto& entry) { return now - entry.second >= kReplayWindow; });
  if (recentHellos_.contains(hello.session) || recentHellos_.size() >= kMaxRecentHellos) {
    throw ConnectionFault::staleSession();
  }
  recentHellos_.emplace(hello.session, now);

  if (endpoint == "desktop") {
    if (const auto wire = wires_.find(from); wire != wires_.end()) {
      const auto old = wire->second;
      old->close();
    }
  }
  sessions_.erase(key);

  if (!trusted_.contains(from)) {
    trusted_[from] = hello.publicKey;
    store_.save(kTrustedAccount, trusted_);  // a failure refuses; the key stays in memory
    transport_->send(RelayMessage("devices"));
  }
  if (pairingToken && hello.provesPairingInvitation(pairingToken, wallNow)) {
    expireInvitation();
  }

  auto session = std::make_shared<RelaySession>(transport_, from, endpoint, hello.publicKey);
  sessions_[key] = session;
  const std::weak_ptr<RelaySession> weak = session;
  session->onReady = lifetime_.guard([this, weak, endpoint, from, publicKey = hello.publicKey] {
    sessionReady(weak, endpoint, from, publicKey);
  });
  session->onError = lifetime_.guard([this, weak, key](const std::string& error) {
    // Only this session leaves the table, never a newer one filed under its key.
    const auto found = sessions_.find(key);
    if (found != sessions_.end() && found->second == weak.lock()) sessions_.erase(found);
    report(error);
  });
  session->receive(message);
}

void DesktopHostService::sessionReady(const std::weak_ptr<RelaySession>& weak,
                                      const std::string& endpoint, const std::string& from,
                                      const Bytes& publicKey) {
  const auto session = weak.lock();
  if (!session) return;
  if (endpoint == "chat") return chats_->adoptSession(session, from);
  if (endpoint == "files") return files_->attach(from, session);

  sessions_[from] = session;
  DeviceIdentity identity{.id = from, .name = "Device", .publicKey = publicKey};
  if (const auto listed = std::ranges::find(devices_, from, &RelayDevice::id); listed != devices_.end()) {
    identity.name = listed->name;
    identity.hardwareModel = listed->hardwareModel;
  }
  auto signal = DesktopSignal::make(session, std::move(identity));
  const std::weak_ptr<DesktopSignal> weakSignal = signal;
  signal->didClose = lifetime_.guard([this, weakSignal, from] {
    const auto filed = wires_.find(from);
    const bool mine = filed != wires_.end() && filed->second == weakSignal.lock();
    if (mine || (filed == wires_.end() && weakSignal.expired())) {
      wires_.erase(from);
      sessions_.erase(from);
    }
  });
  wires_[from] = signal;
  notify(onPeer, signal);
}

// --- Invitations and revocation ------------------------------------------------------

void DesktopHostService::invite() {
  if (!transport_->ready()) return;
  const RelayCredentials& credentials = transport_->credentials();
  const std::string token = base64UrlEncode(IdentityCrypto::randomBytes(kPairingTokenBytes));
  invite_ = RelayPairing::make(credentials.service, credentials.device, token,
                               loop_.wallNow() + kInvitationLifetime);
  notify(onPairing, std::string());

  RelayMessage message("invite");
  message.token = RelayPairing::enrollmentToken(token);
  // Only the built-in service resolves short codes; it alone gets the link.
  if (ShortPairing::isOfficialService(credentials.service, officialServices_)) {
    try {
      const std::string link = invite_->encoded();
      message.payload = Bytes(link.begin(), link.end());
    } catch (const std::exception& e) {
      hostServiceLog().warning(std::string("pairing link not made: ") + e.what());
    }
  }
  transport_->send(message);
  invitationExpiry_ = loop_.runAfter(kInvitationLifetime, lifetime_.guard([this] { expireInvitation(); }));
}

void DesktopHostService::invited(const RelayMessage& message) {
  if (!invite_ || !onPairing) return;
  if (message.pairingCode && ShortPairing::qrMessage(*message.pairingCode) == *message.pairingCode) {
    return notify(onPairing, std::string(ShortPairing::linkPrefix) + *message.pairingCode);
  }
  std::string link;
  try {
    link = invite_->encoded();
  } catch (const std::exception& e) {
    return report(kVerifyFailed + std::string(e.what()));
  }
  notify(onPairing, link);
}

void DesktopHostService::expireInvitation() {
  invite_.reset();
  invitationExpiry_.cancel();
  notify(onPairing, std::string());
  notify(onPairingRenew);
}

void DesktopHostService::revoke(const std::string& deviceID) {
  files_->removePeer(deviceID);
  chats_->forgetDevice(deviceID);
  resetSession("chat:" + deviceID);
  resetSession("files:" + deviceID);
  if (const auto wire = wires_.find(deviceID); wire != wires_.end()) {
    const auto signal = wire->second;
    signal->close("Access removed");
  }
  trusted_.erase(deviceID);
  try {
    store_.save(kTrustedAccount, trusted_);
  } catch (const std::exception& e) {
    report(e.what());
  }
  RelayMessage message("revoke");
  message.to = deviceID;
  transport_->send(message);
}

}  // namespace hx
