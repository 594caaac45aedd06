#include "services/lockeduse/host_endpoint.h"

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/locked_use_certification.h"
#include "core/protocol/locked_use_fault.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger hostLog("lockeduse.host");

using Operation = LockedUseServiceRequest::Operation;

}  // namespace

EndpointAnswer HostEndpoint::handle(ByteView request) {
  try {
    if (request.size() > maxRequestSize) throw LockedUseFault::denied();
    const auto console = state_.consoleUserID();
    if (!console || *console != uid_ || (state_.owner && *state_.owner != *console)) {
      throw LockedUseFault::denied();
    }
    const auto decoded = decodeJson<LockedUseServiceRequest>(
        std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
    return EndpointAnswer::reply(encodeJson(perform(decoded, *console)));
  } catch (const std::exception& e) {
    return EndpointAnswer::failure(e.what());
  }
}

bool HostEndpoint::ownsUnlock() const { return state_.connection == connectionID_; }

LockedUseServiceReply HostEndpoint::perform(const LockedUseServiceRequest& request, std::uint32_t consoleUser) {
  const MonotonicTime now = state_.loop().now();
  auto& authority = state_.authority;
  switch (request.operation) {
    case Operation::status:
      break;
    case Operation::install:
      install(consoleUser);
      break;
    case Operation::uninstall:
      if (authority.authorized()) throw LockedUseFault::busy();
      state_.reset(false);
      state_.installer().uninstall();
      break;
    case Operation::registerKey:
      registerKey(request);
      break;
    case Operation::approve: {
      const auto registered = request.deviceID ? state_.keys.find(*request.deviceID) : state_.keys.end();
      if (!request.key || registered == state_.keys.end() || registered->second != *request.key) {
        throw LockedUseFault::invalidKey();
      }
      state_.owner = consoleUser;
      authority.approve(*request.deviceID, *request.key);
      state_.savePolicy();
      break;
    }
    case Operation::revoke:
      if (!request.deviceID) throw LockedUseFault::denied();
      authority.revoke(*request.deviceID);
      state_.keys.erase(*request.deviceID);
      state_.savePolicy();
      break;
    case Operation::challenge: {
      if (!state_.installer().isInstalled() || !(certifier_ || state_.system().isCertified()) || !request.binding ||
          request.binding->userID != consoleUser || request.binding->loginSessionID == 0) {
        throw LockedUseFault::denied();
      }
      auto challenge = authority.begin(*request.binding, now, state_.loop().wallNow());
      state_.connection = connectionID_;
      auto reply = state_.statusReply();
      reply.challenge = std::move(challenge);
      return reply;
    }
    case Operation::verify:
      if (!ownsUnlock() || !request.proof || !request.binding) throw LockedUseFault::stale();
      authority.verify(*request.proof, *request.binding, now);
      state_.gate.hostAlive(now);
      break;
    case Operation::arm: {
      const auto& guardPID = state_.gate.guardPID();
      if (!ownsUnlock() || !guardPID || request.guardPID != guardPID ||
          !(now - state_.gate.guardSeen() < UnlockPermitGate::heartbeatLimit)) {
        throw LockedUseFault::protectionMissing();
      }
      authority.arm(true, now);
      state_.gate.hostAlive(now);
      break;
    }
    case Operation::heartbeat:
      if (!ownsUnlock()) throw LockedUseFault::stale();
      state_.gate.hostAlive(now);
      break;
    case Operation::cancel:
      if (ownsUnlock() && certifier_ && authority.permitConsumed()) {
        state_.endProof();
      } else if (ownsUnlock()) {
        state_.reset(false);
      }
      break;
    case Operation::localInput:
      throw LockedUseFault::denied();
    case Operation::localRecovery:
      if (certifier_) throw LockedUseFault::denied();
      if (authority.authorized()) throw LockedUseFault::busy();
      authority.confirmLocalRecovery();
      state_.savePolicy();
      break;
  }
  return state_.statusReply();
}

void HostEndpoint::install(std::uint32_t consoleUser) {
  if (!certifier_ && !state_.system().isCertified()) {
    throw ConnectionFault::unavailable(std::string(LockedUseCertification::unsupportedReason));
  }
  // The module is trusted for where it lies: installed by root where only
  // root can change it. Nothing is ever copied from a user's reach.
  if (auto fault = lockeduse::installedChainFault(state_.module(), state_.installer().owner())) {
    hostLog.error("refusing to install the unlock module: " + *fault);
    throw LockedUseFault::denied();
  }
  state_.installer().install(state_.module());
  state_.owner = consoleUser;
  state_.savePolicy();
}

void HostEndpoint::registerKey(const LockedUseServiceRequest& request) {
  if (!request.deviceID || !request.key ||
      Unicode::prefixOfGraphemes(*request.deviceID, maxDeviceIDLength).size() != request.deviceID->size()) {
    throw LockedUseFault::invalidKey();
  }
  // The key must be one the authority would accept; the check approves
  // nothing.
  UnlockAuthority().approve(*request.deviceID, *request.key);
  const auto stored = state_.keys.find(*request.deviceID);
  if (stored != state_.keys.end() && stored->second == *request.key) return;
  // A new key withdraws the device's approval until the user approves again.
  state_.authority.revoke(*request.deviceID);
  state_.keys[*request.deviceID] = *request.key;
  state_.savePolicy();
}

void HostEndpoint::connectionClosed() {
  if (ownsUnlock()) state_.reset(false);
}

}  // namespace hx
