#include "common/relay/relay_transport.h"

#include <algorithm>
#include <cmath>

#include "common/relay/notify.h"
#include "common/relay/relay_socket_address.h"
#include "core/base/big_endian.h"
#include "core/base/random.h"
#include "core/codec/json_codec.h"
#include "core/media/desktop_udp_policy.h"
#include "core/media/device_icon.h"
#include "core/protocol/connection_fault.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger& transportLog() {
  static const Logger logger("relay");
  return logger;
}

constexpr std::size_t kNonceLength = 43;
constexpr std::size_t kCapacityMessages = 47;
constexpr std::int64_t kCapacityBytes = 1'500'000;
constexpr Seconds kCapacityWait{12};
constexpr Seconds kCapacityPoll{0.025};
constexpr std::uint16_t kGoingAway = 1001;
constexpr std::uint16_t kPolicyViolation = 1008;

// About 0.5, 1, 2, 4 and then 8 seconds, each stretched by a factor from 0.85
// to 1.15 so that hosts that lost the relay together do not return together.
Seconds backoff(int attempt, double random) {
  const double base = std::min(10.0, 0.5 * std::pow(2.0, std::min(attempt, 4)));
  return Seconds(base * (0.85 + 0.3 * random));
}

// Only equality matters: the status, then the usable interfaces in order.
std::string pathSignature(const net::NetworkPath& path) {
  std::vector<std::string> interfaces;
  for (const auto& i : path.interfaces) interfaces.push_back(i.type + ":" + i.name);
  std::ranges::sort(interfaces);
  std::string signature = net::toString(path.status);
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    if (i > 0) signature += ',';
    signature += interfaces[i];
  }
  return signature;
}

// Uniform in [0, 1): the top 53 bits of 8 bytes of the secure source.
double uniformRandom() {
  const std::uint64_t bits = readBigEndian<std::uint64_t>(randomBytes(sizeof(std::uint64_t)));
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

}  // namespace

struct RelayTransport::Attempt {
  std::shared_ptr<net::WebSocket> socket;
  Completion<std::optional<std::string>> outcome;
};

RelayTransport::Environment RelayTransport::systemEnvironment(EventLoop& loop) {
  return Environment{
      .sockets = std::shared_ptr<net::WebSocketConnector>(net::makeWebSocketConnector(
          loop, {.maxMessageBytes = kMaxIncomingBytes, .openTimeout = std::chrono::seconds(15)})),
      .pathMonitors = net::kernelPathMonitors(loop),
      .random = {},
      .localModel = DeviceIcon::localModel(),
  };
}

RelayTransport::RelayTransport(EventLoop& loop, RelayCredentials credentials,
                               std::string endpoint, Environment environment)
    : loop_(loop),
      credentials_(std::move(credentials)),
      endpoint_(std::move(endpoint)),
      environment_(std::move(environment)) {
  credentials_.device.hardwareModel = environment_.localModel;
  if (!environment_.random) environment_.random = uniformRandom;
}

RelayTransport::~RelayTransport() {
  worker_.cancel();
  heartbeat_.cancel();
}

// --- Lifecycle ----------------------------------------------------------------

void RelayTransport::start() {
  if (running_) return;
  running_ = true;
  if (environment_.pathMonitors) {
    monitor_ = environment_.pathMonitors(endpoint_);
    monitor_->start(lifetime_.guard([this](const net::NetworkPath& path) { watchPath(path); }));
  }
  startWorker();
}

void RelayTransport::stop() {
  // What was queued before the stop (a last word to a device, say) is handed
  // to the socket, whose close writes it ahead of the close frame.
  if (socket_) {
    for (auto& data : queue_) socket_->send(std::move(data), nullptr);
    queue_.clear();
    queuedBytes_ = 0;
  }
  running_ = false;
  ++generation_;
  worker_.cancel();
  worker_ = {};
  probeTimer_.cancel();
  activeProbeID_.reset();
  monitor_.reset();
  networkSignature_.reset();
  teardown();
}

void RelayTransport::reconnect() {
  if (!running_) return;
  probeTimer_.cancel();
  activeProbeID_.reset();
  ++generation_;
  worker_.cancel();
  worker_ = {};
  teardown();
  startWorker();
}

void RelayTransport::startWorker() {
  const std::uint64_t generation = ++generation_;
  worker_ = spawn(loop_, work(generation), "relay connection " + endpoint_);
}

