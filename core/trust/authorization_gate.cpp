#include "core/trust/authorization_gate.h"

#include <algorithm>

#include "core/protocol/connection_fault.h"
#include "core/trust/identity_crypto.h"

namespace hx {

void AuthorizationGate::openPairing(std::string token, WallTime deadline) {
  pairingToken = std::move(token);
  expiresAt = deadline;
}

void AuthorizationGate::closePairing() {
  pairingToken.reset();
  expiresAt = distantPast;
}

void AuthorizationGate::revoke(std::string_view deviceID) {
  std::erase_if(devices, [&](const DeviceIdentity& d) { return d.id == deviceID; });
}

bool AuthorizationGate::authorize(const Authentication& authentication, const Challenge& challenge,
                                  std::string_view fingerprint, WallTime now) {
  if (!IdentityCrypto::verify(authentication, challenge, fingerprint)) {
    throw ConnectionFault::untrustedDevice();
  }
  const DeviceIdentity& device = authentication.device;
  // Only the same identifier with the same key counts as trusted; a new key
  // under a known identifier has to enrol like any new device.
  const bool trusted = std::ranges::any_of(devices, [&](const DeviceIdentity& d) {
    return d.id == device.id && d.publicKey == device.publicKey;
  });
  if (trusted) return false;

  // An expired window is refused but left open: closing it is the owner's call.
  if (!pairingToken || !(expiresAt > now) || !authentication.pairingToken ||
      !IdentityCrypto::constantTimeEqual(*pairingToken, *authentication.pairingToken)) {
    throw ConnectionFault::untrustedDevice();
  }
  devices.push_back(device);
  closePairing();
  return true;
}

}  // namespace hx
