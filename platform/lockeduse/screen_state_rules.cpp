#include "platform/lockeduse/screen_state_rules.h"

namespace hx::lockeduse {
namespace {

ScreenReading unknownBecause(std::string_view reason) {
  return {DesktopLockState::unknown,
          std::string(ScreenStateWording::cannotTell) + std::string(reason)};
}

ScreenReading fromDesktop(const DesktopLockFacts& desktop) {
  if (desktop.knownLocker) return DesktopLockState::locked;
  if (desktop.screenSaver)
    return desktop.screenSaver->active ? DesktopLockState::locked : DesktopLockState::unlocked;
  if (desktop.displaySaver) {
    const bool covered = desktop.displaySaver->on && desktop.displaySaver->external;
    return covered ? DesktopLockState::locked : DesktopLockState::unlocked;
  }
  return unknownBecause(desktop.displayReached ? ScreenStateWording::nothingAnswers
                                               : ScreenStateWording::noDisplay);
}

}  // namespace

DesktopLockState screenStateFrom(const std::optional<LoginSessionFacts>& session, uid_t realUser,
                                 bool lockerRunning) {
  return screenReadingFrom(session, realUser, lockerRunning, std::nullopt).state;
}

ScreenReading screenReadingFrom(const std::optional<LoginSessionFacts>& session, uid_t realUser,
                                bool lockerRunning,
                                const std::optional<DesktopLockFacts>& desktop) {
  if (lockerRunning) return DesktopLockState::locked;
  if (!session) {
    if (desktop) return fromDesktop(*desktop);
    return unknownBecause(ScreenStateWording::noDisplay);
  }
  if (session->user != realUser) return unknownBecause(ScreenStateWording::anotherUser);
  if (session->loginDone != true) return unknownBecause(ScreenStateWording::loginNotDone);
  if (session->locked == true) return DesktopLockState::locked;
  if (session->onConsole == true) return DesktopLockState::unlocked;
  return unknownBecause(ScreenStateWording::notOnScreen);
}

}  // namespace hx::lockeduse