// Every wait below ends with Cancelled once the worker is cancelled (stop,
// reconnect, destruction), before anything after it runs.
Task<void> RelayTransport::work(std::uint64_t generation) {
  // A spawned task starts from the loop's queue: the transport may be gone
  // by then, and only a cancelled token says so without touching it.
  if ((co_await currentCancelToken()).cancelled()) co_return;
  int attempt = 0;
  for (;;) {
    if (!running_ || generation_ != generation) co_return;
    const std::optional<std::string> failure = co_await connectOnce();
    if (generation_ != generation) co_return;
    if (failure) {
      transportLog().info("relay " + endpoint_ + ": connection ended: " + *failure);
      if (waitingForHostApproval_) {
        notify(onState, std::string("Waiting for approval"));
      } else if (running_) {
        notify(onState, std::string("Reconnecting…"));
      } else {
        notify(onState, *failure);
      }
      if (generation_ != generation) co_return;
    }
    if (readySince_ && loop_.now() - *readySince_ >= kBackoffReset) attempt = 0;
    teardown();
    if (!running_ || generation_ != generation) co_return;
    const Seconds delay = backoff(attempt, environment_.random());
    if (failure && !waitingForHostApproval_) {
      notify(onRetry, *failure, delay);
      if (!running_ || generation_ != generation) co_return;
    }
    co_await sleepFor(loop_, delay);
    ++attempt;
  }
}

// One connection from opening to its end: its failure text, or nothing when
// it ended because the transport moved on.
Task<std::optional<std::string>> RelayTransport::connectOnce() {
  std::string address;
  try {
    address = relaySocketAddress(credentials_.service);
  } catch (const ConnectionFault& fault) {
    co_return std::string(fault.what());
  }
  notify(onDiagnostic, std::string("controlConnecting"));
  auto attempt = std::make_shared<Attempt>();
  attempt->socket = environment_.sockets->connect(address);
  socket_ = attempt->socket;
  std::weak_ptr<Attempt> weak = attempt;
  attempt->socket->onMessage = lifetime_.guard([this, weak](Bytes data, bool) {
    if (auto a = weak.lock()) received(a, std::move(data));
  });
  attempt->socket->onClose = lifetime_.guard([this, weak](const std::string& why) {
    if (auto a = weak.lock()) fail(a, why);
  });
  readyTimer_ = loop_.runAfter(kReadyTimeout, lifetime_.guard([this, weak] {
    auto a = weak.lock();
    if (a && socket_ == a->socket && !ready_) a->socket->close(kGoingAway);
  }));
  notify(onState, std::string("Connecting…"));
  // A cancelled worker leaves here by Cancelled and never touches the
  // transport again; the timer goes with the next attempt or the transport.
  std::optional<std::string> outcome = co_await attempt->outcome;
  readyTimer_.cancel();
  co_return outcome;
}

void RelayTransport::fail(const std::shared_ptr<Attempt>& attempt, std::optional<std::string> why) {
  attempt->outcome.resolve(std::move(why));
}

// --- Receiving ------------------------------------------------------------------

