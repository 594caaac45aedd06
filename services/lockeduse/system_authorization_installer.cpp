#include "services/lockeduse/system_authorization_installer.h"

#include "core/protocol/locked_use_fault.h"

namespace hx {
namespace {

// Until the PAM stack installer is part of the service, nothing is
// installed and installing is refused.
class NoAuthorizationInstaller : public AuthorizationInstaller {
 public:
  using AuthorizationInstaller::AuthorizationInstaller;
  bool isInstalled() override { return false; }
  void install(const std::filesystem::path&) override { throw LockedUseFault::denied(); }
  void uninstall() override {}
};

}  // namespace

std::unique_ptr<AuthorizationInstaller> makeSystemAuthorizationInstaller(const std::filesystem::path& stateDirectory) {
  return std::make_unique<NoAuthorizationInstaller>(stateDirectory, 0);
}

}  // namespace hx
