#include "services/lockeduse/guard_endpoint.h"

#include "core/codec/json_codec.h"
#include "core/protocol/locked_use_fault.h"
#include "core/protocol/locked_use_service_request.h"

namespace hx {

EndpointAnswer GuardEndpoint::handle(ByteView request) {
  try {
    const auto& authorized = state_.authority.authorized();
    if (request.size() > maxRequestSize || !authorized || authorized->userID != uid_ ||
        state_.consoleUserID() != uid_) {
      throw LockedUseFault::stale();
    }
    const auto decoded = decodeJson<LockedUseServiceRequest>(
        std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
    if (decoded.binding != authorized) throw LockedUseFault::stale();
    switch (decoded.operation) {
      case LockedUseServiceRequest::Operation::localInput:
        state_.reset(true);
        break;
      case LockedUseServiceRequest::Operation::heartbeat:
        // Only that the curtain has windows counts; which they are does not.
        if (!decoded.windowIDs || decoded.windowIDs->empty()) throw LockedUseFault::protectionMissing();
        state_.gate.guardAlive(pid_, state_.loop().now());
        break;
      default:
        throw LockedUseFault::denied();
    }
    return EndpointAnswer::reply(encodeJson(state_.statusReply()));
  } catch (const std::exception& e) {
    return EndpointAnswer::failure(e.what());
  }
}

void GuardEndpoint::connectionClosed() {
  if (state_.gate.guardPID() == pid_) state_.reset(true);
}

}  // namespace hx