void RelayTransport::received(const std::shared_ptr<Attempt>& attempt, Bytes data) {
  if (attempt->outcome.settled()) return;
  if (socket_ != attempt->socket || !running_) return fail(attempt, std::nullopt);
  try {
    const auto message = decodeJson<RelayMessage>(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    handle(message, attempt);
  } catch (const std::exception& e) {
    return fail(attempt, std::string(e.what()));
  }
  if (socket_ != attempt->socket || !running_) fail(attempt, std::nullopt);
}

void RelayTransport::handle(const RelayMessage& message, const std::shared_ptr<Attempt>& attempt) {
  const std::string& type = message.type;
  if (type == "challenge") {
    if (ready_) throw ConnectionFault::invalidMessage();
    answerChallenge(message, attempt);
  } else if (type == "ready") {
    acceptReady(message, attempt->socket);
  } else if (type == "ice") {
    updateICE(message, attempt->socket);
  } else if (!ready_) {
    if (type == "error") refused(message);
    throw ConnectionFault::untrustedDevice();
  } else {
    notify(onMessage, message);
  }
}

void RelayTransport::answerChallenge(const RelayMessage& message,
                                     const std::shared_ptr<Attempt>& attempt) {
  if (!message.nonce || message.nonce->size() != kNonceLength) {
    throw ConnectionFault::invalidMessage();
  }
  const crypto::P256PrivateKey key = credentials_.signingKey();
  RelayMessage answer("authenticate");
  answer.device = credentials_.device;
  answer.endpoint = endpoint_;
  answer.token = credentials_.enrollment;
  answer.signature =
      key.sign(RelayMessage::transcript(*message.nonce, credentials_.device.id, endpoint_));
  const std::string text = encodeJson(answer);
  std::weak_ptr<Attempt> weak = attempt;
  attempt->socket->send(Bytes(text.begin(), text.end()), lifetime_.guard([this, weak](bool sent) {
    auto a = weak.lock();
    if (a && !sent) fail(a, std::string("the answer to the challenge could not be sent"));
  }));
}

void RelayTransport::acceptReady(const RelayMessage& message,
                                 const std::shared_ptr<net::WebSocket>& socket) {
  RelayDevice expected = credentials_.device;
  expected.hardwareModel = message.device ? message.device->hardwareModel : std::nullopt;
  if (!message.device || *message.device != expected) throw ConnectionFault::untrustedDevice();
  if (socket_ == socket) {
    ice_ = iceServers(DesktopTransportMode::direct, message.ice.value_or(std::vector<RelayICE>{}));
    rawICE_ = ice_;
    notify(onICE, ice_);
    if (socket_ != socket) return;
  }
  notify(onDiagnostic, std::string("controlAuthenticated"));
  if (socket_ != socket) return;
  waitingForHostApproval_ = false;
  ready_ = true;
  readySince_ = loop_.now();
  credentials_.enrollment.reset();
  notify(onState, std::string("Connected"));
  if (socket_ != socket) return;
  notify(onReady);
  if (socket_ != socket) return;
  startHeartbeat(socket);
  notify(onMessage, message);
}

void RelayTransport::updateICE(const RelayMessage& message,
                               const std::shared_ptr<net::WebSocket>& socket) {
  if (socket_ != socket) return;
  ice_ = iceServers(DesktopTransportMode::direct, message.ice.value_or(std::vector<RelayICE>{}));
  rawICE_ = ice_;
  notify(onICE, ice_);
}

void RelayTransport::refused(const RelayMessage& message) {
  if (message.error == "host_pending_approval" && credentials_.device.role == "host") {
    waitingForHostApproval_ = true;
    notify(onState, std::string("Waiting for approval"));
    throw ConnectionFault::unavailable("Waiting for approval");
  }
  transportLog().warning("relay " + endpoint_ + ": sign-in refused: " + message.error.value_or("(no reason)"));
  running_ = false;
  notify(onPermanentError, std::string("Pair again."));
  throw ConnectionFault::unavailable("Pair again.");
}

// --- Liveness --------------------------------------------------------------------

void RelayTransport::startHeartbeat(const std::shared_ptr<net::WebSocket>& socket) {
  heartbeat_.cancel();
  heartbeat_ = spawn(loop_, beat(socket), "relay heartbeat " + endpoint_);
}

Task<void> RelayTransport::beat(std::weak_ptr<net::WebSocket> weak) {
  if ((co_await currentCancelToken()).cancelled()) co_return;  // see work()
  for (;;) {
    co_await sleepFor(loop_, kHeartbeatInterval);
    const auto socket = weak.lock();
    if (!socket || socket != socket_) co_return;
    if (!pendingPing_) {
      pendingPing_ = loop_.now();
      socket->ping(lifetime_.guard([this, weak](bool answered) {
        const auto s = weak.lock();
        if (!s || s != socket_) return;
        pendingPing_.reset();
        if (!answered) s->close(kGoingAway);
      }));
    } else if (loop_.now() - *pendingPing_ >= kHeartbeatLimit) {
      transportLog().info("relay " + endpoint_ + ": no answer to a ping for 8 s");
      socket->close(kGoingAway);
      co_return;
    }
  }
}

void RelayTransport::probe(std::function<void()> answered, Seconds timeout) {
  if (!running_) return;
  probeTimer_.cancel();
  if (!ready_ || !socket_) return reconnect();
  const Uuid id = Uuid::random();
  activeProbeID_ = id;
  pendingPing_ = loop_.now();
  std::weak_ptr<net::WebSocket> weak = socket_;
  probeTimer_ = loop_.runAfter(timeout, lifetime_.guard([this, weak, id] {
    const auto s = weak.lock();
    if (!s || s != socket_ || activeProbeID_ != id) return;
    activeProbeID_.reset();
    reconnect();
  }));
  socket_->ping(lifetime_.guard([this, weak, id, answered = std::move(answered)](bool ok) {
    const auto s = weak.lock();
    if (!s || s != socket_ || activeProbeID_ != id) return;
    activeProbeID_.reset();
    probeTimer_.cancel();
    pendingPing_.reset();
    if (!ok) return reconnect();
    notify(answered);
  }));
}

void RelayTransport::watchPath(const net::NetworkPath& path) {
  if (!running_) return;
  const std::optional<std::string> previous = networkSignature_;
  networkSignature_ = pathSignature(path);
  if (path.status == net::NetworkPath::Status::satisfied && previous &&
      *previous != *networkSignature_) {
    transportLog().info("relay " + endpoint_ + ": network changed to " + *networkSignature_);
    return reconnect();
  }
  if (path.status == net::NetworkPath::Status::unsatisfied) {
    notify(onState, std::string("Waiting for network"));
  }
}

// --- Sending --------------------------------------------------------------------

void RelayTransport::send(const RelayMessage& message) {
  if (!ready_ || !socket_) return;
  std::string text;
  try {
    text = encodeJson(message);
  } catch (const std::exception& e) {
    transportLog().warning("relay " + endpoint_ + ": \"" + message.type + "\" not sent: " + e.what());
    return;
  }
  enqueue(Bytes(text.begin(), text.end()));
}

void RelayTransport::route(const RelayEnvelope& envelope, const std::string& peer,
                           const std::string& peerEndpoint) {
  RelayMessage message("route");
  message.to = peer;
  message.toEndpoint = peerEndpoint;
  const std::string payload = encodeJson(envelope);
  message.payload = Bytes(payload.begin(), payload.end());
  send(message);
}

void RelayTransport::enqueue(Bytes data) {
  const auto size = static_cast<std::int64_t>(data.size());
  if (queue_.size() < kMaxQueuedMessages && queuedBytes_ + size <= kMaxQueuedBytes) {
    queue_.push_back(std::move(data));
    queuedBytes_ += size;
    pump();
    return;
  }
  transportLog().warning("relay " + endpoint_ + ": send queue full (" + std::to_string(queue_.size()) +
                " messages, " + std::to_string(queuedBytes_) + " bytes)");
  const auto socket = socket_;
  notify(onState, std::string("Connection reset"));
  if (socket) socket->close(kPolicyViolation);
}

// One write in flight; each completion starts the next while the socket is
// still the transport's own.
void RelayTransport::pump() {
  if (sending_ || queue_.empty() || !socket_) return;
  sending_ = true;
  Bytes data = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= static_cast<std::int64_t>(data.size());
  std::weak_ptr<net::WebSocket> weak = socket_;
  socket_->send(std::move(data), lifetime_.guard([this, weak](bool written) {
    const auto socket = weak.lock();
    if (!socket || socket != socket_) return;
    sending_ = false;
    if (!written) return socket->close(kGoingAway);
    pump();
  }));
}

Task<bool> RelayTransport::waitForSendCapacity() {
  const std::weak_ptr<char> alive = alive_;
  const std::uint64_t generation = generation_;
  const MonotonicTime deadline = loop_.now() + std::chrono::duration_cast<nanoseconds>(kCapacityWait);
  EventLoop& loop = loop_;
  for (;;) {
    if (!ready_ || generation_ != generation) co_return false;
    if (queue_.size() <= kCapacityMessages && queuedBytes_ < kCapacityBytes) co_return true;
    if (loop.now() >= deadline) co_return false;
    try {
      co_await sleepFor(loop, kCapacityPoll);
    } catch (const Cancelled&) {
      co_return false;
    }
    if (alive.expired()) co_return false;
  }
}

// --- Teardown -------------------------------------------------------------------

void RelayTransport::teardown() {
  rawICE_.clear();
  ice_.clear();
  ready_ = false;
  readySince_.reset();
  pendingPing_.reset();
  heartbeat_.cancel();
  heartbeat_ = {};
  probeTimer_.cancel();
  sending_ = false;
  activeProbeID_.reset();
  queue_.clear();
  queuedBytes_ = 0;
  if (auto socket = std::exchange(socket_, nullptr)) socket->close(kGoingAway);
  notify(onDisconnect);
}

}  // namespace hx
