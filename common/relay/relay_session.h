#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/relay/relay_transport.h"
#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/trust/relay_message.h"
#include "core/trust/secure_relay_channel.h"

namespace hx {

// The sealed channel between this endpoint and one peer endpoint, carried
// through the relay in "route" messages of a transport. Either end may open
// it: begin() greets as the initiator; a verified greeting received here
// makes this end the responder. Greetings seen in the last 240 s are refused
// as replays. Lives on the transport's loop.
class RelaySession {
 public:
  static constexpr Seconds kReplayWindow{240};
  static constexpr std::size_t kMaxRecentGreetings = 1024;
  static constexpr Seconds kBeginSpacing{10};
  // What every failure inside receive() reports.
  static constexpr const char* kVerificationFailed = "Secure verification failed.";

  // `peerKey` is the X9.63 signing key the peer's greetings must carry;
  // `pairingToken` is proved by this end's own greeting, never when answering.
  RelaySession(std::shared_ptr<RelayTransport> transport, std::string peerID,
               std::string peerEndpoint, Bytes peerKey,
               std::optional<std::string> pairingToken = std::nullopt);
  ~RelaySession();
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  // Set by the owner. onReady fires once per established channel, before its
  // first onData; onError gets a failure's text.
  std::function<void(Bytes)> onData;
  std::function<void()> onReady;
  std::function<void(const std::string&)> onError;

  const std::string& peerID() const { return peerID_; }
  const std::string& peerEndpoint() const { return peerEndpoint_; }
  const RelayTransport& transport() const { return *transport_; }
  // For the session's owner, which runs the transport it made.
  RelayTransport& transport() { return *transport_; }
  bool isReady() const { return channel_ && channel_->ready(); }

  // Greets the peer as the initiator, unless the transport is not ready, a
  // channel is already ready, or (unless forced) the last greeting is less
  // than 10 s old.
  void begin(bool force);
  // Takes one relay message; what is not a "route" from this peer's endpoint
  // is ignored. Any failure drops the channel and reports
  // "Secure verification failed.".
  void receive(const RelayMessage& message);
  // Seals and routes `data`; without a ready channel reports "Reconnect.".
  // Nothing happens while the transport is not ready.
  void send(ByteView data);
  // Drops the channel and allows an immediate begin().
  void reset();

 private:
  void receiveEnvelope(const RelayEnvelope& envelope);
  void remember(const Uuid& session);
  WallTime wallNow() const;

  std::shared_ptr<RelayTransport> transport_;
  std::string peerID_;
  std::string peerEndpoint_;
  Bytes peerKey_;
  std::optional<std::string> pairingToken_;
  std::unique_ptr<SecureRelayChannel> channel_;
  std::map<Uuid, MonotonicTime> recent_;
  std::optional<MonotonicTime> lastBegin_;
};

}  // namespace hx
