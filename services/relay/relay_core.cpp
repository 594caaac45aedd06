#include "services/relay/relay_core.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "core/protocol/domain_labels.h"
#include "core/trust/crypto.h"
#include "core/trust/identity_crypto.h"
#include "core/trust/relay_pairing.h"
#include "core/trust/short_pairing.h"
#include "platform/runtime/log.h"
#include "services/relay/route_scan.h"

namespace hx::relay {

namespace {

const Logger& relayLog() {
  static const Logger logger("relay");
  return logger;
}

constexpr std::array kEndpoints{std::string_view("desktop"), std::string_view("chat"), std::string_view("files")};
constexpr std::size_t kNonceBytes = 32;  // 43 characters of unpadded base64url
constexpr std::size_t kEnrolmentTokenLength = 43;
// Invitations and miss windows that ended are swept this often.
constexpr Seconds kTickInterval{30};

// A connection closed without a refusal, so that its device comes back later.
struct TurnedAway {
  std::uint16_t code;
  const char* why;  // for the log
};

bool isEndpoint(std::string_view endpoint) { return std::ranges::find(kEndpoints, endpoint) != kEndpoints.end(); }

bool isDeviceID(std::string_view id) {
  return id.size() == 64 && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool sameRecord(const RelayDevice& a, const RelayDevice& b) { return a == b; }

// Logs name a device by the start of its id: enough to find it with
// "hosts list" or "devices list", and no more of it in every line.
std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

const char* roleOf(const RelayDevice& device) { return device.role == "host" ? "host" : "device"; }

}  // namespace

struct RelayCore::Connection {
  ConnectionID id = 0;
  std::shared_ptr<RelayPeer> peer;
  std::string address;  // the client's source (net::sourcePrefix)
  std::string nonce;
  bool ready = false;
  RelayDevice device;  // as authenticated
  std::string endpoint;
  // Who it claims to be, for the log: "host 1a2b3c4d desktop".
  std::string who;
  Timer authenticationTimeout;

