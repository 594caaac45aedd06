#pragma once

#include <cstdint>

#include "core/base/bytes.h"
#include "services/lockeduse/endpoint_answer.h"
#include "services/lockeduse/service_state.h"

namespace hx {

// One accepted connection of the privacy guard: its heartbeats, which make
// it the active guard of the authorized unlock, and its report of local
// input, which ends the unlock and requires a local unlock.
class GuardEndpoint {
 public:
  // One byte less than the host may send.
  static constexpr std::size_t maxRequestSize = 65535;

  GuardEndpoint(ServiceState& state, std::uint32_t uid, std::int32_t pid) : state_(state), uid_(uid), pid_(pid) {}

  EndpointAnswer handle(ByteView request);
  // The connection ended: when this was the active guard, the unlock ends
  // and the screen is locked.
  void connectionClosed();

 private:
  ServiceState& state_;
  std::uint32_t uid_;
  std::int32_t pid_;
};

}  // namespace hx
