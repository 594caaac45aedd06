#pragma once

#include <cstdint>
#include <optional>

#include "services/lockeduse/service_state.h"

namespace hx {

// One accepted connection of the unlock PAM module, running in a greeter as
// root or in the console user's screen locker: it asks once per
// authentication whether the remote unlock may go through.
class PluginEndpoint {
 public:
  // A root peer (a greeter) is believed for the user and session it names.
  // A peer of a user (`peerUser`) may only ask for its own user, and its
  // session is its own audit session (`peerSession`), read by the service.
  PluginEndpoint(ServiceState& state, std::optional<std::uint32_t> peerUser = std::nullopt,
                 std::uint32_t peerSession = 0)
      : state_(state), peerUser_(peerUser), peerSession_(peerSession) {}

  // True at most once per armed permit; every refusal is false.
  bool consumePermit(std::uint32_t user, std::uint32_t auditSession, std::uint64_t authorizationSession);

 private:
  ServiceState& state_;
  std::optional<std::uint32_t> peerUser_;
  std::uint32_t peerSession_;
};

}  // namespace hx