  bool isHost() const { return device.role == "host"; }
  const std::string& group() const { return device.hostID; }
};

RelayCore::RelayCore(EventLoop& loop, RelayStore& store, RelaySettings settings)
    : loop_(loop),
      store_(store),
      settings_(std::move(settings)),
      misses_(settings_.limits.resolveMissesPerAddress, settings_.limits.resolveMissesOverall,
              settings_.limits.resolveWindow) {
  tick();
}

RelayCore::~RelayCore() = default;

void RelayCore::tick() {
  invitations_.prune(loop_.now());
  misses_.prune(loop_.now());
  recheck();
  tick_ = loop_.runAfter(kTickInterval, [this] { tick(); });
}

// An operator may remove a host or a device while it is connected (from
// another process, on the same state file): its connections end here.
void RelayCore::recheck() {
  std::vector<ConnectionID> gone;
  try {
    for (const auto& [device, ids] : readyByDevice_) {
      const Connection* c = ids.empty() ? nullptr : find(ids.front());
      if (c == nullptr) continue;
      bool kept = false;
      if (c->isHost()) {
        const auto host = store_.host(device);
        kept = host && host->approved;
      } else {
        const auto client = store_.client(device);
        kept = client && client->record.hostID == c->group();
      }
      if (!kept) gone.insert(gone.end(), ids.begin(), ids.end());
    }
  } catch (const StoreFault& fault) {
    relayLog().warning(std::string("the check of connected devices failed: ") + fault.what());
    return;
  }
  for (ConnectionID id : gone) drop(id, CloseCode::policy);
}

RelayCore::Counters RelayCore::counters() const {
  Counters out = counters_;
  out.connections = connections_.size();
  out.ready = static_cast<std::size_t>(
      std::ranges::count_if(connections_, [](const auto& entry) { return entry.second->ready; }));
  return out;
}

RelayCore::Connection* RelayCore::find(ConnectionID id) {
  const auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : found->second.get();
}

// --- Connections --------------------------------------------------------------------

std::optional<ConnectionID> RelayCore::open(std::shared_ptr<RelayPeer> peer, std::string client) {
  std::string address = net::sourcePrefix(client);
  auto& unauthenticated = unauthenticatedByAddress_[address];
  if (connections_.size() >= settings_.limits.maxConnections ||
      unauthenticated >= settings_.limits.maxUnauthenticatedPerAddress) {
    if (unauthenticated == 0) unauthenticatedByAddress_.erase(address);
    counters_.droppedSilently += 1;
    relayLog().warning(std::string("turned away a connection from ") + address + ": " +
                       (connections_.size() >= settings_.limits.maxConnections ? "the relay is full"
                                                                               : "too many unauthenticated from it"));
    peer->close(CloseCode::tryAgainLater);
    return std::nullopt;
  }
  unauthenticated += 1;
  auto c = std::make_unique<Connection>();
  c->id = nextID_++;
  c->peer = std::move(peer);
  c->address = std::move(address);
  c->nonce = base64UrlEncode(randomBytes(kNonceBytes));
  const ConnectionID id = c->id;
  c->authenticationTimeout = loop_.runAfter(settings_.limits.authenticationTimeout, [this, id] {
    counters_.droppedSilently += 1;
    if (const Connection* late = find(id)) relayLog().info("authentication timed out from " + late->address);
    drop(id, CloseCode::goingAway);
  });
  Connection& added = *connections_.emplace(id, std::move(c)).first->second;
  RelayMessage challenge("challenge");
  challenge.nonce = added.nonce;
  write(added, challenge);
  return id;
}

void RelayCore::write(Connection& c, const RelayMessage& message) { c.peer->send(dumpJson(message.toJson())); }

void RelayCore::refuse(Connection& c, const std::string& error) {
  relayLog().info("refused " + (c.who.empty() ? std::string("a connection") : c.who) + " from " + c.address + ": " + error);
  RelayMessage refusal("error");
  refusal.error = error;
  write(c, refusal);
  counters_.refused += 1;
  drop(c.id, CloseCode::policy);
}

// Removes the connection from every table first, then closes it, so that a
// peer's close never finds it half gone.
void RelayCore::drop(ConnectionID id, std::uint16_t code) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  auto peer = found->second->peer;
  forget(id);
  peer->close(code);
}

void RelayCore::closed(ConnectionID id) { forget(id); }

void RelayCore::forget(ConnectionID id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  std::unique_ptr<Connection> c = std::move(found->second);
  connections_.erase(found);
  if (!c->ready) {
    const auto count = unauthenticatedByAddress_.find(c->address);
    if (count != unauthenticatedByAddress_.end() && --count->second == 0) unauthenticatedByAddress_.erase(count);
    return;
  }
  auto& ready = readyByDevice_[c->device.id];
  std::erase(ready, id);
  const bool lastOfEndpoint = std::ranges::none_of(ready, [&](ConnectionID other) {
    const Connection* o = find(other);
    return o != nullptr && o->endpoint == c->endpoint;
  });
  if (ready.empty()) readyByDevice_.erase(c->device.id);
  if (c->isHost() || !lastOfEndpoint) return;
  const char* offline = c->endpoint == "chat" ? "chatPeerOffline" : c->endpoint == "files" ? "filePeerOffline" : nullptr;
  if (offline == nullptr) return;
  RelayMessage notice(offline);
  notice.from = c->device.id;
  for (ConnectionID host : readyOf(c->group(), std::nullopt)) {
    if (Connection* h = find(host)) write(*h, notice);
  }
}

void RelayCore::shutdown() {
  std::vector<ConnectionID> all;
  all.reserve(connections_.size());
  for (const auto& [id, c] : connections_) all.push_back(id);
  for (ConnectionID id : all) drop(id, CloseCode::goingAway);
  tick_.cancel();
}

std::vector<ConnectionID> RelayCore::readyOf(const std::string& device,
                                             std::optional<std::string_view> endpoint) const {
  const auto found = readyByDevice_.find(device);
  if (found == readyByDevice_.end()) return {};
  std::vector<ConnectionID> out;
  for (ConnectionID id : found->second) {
    const auto c = connections_.find(id);
    if (c != connections_.end() && (!endpoint || c->second->endpoint == *endpoint)) out.push_back(id);
  }
  return out;
}

// --- Messages -------------------------------------------------------------------------

void RelayCore::receive(ConnectionID id, std::string_view text) {
  Connection* c = find(id);
  if (c == nullptr) return;
  if (c->ready) {
    if (const auto fields = scanRoute(text)) return route(*c, *fields);
  }
  std::optional<RelayMessage> message;
  try {
    const Json json = parseJson(text);
    // Routes are nearly all the traffic: they are passed on from the JSON as
    // it came, without decoding and encoding the payload again.
    if (c->ready && json.is_object()) {
      const auto type = json.find("type");
      if (type != json.end() && type->is_string() && type->get_ref<const std::string&>() == "route") {
        return route(*c, json);
      }
    }
    message = RelayMessage::fromJson(json);
  } catch (const std::exception&) {
    if (!c->ready) return refuse(*c, "invalid_message");
    RelayMessage error("error");
    error.error = "invalid_message";
    return write(*c, error);
  }
  if (!c->ready) {
    authenticate(*c, *message);
  } else {
    handleReady(*c, *message);
  }
}

// --- Authentication -------------------------------------------------------------------

bool RelayCore::signatureValid(const Connection& c, const RelayMessage& message) const {
  if (!message.device || !message.signature || !message.endpoint) return false;
  const RelayDevice& device = *message.device;
  if (device.publicKey.size() != crypto::p256PublicKeySize) return false;
  if (IdentityCrypto::deviceID(device.publicKey) != device.id) return false;
  const Bytes transcript = RelayMessage::transcript(c.nonce, device.id, *message.endpoint);
  return crypto::ecdsaVerify(device.publicKey, transcript, *message.signature);
}

std::optional<std::string> RelayCore::admitHost(const RelayMessage& message) {
  const RelayDevice& device = *message.device;
  if (device.hostID != device.id || *message.endpoint != "desktop") return "unauthorized";
  if (store_.client(device.id)) return "unauthorized";
  const WallTime now = loop_.wallNow();
  const auto known = store_.host(device.id);
  if (known && known->approved) {
    if (!sameRecord(known->record, device)) store_.putHost(device, true, now);
    return std::nullopt;
  }
  if (settings_.hostAdmission == HostAdmission::open) {
    store_.putHost(device, true, now);
    return std::nullopt;
  }
  if (message.token) {
    const Bytes digest = crypto::sha256(bytesOf(*message.token));
    if (store_.admitWithBootstrapToken(digest, device, now)) {
      relayLog().info("host " + shortID(device.id) + " admitted with a bootstrap token");
      return std::nullopt;
    }
  }
  if (!known) {
    if (store_.pendingHostCount() >= settings_.limits.maxPendingHosts) {
      throw TurnedAway{CloseCode::tryAgainLater, "too many hosts wait for approval"};
    }
    store_.putHost(device, false, now);
    relayLog().info("host " + shortID(device.id) + " waits for approval");
  }
  return "host_pending_approval";
}

std::optional<std::string> RelayCore::admitClient(const RelayMessage& message) {
  const RelayDevice& device = *message.device;
  if (!isDeviceID(device.hostID) || device.hostID == device.id) return "unauthorized";
  if (store_.host(device.id)) return "unauthorized";
  if (const auto known = store_.client(device.id)) {
    if (known->record.hostID != device.hostID) return "unauthorized";
    if (!sameRecord(known->record, device)) store_.putClient(device, known->pairedAt);
    return std::nullopt;
  }
  if (!message.token || !invitations_.admits(*message.token, device.hostID, loop_.now())) return "not_paired";
  if (store_.clients(device.hostID).size() >= settings_.limits.maxClientsPerHost) {
    throw TurnedAway{CloseCode::tryAgainLater, "the host has as many devices as it may"};
  }
  // The pairing is on disk before the device hears "ready", so a relay that
  // stops right after never forgets a device that believes it is paired.
  store_.putClient(device, loop_.wallNow());
  invitations_.use(*message.token);
  relayLog().info("device " + shortID(device.id) + " paired with host " + shortID(device.hostID));
  return std::nullopt;
}

void RelayCore::authenticate(Connection& c, const RelayMessage& message) {
  if (message.type != "authenticate") return refuse(c, "unauthenticated");
  if (!signatureValid(c, message)) return refuse(c, "bad_signature");
  c.who = std::string(roleOf(*message.device)) + " " + shortID(message.device->id) + " " +
          (isEndpoint(*message.endpoint) ? *message.endpoint : "(unknown endpoint)");
  if (!isEndpoint(*message.endpoint)) return refuse(c, "unauthorized");
  std::optional<std::string> error;
  try {
    const std::string& role = message.device->role;
    if (role == "host") {
      error = admitHost(message);
    } else if (role == "client") {
      error = admitClient(message);
    } else {
      error = "unauthorized";
    }
  } catch (const TurnedAway& away) {
    counters_.droppedSilently += 1;
    relayLog().warning(std::string("turned away ") + roleOf(*message.device) + " " + shortID(message.device->id) + " " +
                       *message.endpoint + " from " + c.address + ": " + away.why);
    return drop(c.id, away.code);
  } catch (const StoreFault& fault) {
    relayLog().error(std::string("authentication of ") + shortID(message.device->id) + " failed: " + fault.what());
    counters_.droppedSilently += 1;
    return drop(c.id, CloseCode::internalError);
  }
  if (error) return refuse(c, *error);
  becomeReady(c, message);
}

void RelayCore::becomeReady(Connection& c, const RelayMessage& message) {
  c.device = *message.device;
  c.endpoint = *message.endpoint;
  // A device that reconnects while its dead connections linger ends the
  // oldest of them rather than being turned away itself.
  auto same = readyOf(c.device.id, c.endpoint);
  while (!same.empty() && same.size() >= settings_.limits.maxConnectionsPerDevice) {
    drop(same.front(), CloseCode::goingAway);
    same.erase(same.begin());
  }
  c.authenticationTimeout.cancel();
  const auto count = unauthenticatedByAddress_.find(c.address);
  if (count != unauthenticatedByAddress_.end() && --count->second == 0) unauthenticatedByAddress_.erase(count);
  c.ready = true;
  // What only authentication needed goes: the relay holds thousands of these.
  c.nonce = {};
  c.nonce.shrink_to_fit();
  c.who = {};
  c.who.shrink_to_fit();
  readyByDevice_[c.device.id].push_back(c.id);
  relayLog().info(std::string("ready ") + roleOf(c.device) + " " + shortID(c.device.id) + " " + c.endpoint + " from " +
                  c.address);
  RelayMessage ready("ready");
  ready.device = c.device;
  ready.ice = settings_.ice;
  write(c, ready);
}

// --- Ready connections ------------------------------------------------------------------

void RelayCore::handleReady(Connection& c, const RelayMessage& message) {
  const std::string& type = message.type;
  if (type == "ice") {
    RelayMessage answer("ice");
    answer.ice = settings_.ice;
    return write(c, answer);
  }
  if (c.isHost()) {
    if (type == "devices") return listDevices(c);
    if (type == "invite") return invite(c, message);
    if (type == "revoke") return revoke(c, message);
  }
  RelayMessage error("error");
  error.error = "unsupported";
  write(c, error);
}

void RelayCore::listDevices(Connection& c) {
  RelayMessage answer("devices");
  try {
    std::vector<RelayDevice> devices;
    for (auto& client : store_.clients(c.device.id)) devices.push_back(std::move(client.record));
    answer.devices = std::move(devices);
  } catch (const StoreFault& fault) {
    relayLog().error(std::string("the devices of host ") + shortID(c.device.id) + " cannot be read: " + fault.what());
    counters_.droppedSilently += 1;
    return drop(c.id, CloseCode::internalError);
  }
  write(c, answer);
}

void RelayCore::invite(Connection& c, const RelayMessage& message) {
  if (!message.token || message.token->size() != kEnrolmentTokenLength ||
      invitations_.heldByAnother(*message.token, c.device.id)) {
    RelayMessage error("error");
    error.error = "invalid_invite";
    return write(c, error);
  }
  // A short code hands the link to whoever types it, so only a link that
  // this relay and this host would give out gets one: it names this relay,
  // comes from the sender, and is the invitation whose token it registers.
  std::optional<std::string> link;
  if (message.payload) {
    std::string text(message.payload->begin(), message.payload->end());
    try {
      const RelayPairing pairing = RelayPairing::decode(text, loop_.wallNow());
      const std::array official{settings_.publicURL};
      if (ShortPairing::isOfficialService(pairing.service, official) && pairing.host == c.device &&
          RelayPairing::enrollmentToken(pairing.token) == *message.token) {
        link = std::move(text);
      }
    } catch (const std::exception&) {
      // Registered without a code: the host shows its full link.
    }
  }
  RelayMessage answer("invited");
  answer.pairingCode = invitations_.open(c.device.id, *message.token, std::move(link), loop_.now());
  write(c, answer);
}

void RelayCore::revoke(Connection& c, const RelayMessage& message) {
  if (!message.to) {
    RelayMessage error("error");
    error.error = "invalid_revoke";
    return write(c, error);
  }
  try {
    const auto target = store_.client(*message.to);
    // Another host's device, or none: the same answer, so a host learns
    // nothing about devices that are not its own.
    if (target && target->record.hostID == c.device.id) {
      store_.removeClient(*message.to);
      for (ConnectionID id : readyOf(*message.to, std::nullopt)) drop(id, CloseCode::policy);
      relayLog().info("host " + shortID(c.device.id) + " removed device " + shortID(*message.to));
    }
  } catch (const StoreFault& fault) {
    relayLog().error(std::string("removing device ") + shortID(*message.to) + " failed: " + fault.what());
    counters_.droppedSilently += 1;
    return drop(c.id, CloseCode::internalError);
  }
  RelayMessage answer("revoked");
  answer.to = message.to;
  write(c, answer);
}

namespace {

const std::string* textField(const Json& json, const char* key) {
  const auto found = json.find(key);
  return found != json.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace

void RelayCore::route(Connection& c, const Json& message) {
  const std::string* to = textField(message, "to");
  const std::string* toEndpoint = textField(message, "toEndpoint");
  const std::string* payload = textField(message, "payload");
  if (to == nullptr || toEndpoint == nullptr || payload == nullptr) {
    RelayMessage error("error");
    error.error = "invalid_route";
    return write(c, error);
  }
  route(c, RouteFields{*to, *toEndpoint, *payload});
}

void RelayCore::route(Connection& c, const RouteFields& fields) {
  const std::string_view to = fields.to;
  const std::string_view toEndpoint = fields.toEndpoint;
  const std::string_view payload = fields.payload;
  // Only what the devices' decoders read: a payload they cannot read would
  // end the receiving connection, so none is passed on.
  if (!isCanonicalBase64(payload)) {
    RelayMessage error("error");
    error.error = "invalid_route";
    return write(c, error);
  }
  // Routes run between a host and its own devices only: a device to its
  // host, a host to one of its devices.
  std::vector<ConnectionID> targets;
  if (c.isHost()) {
    for (ConnectionID id : readyOf(std::string(to), toEndpoint)) {
      const Connection* t = find(id);
      if (t != nullptr && !t->isHost() && t->group() == c.device.id) targets.push_back(id);
    }
  } else if (to == c.group()) {
    targets = readyOf(c.group(), toEndpoint);
    if (targets.empty()) {
      counters_.undelivered += 1;
      return write(c, RelayMessage("offline"));
    }
  }
  if (targets.empty()) {
    counters_.undelivered += 1;
    return;
  }
  // The sender's id is lower-case hex, its endpoint one of three words and
  // the payload base64: nothing in them needs escaping.
  std::string text;
  text.reserve(payload.size() + c.device.id.size() + 80);
  text.append(R"({"type":"route","from":")").append(c.device.id);
  text.append(R"(","fromEndpoint":")").append(c.endpoint);
  text.append(R"(","payload":")").append(payload).append(R"("})");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (Connection* t = find(targets[i])) t->peer->send(i + 1 == targets.size() ? std::move(text) : text);
  }
  counters_.routed += 1;
}

// --- Pairing codes -------------------------------------------------------------------------

namespace {
// A JSON answer nobody keeps: a pairing link is a secret of its own.
net::HttpServerResponse jsonAnswer(int status, std::string body) {
  net::HttpServerResponse answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  answer.body = std::move(body);
  return answer;
}
}  // namespace

net::HttpServerResponse RelayCore::resolve(std::string_view body, const std::string& client) {
  const MonotonicTime now = loop_.now();
  const std::string address = net::sourcePrefix(client);
  if (const auto wait = misses_.wait(address, now)) {
    relayLog().info("code look-up from " + address + " held back: too many misses");
    Json refusal = Json::object();
    refusal["error"] = "Too many attempts. Try again later.";
    auto answer = jsonAnswer(429, dumpJson(refusal));
    answer.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(1, std::llround(std::ceil(wait->count())))));
    return answer;
  }
  std::optional<std::string> code;
  try {
    const Json request = parseJson(body);
    if (request.is_object()) {
      const auto found = request.find("code");
      if (found != request.end() && found->is_string()) code = found->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  if (!code) return jsonAnswer(400, "{}");
  const auto link = invitations_.linkFor(*code, now);
  if (!link) {
    misses_.miss(address, now);
    relayLog().info("code look-up from " + address + " found nothing");
    return jsonAnswer(404, "{}");
  }
  relayLog().info("code look-up from " + address + " found an invitation");
  Json answer = Json::object();
  answer["pairing"] = *link;
  return jsonAnswer(200, dumpJson(answer));
}

}  // namespace hx::relay
