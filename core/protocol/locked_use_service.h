#pragma once

#include <string_view>

namespace hx {

// Names the host, the locked-use service, the privacy guard and the unlock
// PAM module agree on. The service listens on one Unix socket per kind of
// client, each named after its service, in a folder only root can write.
namespace LockedUseService {

inline constexpr std::string_view socketFolder = "/run/halvix";
// The host's endpoint.
inline constexpr std::string_view serviceName = "org.halvix.app.locked-use";
// The unlock PAM module's endpoint.
inline constexpr std::string_view authorizationServiceName = "org.halvix.app.locked-use.authorization";
// The privacy guard's endpoint.
inline constexpr std::string_view guardServiceName = "org.halvix.app.locked-use.guard";
// The systemd system unit that runs the service; the host talks to the
// service only while it is enabled.
inline constexpr std::string_view daemonUnitName = "org.halvix.app.locked-use.service";

// The identities each side demands of the other (see HelperSigning).
inline constexpr std::string_view hostIdentifier = "org.halvix.app.host";
inline constexpr std::string_view serviceIdentifier = "org.halvix.app.locked-use";
inline constexpr std::string_view guardIdentifier = "org.halvix.app.privacy-guard";

}  // namespace LockedUseService
}  // namespace hx
