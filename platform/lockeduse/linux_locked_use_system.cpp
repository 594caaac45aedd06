#include "platform/lockeduse/linux_locked_use_system.h"

#include <unistd.h>

#include <charconv>

#include "core/base/posix_file.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/locked_use_certification.h"
#include "platform/lockeduse/display_screen_saver.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/lockeduse/session_screen_saver.h"
#include "platform/lockeduse/system_profile.h"
#include "platform/runtime/log.h"

namespace hx::lockeduse {
namespace {

const Logger log("lockeduse.system");

// X11's keysym of Return.
constexpr std::uint32_t returnKeysym = 0xff0d;

}  // namespace

namespace {

std::uint32_t auditSessionAt(const std::filesystem::path& file) {
  const auto text = readWholeFile(file);
  if (!text) return 0;
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (error != std::errc() || end == text->data()) return 0;
  return id == 0xffffffffu ? 0 : id;
}

}  // namespace

std::uint32_t readAuditSessionID() { return auditSessionAt("/proc/self/sessionid"); }

std::uint32_t readAuditSessionID(pid_t pid) {
  return auditSessionAt("/proc/" + std::to_string(pid) + "/sessionid");
}

std::filesystem::path LinuxLockedUseSystem::systemCompatibilityList() {
  return std::filesystem::path(HX_INSTALL_SYSCONFDIR) / LockedUseCertification::listFileName;
}

std::vector<std::filesystem::path> LinuxLockedUseSystem::compatibilityLists() {
  return {systemCompatibilityList(), std::filesystem::path(HX_INSTALL_DATADIR) / LockedUseCertification::listFileName};
}

LinuxLockedUseSystem::LinuxLockedUseSystem(EventLoop& loop, Parts parts)
    : loop_(loop), parts_(std::move(parts)), login_(parts_.busAddress) {}

uid_t LinuxLockedUseSystem::user() const { return parts_.user.value_or(getuid()); }

bool LinuxLockedUseSystem::lockerStarting() const { return lockerStart_.running(); }

bool LinuxLockedUseSystem::lockerRunning() const {
  return parts_.locker && !parts_.locker->runningFor(user(), parts_.displayName).empty();
}

DesktopLockState LinuxLockedUseSystem::screenState() { return readScreen().state; }

ScreenReading LinuxLockedUseSystem::readScreen() {
  if (lockerRunning()) return DesktopLockState::locked;
  const auto session = login_.sessionFacts(user());
  std::optional<DesktopLockFacts> desktop;
  if (!session && parts_.desktopSources && user() == getuid()) desktop = desktopFacts();
  ScreenReading reading = screenReadingFrom(session, user(), false, desktop);
  if (reading.unknownReason && reading.unknownReason != lastUnknownReason_) {
    log.info(*reading.unknownReason);
  }
  lastUnknownReason_ = reading.unknownReason;
  return reading;
}

DesktopLockFacts LinuxLockedUseSystem::desktopFacts() const {
  DesktopLockFacts facts;
  facts.knownLocker = ScreenLocker::knownRunning(user(), parts_.displayName);
  if (facts.knownLocker) return facts;
  facts.screenSaver = SessionScreenSaver(parts_.desktopSources->sessionBus).ask();
  if (facts.screenSaver) return facts;
  const DisplayScreenSaver::Reading display = DisplayScreenSaver::read(parts_.displayName);
  facts.displayReached = display.reached;
  facts.displaySaver = display.saver;
  return facts;
}

std::uint32_t LinuxLockedUseSystem::auditSessionID() { return readAuditSessionID(); }

bool LinuxLockedUseSystem::lockScreenAvailable() {
  return (parts_.locker && user() == getuid()) || login_.hasSession(user());
}

void LinuxLockedUseSystem::lockScreen() {
  bool asked = login_.lockSession(user());
  if (parts_.locker && user() == getuid() && !lockerRunning()) {
    ChildProcessOptions options;
    options.program = parts_.locker->program.string();
    options.arguments = parts_.locker->arguments;
    options.environment = currentEnvironment();
    options.environment["DISPLAY"] = parts_.displayName;
    try {
      lockerStart_ = ChildProcess::start(loop_, std::move(options));
      asked = true;
    } catch (const ChildProcessError& e) {
      log.error(std::string("cannot start the screen locker: ") + e.what());
    }
  }
  if (!asked) throw ConnectionFault::unavailable(std::string(lockUnavailableText));
}

void LinuxLockedUseSystem::postReturnKey(std::int64_t marker) {
  if (parts_.keys == nullptr) return;
  for (const bool down : {true, false}) {
    parts_.keys->post(input::KeyChanged{.keysym = returnKeysym, .down = down, .marker = marker});
  }
}

std::string LinuxLockedUseSystem::osBuild() { return lockeduse::osBuild(); }

std::string LinuxLockedUseSystem::displayProfile() {
  if (parts_.displays == nullptr) return "unknown";
  return lockeduse::displayProfile(*parts_.displays);
}

std::optional<uid_t> LinuxLockedUseSystem::consoleUserID() { return login_.activeUser("seat0"); }

bool LinuxLockedUseSystem::isCertified() {
  const std::string build = osBuild();
  std::optional<std::string> profile;
  const auto displays = [&] {
    if (!profile) profile = parts_.certifiesDisplays ? displayProfile() : std::string();
    return *profile;
  };
  for (const auto& path : parts_.compatibilityLists) {
    if (parts_.listOwner) {
      if (auto fault = installedChainFault(path, *parts_.listOwner)) {
        if (std::filesystem::exists(path)) log.warning("ignoring the compatibility list: " + *fault);
        continue;
      }
    }
    const auto list = readWholeFile(path);
    if (!list) continue;
    if (LockedUseCertification::certifies(*list, build, displays, parts_.certifiesDisplays)) return true;
  }
  return false;
}

}  // namespace hx::lockeduse
