// HalvixLockedUseService: the root service behind remote unlock. Started by
// its systemd unit without arguments. `--certify` proves remote unlock on
// this computer against the running service and adds it to the system-wide
// compatibility list (see MachineCertification). A test passes
// `--test-mode FILE` (see ServiceSettings::readTestMode), which the unit
// never does. --help and --version answer anyone.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "core/base/standard_options.h"
#include "core/codec/json_codec.h"
#include "platform/lockeduse/screen_locker.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/log.h"
#include "platform/runtime/task.h"
#include "services/lockeduse/daemon_system.h"
#include "services/lockeduse/locked_use_daemon.h"
#include "services/lockeduse/machine_certification.h"
#include "services/lockeduse/service_settings.h"
#include "services/lockeduse/service_state.h"
#include "services/lockeduse/system_authorization_installer.h"

namespace {

const hx::Logger serviceLog("lockeduse.service");

constexpr const char* kHelp =
    "Usage: HalvixLockedUseService [--certify]\n"
    "       HalvixLockedUseService --help | --version\n"
    "\n"
    "The system service behind Halvix's remote unlock, run as root by its systemd\n"
    "unit (org.halvix.app.locked-use.service) without arguments.\n"
    "  --certify   prove remote unlock on this computer against the running service\n"
    "              and add the computer to the system-wide compatibility list\n";

int serve(const hx::ServiceSettings& settings) {
  hx::EventLoop loop;
  std::unique_ptr<hx::AuthorizationInstaller> installer =
      settings.testMode ? std::make_unique<hx::TestModeAuthorizationInstaller>(settings.stateDirectory, geteuid(),
                                                                               settings.installed)
                        : hx::makeSystemAuthorizationInstaller(settings.stateDirectory);
  hx::DaemonSystem system(loop, hx::DaemonSystem::Parts{.compatibilityLists = settings.compatibilityLists,
                                                        .listOwner = settings.programOwner,
                                                        .consoleUser = settings.consoleUser,
                                                        .lockCommand = settings.lockCommand});
  hx::ServiceState state(loop, hx::ServiceState::Parts{*installer, system, settings.module});
  hx::LockedUseDaemon daemon(loop, state, settings);
  serviceLog.info("listening in " + settings.socketFolder.string());
  loop.run();
  return 0;
}

int certify(const hx::ServiceSettings& settings) {
  hx::EventLoop loop;
  const hx::MachineCertification::Parts parts{
      .socketFolder = settings.socketFolder,
      .list = settings.compatibilityLists.front(),
      .consoleUser = settings.consoleUser,
      .locker = hx::lockeduse::ScreenLocker::load(hx::lockeduse::ScreenLocker::settingPath()),
  };
  try {
    const auto outcome = hx::blockOn(loop, hx::MachineCertification::run(loop, parts));
    const std::string entry = hx::encodeJson(outcome.entry);
    std::cout << (outcome.added ? "certified: " : "already certified: ") << entry << " in " << parts.list.string()
              << std::endl;
    serviceLog.info((outcome.added ? "certified: " : "already certified: ") + entry);
    return 0;
  } catch (const hx::MachineCertification::StepFailed& e) {
    std::cerr << "certification failed at " << e.what() << "; nothing was written" << std::endl;
    serviceLog.error(std::string("certification failed at ") + e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answer =
          hx::StandardOptions::answer(std::min(argc, 2), argv, "HalvixLockedUseService", kHelp)) {
    std::cout << *answer << std::flush;
    return 0;
  }
  if (geteuid() != 0) {
    std::cerr << "HalvixLockedUseService runs as root, started by its systemd unit; see --help."
              << std::endl;
    return 1;
  }
  try {
    int at = 1;
    const bool certifying = at < argc && std::strcmp(argv[at], "--certify") == 0;
    if (certifying) ++at;
    hx::ServiceSettings settings = hx::ServiceSettings::system();
    if (argc - at == 2 && std::strcmp(argv[at], "--test-mode") == 0) {
      settings = hx::ServiceSettings::readTestMode(argv[at + 1], geteuid());
    } else if (argc != at) {
      serviceLog.error("usage: HalvixLockedUseService [--certify] [--test-mode FILE]");
      return 2;
    }
    return certifying ? certify(settings) : serve(settings);
  } catch (const std::exception& e) {
    serviceLog.error(std::string("cannot start: ") + e.what());
    return 1;
  }
}
