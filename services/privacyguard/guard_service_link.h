#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/protocol/locked_use_service_request.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/runtime/event_loop.h"

namespace hx::privacyguard {

// The guard's connection to the locked-use service's guard socket.
class GuardServiceLink {
 public:
  struct Answer {
    enum class Kind { reply, error, undelivered };
    Kind kind = Kind::reply;
    // The service's error text for `error`.
    std::string text;
  };

  virtual ~GuardServiceLink() = default;
  // Sends one request; `answered` runs on the loop once, unless the link is
  // dropped first.
  virtual void send(const LockedUseServiceRequest& request, std::function<void(Answer)> answered) = 0;

  // Called on the loop once, when the service hung up.
  std::function<void()> onGone;
};

// The real link: a SeqPacketChannel to `socket`, to a server that meets
// `requirement` only. Throws hx::Error with the text to report when the
// socket cannot be reached or the server is not the service.
std::unique_ptr<GuardServiceLink> connectGuardService(EventLoop& loop, const std::filesystem::path& socket,
                                                      const lockeduse::PeerRequirement& requirement);

}  // namespace hx::privacyguard
