// HalvixPrivacyGuard: the host starts it while a remote user unlocks and
// then uses the locked computer. Its configuration and commands come on
// standard input, its reports go to standard output, one JSON line each.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/standard_options.h"
#include "core/protocol/locked_use_service.h"
#include "platform/display/randr_display_server.h"
#include "platform/input/xtest_event_sink.h"
#include "platform/lockeduse/helper_signing.h"
#include "platform/lockeduse/linux_locked_use_system.h"
#include "platform/lockeduse/service_socket_folder.h"
#include "platform/lockeduse/x11_privacy_curtain.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/fd_io.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/log.h"
#include "services/privacyguard/protector.h"

namespace {

const hx::Logger log("privacyguard");

constexpr const char* kHelp =
    "Usage: HalvixPrivacyGuard\n"
    "       HalvixPrivacyGuard --help | --version\n"
    "\n"
    "The helper Halvix Host starts while a remote user unlocks and uses this locked\n"
    "computer: it curtains the screens and holds off local input. It reads its\n"
    "commands on standard input and reports on standard output, one JSON line each;\n"
    "a person does not run it.\n";

hx::UniqueFd duplicate(int fd) { return hx::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

}  // namespace

int main(int argc, char** argv) {
  using namespace hx;
  if (const auto answer = StandardOptions::answer(argc, argv, "HalvixPrivacyGuard", kHelp)) {
    std::fputs(answer->c_str(), stdout);
    return 0;
  }
  ignoreBrokenPipeSignal();
  // Standard output carries reports only.
  UniqueFd output = duplicate(STDOUT_FILENO);
  UniqueFd input = duplicate(STDIN_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);

  const char* display = std::getenv("DISPLAY");
  const std::string displayName = display != nullptr ? display : "";
  const std::filesystem::path record = lockeduse::floatedDevicesRecord(Folders::forCurrentUser().runtime);

  EventLoop loop;
  std::unique_ptr<input::XTestEventSink> keys;
  std::unique_ptr<display::RandrDisplayServer> displays;
  std::vector<std::uint16_t> injectionDevices;
  try {
    keys = input::XTestEventSink::open(displayName);
    const auto sources = keys->sources();
    injectionDevices = {sources.pointer, sources.keyboard};
    displays = display::RandrDisplayServer::open(displayName);
  } catch (const std::exception& e) {
    log.error("cannot use the display " + displayName + ": " + e.what());
  }
  lockeduse::LinuxLockedUseSystem system(
      loop, lockeduse::LinuxLockedUseSystem::Parts{
                .displayName = displayName,
                .locker = lockeduse::ScreenLocker::load(lockeduse::ScreenLocker::settingPath()),
                .displays = displays.get(),
                .keys = keys.get(),
            });

  {
    privacyguard::Protector protector(
        loop, privacyguard::Protector::Parts{
                  .system = &system,
                  .makeCurtain =
                      [&]() -> std::unique_ptr<lockeduse::PrivacyCurtain> {
                    if (!keys) throw lockeduse::PrivacyCurtainError("no display");
                    return std::make_unique<lockeduse::X11PrivacyCurtain>(
                        loop, lockeduse::X11PrivacyCurtain::Parts{displayName, record, injectionDevices});
                  },
                  .connectService =
                      [&] {
                        return privacyguard::connectGuardService(
                            loop, lockeduse::serviceSocketPath(LockedUseService::guardServiceName),
                            lockeduse::HelperSigning::requirement(LockedUseService::serviceIdentifier));
                      },
                  .input = std::move(input),
                  .output = std::move(output),
                  .user = ::getuid(),
                  .parent = ::getppid(),
                  .quit = [&] { loop.stop(); },
              });
    loop.run();
  }
  // A locker the guard started ends with the loop until its command has
  // returned (the screen locked, the locker on its own).
  loop.runUntil([&] { return !system.lockerStarting(); }, Seconds(5));
  // Whatever ended the guard, the local keyboard and pointer go back.
  lockeduse::restoreFloatedInputDevices(displayName, record);
  return 0;
}
