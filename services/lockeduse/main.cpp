// HalvixLockedUseService: the root service behind remote unlock. Started by
// its systemd unit without arguments; a test passes `--test-mode FILE`
// (see ServiceSettings::readTestMode), which the unit never does.

#include <unistd.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "platform/runtime/event_loop.h"
#include "platform/runtime/log.h"
#include "services/lockeduse/daemon_system.h"
#include "services/lockeduse/locked_use_daemon.h"
#include "services/lockeduse/service_settings.h"
#include "services/lockeduse/service_state.h"
#include "services/lockeduse/system_authorization_installer.h"

int main(int argc, char** argv) {
  if (geteuid() != 0) return 1;
  const hx::Logger log("lockeduse.service");
  try {
    hx::ServiceSettings settings = hx::ServiceSettings::system();
    if (argc == 3 && std::strcmp(argv[1], "--test-mode") == 0) {
      settings = hx::ServiceSettings::readTestMode(argv[2], geteuid());
    } else if (argc != 1) {
      log.error("usage: HalvixLockedUseService [--test-mode FILE]");
      return 2;
    }
    hx::EventLoop loop;
    std::unique_ptr<hx::AuthorizationInstaller> installer =
        settings.testMode ? std::make_unique<hx::TestModeAuthorizationInstaller>(settings.stateDirectory, geteuid(),
                                                                                 settings.installed)
                          : hx::makeSystemAuthorizationInstaller(settings.stateDirectory);
    hx::DaemonSystem system(loop, hx::DaemonSystem::Parts{.compatibilityList = settings.compatibilityList,
                                                          .consoleUser = settings.consoleUser,
                                                          .lockCommand = settings.lockCommand});
    hx::ServiceState state(loop, hx::ServiceState::Parts{*installer, system, settings.module});
    hx::LockedUseDaemon daemon(loop, state, settings);
    log.info("listening in " + settings.socketFolder.string());
    loop.run();
  } catch (const std::exception& e) {
    log.error(std::string("cannot start: ") + e.what());
    return 1;
  }
  return 0;
}
