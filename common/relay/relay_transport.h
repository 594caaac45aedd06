#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/relay/relay_credentials.h"
#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/protocol/relay_ice.h"
#include "core/trust/relay_envelope.h"
#include "core/trust/relay_message.h"
#include "platform/net/path_monitor.h"
#include "platform/net/websocket.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/task.h"

namespace hx {

// One endpoint's control connection to the relay service ("desktop", "chat"
// or "files"): it signs in by answering the relay's challenge, keeps itself
// connected (heartbeat, ready time-out, back-off, network changes), consumes
// the relay's own control messages and hands every other message to its
// owner. Outgoing messages wait in a bounded queue.
//
// Lives on one event loop: every call is made there and every callback runs
// there. Callbacks may call any operation of the transport, but must not
// destroy it; an owner drops its transport from a closure of its own.
class RelayTransport {
 public:
  // What the transport needs from the machine; tests give fakes.
  struct Environment {
    std::shared_ptr<net::WebSocketConnector> sockets;
    // No monitoring when empty.
    net::PathMonitorFactory pathMonitors;
    // Uniform in [0, 1), for the back-off's jitter; the secure source when empty.
    std::function<double()> random;
    // The model this machine announces in its device record.
    std::optional<std::string> localModel;
  };

  // The real machine: Beast WebSockets with the system's trust store, the
  // kernel's path monitor and this machine's model.
  static Environment systemEnvironment(EventLoop& loop);

  static constexpr std::size_t kMaxQueuedMessages = 64;
  static constexpr std::int64_t kMaxQueuedBytes = 2'097'152;
  static constexpr std::size_t kMaxIncomingBytes = 262'144;
  static constexpr Seconds kReadyTimeout{15};
  static constexpr Seconds kHeartbeatInterval{5};
  static constexpr Seconds kHeartbeatLimit{8};
  static constexpr Seconds kBackoffReset{30};

  RelayTransport(EventLoop& loop, RelayCredentials credentials, std::string endpoint,
                 Environment environment);
  ~RelayTransport();
  RelayTransport(const RelayTransport&) = delete;
  RelayTransport& operator=(const RelayTransport&) = delete;

  // Set by the owner before start().
  std::function<void(const RelayMessage&)> onMessage;
  std::function<void(const std::string&)> onState;
  std::function<void()> onReady;
  std::function<void(const std::vector<RelayICE>&)> onICE;
  std::function<void(const std::string&)> onDiagnostic;
  std::function<void()> onDisconnect;
  std::function<void(const std::string&)> onPermanentError;
  // A connection failed (why) and the next is tried after `delay`; not while
  // the relay holds the host for approval.
  std::function<void(const std::string& reason, Seconds delay)> onRetry;

  // Connects, and keeps reconnecting until stop() or a permanent refusal.
  void start();
  // Closes the connection; messages already queued still go out before the
  // close, within the socket's grace.
  void stop();
  // Drops the current connection, with the messages still queued, and
  // connects again at once (when running).
  void reconnect();
  // Checks the ready connection with a ping; reconnects when it is not ready
  // or gives no answer within `timeout`. `answered` runs when the pong comes.
  void probe(std::function<void()> answered = {}, Seconds timeout = Seconds(1.5));

  bool isRunning() const { return running_; }
  bool ready() const { return ready_; }
  const std::vector<RelayICE>& ice() const { return ice_; }
  const std::vector<RelayICE>& rawICE() const { return rawICE_; }
  // Current: the enrolment token is gone once the relay has said "ready".
  const RelayCredentials& credentials() const { return credentials_; }
  const std::string& endpoint() const { return endpoint_; }
  EventLoop& loop() const { return loop_; }

  // Queues the message when the connection is ready; otherwise, or when it
  // cannot be encoded, drops it without a word.
  void send(const RelayMessage& message);
  // Sends `envelope` to `peer`'s endpoint in a "route" message. Throws
  // EncodeError when the envelope cannot be encoded.
  void route(const RelayEnvelope& envelope, const std::string& peer,
             const std::string& peerEndpoint);
  // True once the queue has room (fewer than 48 messages and 1,500,000
  // bytes); false when the connection is lost or replaced, after 12 s, or
  // when the waiting task is cancelled.
  Task<bool> waitForSendCapacity();

 private:
  struct Attempt;

  void startWorker();
  Task<void> work(std::uint64_t generation);
  Task<std::optional<std::string>> connectOnce();
  void fail(const std::shared_ptr<Attempt>& attempt, std::optional<std::string> why);
  void received(const std::shared_ptr<Attempt>& attempt, Bytes data);
  void handle(const RelayMessage& message, const std::shared_ptr<Attempt>& attempt);
  void answerChallenge(const RelayMessage& message, const std::shared_ptr<Attempt>& attempt);
  void acceptReady(const RelayMessage& message, const std::shared_ptr<net::WebSocket>& socket);
  void updateICE(const RelayMessage& message, const std::shared_ptr<net::WebSocket>& socket);
  [[noreturn]] void refused(const RelayMessage& message);
  void startHeartbeat(const std::shared_ptr<net::WebSocket>& socket);
  Task<void> beat(std::weak_ptr<net::WebSocket> socket);
  void enqueue(Bytes data);
  void pump();
  void teardown();
  void watchPath(const net::NetworkPath& path);

  EventLoop& loop_;
  RelayCredentials credentials_;
  std::string endpoint_;
  Environment environment_;

  bool running_ = false;
  bool ready_ = false;
  bool waitingForHostApproval_ = false;
  std::uint64_t generation_ = 0;
  std::shared_ptr<net::WebSocket> socket_;
  std::vector<RelayICE> ice_;
  std::vector<RelayICE> rawICE_;
  std::deque<Bytes> queue_;
  std::int64_t queuedBytes_ = 0;
  bool sending_ = false;
  std::optional<MonotonicTime> readySince_;
  std::optional<MonotonicTime> pendingPing_;
  std::optional<Uuid> activeProbeID_;
  std::unique_ptr<net::PathMonitor> monitor_;
  std::optional<std::string> networkSignature_;

  TaskHandle worker_;
  TaskHandle heartbeat_;
  Timer probeTimer_;
  Timer readyTimer_;
  // Tasks awaiting capacity check it after each wait.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  // Last: closures handed to sockets and timers do nothing once it ends.
  Lifetime lifetime_;
};

}  // namespace hx
