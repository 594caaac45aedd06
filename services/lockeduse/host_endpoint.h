#pragma once

#include <cstdint>

#include "core/base/bytes.h"
#include "core/codec/uuid.h"
#include "core/protocol/locked_use_service_reply.h"
#include "core/protocol/locked_use_service_request.h"
#include "services/lockeduse/endpoint_answer.h"
#include "services/lockeduse/service_state.h"

namespace hx {

// One accepted connection of the host: switching remote unlock on and off,
// keys and approvals, and the host's steps of one unlock (challenge, verify,
// arm, heartbeats, cancel), on the state's loop.
class HostEndpoint {
 public:
  static constexpr std::size_t maxRequestSize = 65536;
  static constexpr std::size_t maxDeviceIDLength = 128;

  HostEndpoint(ServiceState& state, std::uint32_t uid, Uuid connectionID)
      : state_(state), uid_(uid), connectionID_(connectionID) {}

  // Answers one request body.
  EndpointAnswer handle(ByteView request);
  // The connection ended: an unlock it began ends too.
  void connectionClosed();

  const Uuid& connectionID() const { return connectionID_; }

 private:
  LockedUseServiceReply perform(const LockedUseServiceRequest& request, std::uint32_t consoleUser);
  bool ownsUnlock() const;
  void install(std::uint32_t consoleUser);
  void registerKey(const LockedUseServiceRequest& request);

  ServiceState& state_;
  std::uint32_t uid_;
  Uuid connectionID_;
};

}  // namespace hx
