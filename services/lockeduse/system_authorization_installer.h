#pragma once

#include <filesystem>
#include <memory>

#include "services/lockeduse/authorization_installer.h"

namespace hx {

// The installer the service uses outside test mode, for the state folder
// given (root's).
std::unique_ptr<AuthorizationInstaller> makeSystemAuthorizationInstaller(const std::filesystem::path& stateDirectory);

// The installer of test mode: nothing touches the system's PAM stacks; the
// installation is a flag that install sets and uninstall clears, starting
// at `installed`.
class TestModeAuthorizationInstaller : public AuthorizationInstaller {
 public:
  TestModeAuthorizationInstaller(std::filesystem::path stateDirectory, uid_t owner, bool installed)
      : AuthorizationInstaller(std::move(stateDirectory), owner), installed_(installed) {}

  bool isInstalled() override { return installed_; }
  void install(const std::filesystem::path&) override {
    ensureStateDirectory();
    installed_ = true;
  }
  void uninstall() override { installed_ = false; }

 private:
  bool installed_;
};

}  // namespace hx
