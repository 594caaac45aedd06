#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/protocol/handshake.h"

namespace hx {

// Decides whether a device that answered a challenge may connect: already
// trusted, enrolled now through the one open pairing window, or refused.
// A value owned by its caller; not thread-safe.
struct AuthorizationGate {
  // The deadline of a closed window, far before any real time.
  static constexpr WallTime distantPast = WallTime::fromReferenceSeconds(-63114076800.0);

  std::vector<DeviceIdentity> devices;
  std::optional<std::string> pairingToken;
  WallTime expiresAt = distantPast;

  AuthorizationGate() = default;
  explicit AuthorizationGate(std::vector<DeviceIdentity> trusted) : devices(std::move(trusted)) {}

  void openPairing(std::string token, WallTime deadline);
  void closePairing();
  // Removes every trusted device with this identifier.
  void revoke(std::string_view deviceID);

  // False when the device was already trusted, true when it was just enrolled
  // (which closes the window: one token admits one device). Throws
  // ConnectionFault::untrustedDevice for every refusal alike, leaving the gate
  // unchanged, so a caller cannot tell a bad signature from a wrong token.
  bool authorize(const Authentication& authentication, const Challenge& challenge,
                 std::string_view fingerprint, WallTime now);

  friend bool operator==(const AuthorizationGate&, const AuthorizationGate&) = default;
};

}  // namespace hx
