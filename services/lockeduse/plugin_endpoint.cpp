#include "services/lockeduse/plugin_endpoint.h"

namespace hx {

bool PluginEndpoint::consumePermit(std::uint32_t user, std::uint32_t auditSession,
                                   std::uint64_t authorizationSession) {
  if (peerUser_) {
    if (user != *peerUser_) return false;
    auditSession = peerSession_;
  }
  const UnlockPermitRequest request{user, auditSession, authorizationSession};
  return state_.gate.consumePermit(state_.authority, request, state_.consoleUserID(), state_.loop().now());
}

}  // namespace hx
