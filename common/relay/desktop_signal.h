#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/relay/relay_session.h"
#include "common/relay/signal_wire.h"
#include "core/codec/uuid.h"
#include "core/protocol/handshake.h"
#include "core/protocol/signal_message.h"
#include "core/protocol/traffic_counter.h"

namespace hx {

// The desktop signalling channel with one device: SignalMessage JSON over one
// ready relay session. It closes once, for good; the device greets again for
// a new channel. Lives on the session's loop.
class DesktopSignal : public SignalWire, public std::enable_shared_from_this<DesktopSignal> {
 public:
  // Takes over the session's data and error handlers.
  static std::shared_ptr<DesktopSignal> make(std::shared_ptr<RelaySession> session,
                                             DeviceIdentity device);

  const Uuid& id() const override { return id_; }
  const DeviceIdentity& device() const override { return device_; }
  const std::shared_ptr<RelaySession>& session() const { return session_; }
  bool closed() const { return closed_; }

  // Set by the owner.
  std::function<void(const SignalMessage&)> onMessage;
  std::function<void(const std::optional<std::string>& reason)> onClose;
  // The tables' own hook; runs before onClose.
  std::function<void()> didClose;

  // Open: not closed, the session's channel is ready and its transport too.
  bool isOpen() const override;
  // Sends when open; otherwise, or when it cannot be encoded, the message is lost.
  void send(const SignalMessage& message) override;
  // The first call resets the session, runs didClose and then onClose with
  // `reason`; later calls do nothing.
  void close(std::optional<std::string> reason = std::nullopt);
  // "signal:<id>" with the bytes sent and received so far.
  TrafficCounter trafficCounter() const;

 protected:
  // A channel with no relay session, for stand-ins that carry messages
  // themselves (overriding isOpen and send).
  explicit DesktopSignal(DeviceIdentity device) : device_(std::move(device)) {}

 private:
  DesktopSignal(std::shared_ptr<RelaySession> session, DeviceIdentity device);
  void receive(const Bytes& data);

  Uuid id_ = Uuid::random();
  std::uint64_t sentBytes_ = 0;
  std::uint64_t receivedBytes_ = 0;
  DeviceIdentity device_;
  std::shared_ptr<RelaySession> session_;
  bool closed_ = false;
};

}  // namespace hx
