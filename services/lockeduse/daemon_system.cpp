#include "services/lockeduse/daemon_system.h"

#include "core/protocol/connection_fault.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger systemLog("lockeduse.service");

}  // namespace

DaemonSystem::DaemonSystem(EventLoop& loop, Parts parts)
    : loop_(loop),
      parts_(std::move(parts)),
      facts_(loop, lockeduse::LinuxLockedUseSystem::Parts{.compatibilityLists = parts_.compatibilityLists,
                                                          .listOwner = parts_.listOwner,
                                                          .certifiesDisplays = false}) {}

std::optional<uid_t> DaemonSystem::consoleUserID() {
  if (parts_.consoleUser) return parts_.consoleUser;
  return login_.activeUser("seat0");
}

bool DaemonSystem::lockScreenAvailable() {
  if (!parts_.lockCommand.empty()) return true;
  const auto user = consoleUserID();
  return user && login_.hasSession(*user);
}

void DaemonSystem::lockScreen() {
  if (!parts_.lockCommand.empty()) {
    // A locker that is still starting is left alone: stopping it to start
    // another would unlock.
    if (locking_.running()) return;
    ChildProcessOptions options;
    options.program = parts_.lockCommand.front();
    options.arguments.assign(parts_.lockCommand.begin() + 1, parts_.lockCommand.end());
    options.environment = currentEnvironment();
    try {
      locking_ = ChildProcess::start(loop_, std::move(options));
      return;
    } catch (const ChildProcessError& e) {
      systemLog.error(std::string("cannot run the lock command: ") + e.what());
      throw ConnectionFault::unavailable(std::string(lockUnavailableText));
    }
  }
  const auto user = consoleUserID();
  if (!user || !login_.lockSession(*user)) throw ConnectionFault::unavailable(std::string(lockUnavailableText));
}

}  // namespace hx
