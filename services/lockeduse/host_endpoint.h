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
//
// The certification of this machine (this program run by root) connects as
// a host acting for the console user. It runs one unlock to prove the
// locker's stack, so it may switch remote unlock on and begin an unlock
// before the machine is certified; local recovery stays the user's. Its
// cancel after the locker took the permit leaves the screen as the proof
// left it: the certification locks again itself when it found it locked.
class HostEndpoint {
 public:
  static constexpr std::size_t maxRequestSize = 65536;
  static constexpr std::size_t maxDeviceIDLength = 128;

  HostEndpoint(ServiceState& state, std::uint32_t uid, Uuid connectionID, bool certifier = false)
      : state_(state), uid_(uid), connectionID_(connectionID), certifier_(certifier) {}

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
  bool certifier_;
};

}  // namespace hx
