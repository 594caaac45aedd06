#include "services/lockeduse/system_authorization_installer.h"

#include "core/protocol/locked_use_service.h"
#include "platform/lockeduse/screen_locker.h"
#include "platform/lockeduse/service_socket_folder.h"
#include "services/lockeduse/pam_authorization_installer.h"

namespace hx {

std::unique_ptr<AuthorizationInstaller> makeSystemAuthorizationInstaller(const std::filesystem::path& stateDirectory) {
  PamAuthorizationInstaller::Places places{
      HX_PAM_CONFIG_DIR,
      HX_PAM_INSTALLED_MODULE,
      lockeduse::serviceSocketPath(LockedUseService::authorizationServiceName),
      0,
  };
  // The stack to hook is the one of the locker or greeter root configured
  // for remote unlock; without one, installing is refused as unsuitable.
  std::optional<LoginService> login;
  if (const auto locker = lockeduse::ScreenLocker::load(lockeduse::ScreenLocker::settingPath())) {
    login = LoginService::forProgram(locker->program);
  }
  return std::make_unique<PamAuthorizationInstaller>(stateDirectory, 0, std::move(places), std::move(login));
}

}  // namespace hx
