#include "platform/lockeduse/helper_signing.h"

#include <string>

#include "core/protocol/locked_use_service.h"

namespace hx::lockeduse {
namespace {

const std::filesystem::path binFolder = HX_INSTALL_BINDIR;
const std::filesystem::path helperFolder = HX_INSTALL_HELPERDIR;

}  // namespace

bool HelperSigning::runningInstalled() {
  std::error_code code;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code) return false;
  const auto folder = self.parent_path();
  const auto canonicalIn = [&](const std::filesystem::path& place) {
    std::error_code error;
    return std::filesystem::weakly_canonical(place, error) == folder && !error;
  };
  if (!canonicalIn(binFolder) && !canonicalIn(helperFolder)) return false;
  return !installedChainFault(self, 0).has_value();
}

std::filesystem::path HelperSigning::installedProgram(std::string_view identifier) {
  if (identifier == LockedUseService::hostIdentifier) return binFolder / "HalvixHost";
  if (identifier == LockedUseService::serviceIdentifier) return helperFolder / "HalvixLockedUseService";
  if (identifier == LockedUseService::guardIdentifier) return helperFolder / "HalvixPrivacyGuard";
  return {};
}

PeerRequirement HelperSigning::requirement(std::string_view identifier) {
  const auto program = installedProgram(identifier);
  if (program.empty() || !runningInstalled()) throw HelperSigningError();
  PeerRequirement requirement{.user = PeerRequirement::User::notRoot, .programs = {program}};
  if (identifier == LockedUseService::serviceIdentifier) {
    requirement.user = PeerRequirement::User::root;
    requirement.systemdUnit = std::string(LockedUseService::daemonUnitName);
  }
  return requirement;
}

}  // namespace hx::lockeduse
