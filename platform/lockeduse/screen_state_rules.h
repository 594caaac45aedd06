#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/protocol/desktop_lock_state.h"

namespace hx::lockeduse {

// What the login manager says about the user's login session; a fact it
// does not give is absent.
struct LoginSessionFacts {
  std::optional<std::uint32_t> user;
  // A user session (not a greeter's) that has not begun to close.
  std::optional<bool> loginDone;
  // The session's locked hint.
  std::optional<bool> locked;
  // The session is the active one of its seat.
  std::optional<bool> onConsole;
  friend bool operator==(const LoginSessionFacts&, const LoginSessionFacts&) = default;
};

// A screen saver the desktop keeps on the user's session bus, as it
// answered GetActive (its locked screen, for the desktops that offer one).
struct SessionScreenSaverFacts {
  // The bus name that answered ("org.gnome.ScreenSaver").
  std::string service;
  bool active = false;
  friend bool operator==(const SessionScreenSaverFacts&, const SessionScreenSaverFacts&) = default;
};

// The X display's own screen saver (MIT-SCREEN-SAVER).
struct DisplayScreenSaverFacts {
  // The saver shows now.
  bool on = false;
  // A client draws it (an external saver): a program covers the screen, as
  // a locker does, rather than the server blanking it.
  bool external = false;
  friend bool operator==(const DisplayScreenSaverFacts&, const DisplayScreenSaverFacts&) = default;
};

// What the desktop itself tells where logind knows no session of the user
// (a container, a desktop without a systemd seat).
struct DesktopLockFacts {
  // The first screen saver on the session bus that answered.
  std::optional<SessionScreenSaverFacts> screenSaver;
  // The name of a known screen locker (i3lock, xsecurelock, ...) running for
  // this user on the display.
  std::optional<std::string> knownLocker;
  // The X display answered.
  bool displayReached = false;
  // Its screen saver; absent when the display lacks the extension.
  std::optional<DisplayScreenSaverFacts> displaySaver;
  friend bool operator==(const DesktopLockFacts&, const DesktopLockFacts&) = default;
};

// The screen state and, when it is unknown, why, in words a person can act
// on. Made from a bare state where nobody says why.
struct ScreenReading {
  DesktopLockState state = DesktopLockState::unknown;
  std::optional<std::string> unknownReason;

  ScreenReading() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a state is a reading.
  ScreenReading(DesktopLockState state) : state(state) {}
  ScreenReading(DesktopLockState state, std::optional<std::string> reason)
      : state(state), unknownReason(std::move(reason)) {}
  friend bool operator==(const ScreenReading&, const ScreenReading&) = default;
};

// The texts of an unknown screen state.
struct ScreenStateWording {
  static constexpr std::string_view cannotTell =
      "This computer cannot tell whether its screen is locked: ";
  static constexpr std::string_view nothingAnswers =
      "it has no logind session for this user, no screen saver answers on the session bus, and the "
      "X "
      "display has no screen saver extension (MIT-SCREEN-SAVER). Start Halvix Host in a desktop "
      "session "
      "with systemd-logind, or run a screen saver such as xfce4-screensaver in it, then try again.";
  static constexpr std::string_view noDisplay =
      "it has no logind session for this user, no screen saver answers on the session bus, and "
      "Halvix "
      "Host has no X display to ask. Start Halvix Host in a desktop session with systemd-logind, "
      "or run a "
      "screen saver such as xfce4-screensaver in it, then try again.";
  static constexpr std::string_view loginNotDone =
      "this user's login session is not a finished sign-in. Sign in on the computer, then try "
      "again.";
  static constexpr std::string_view anotherUser =
      "the login session belongs to another user. Start Halvix Host as the user signed in on the "
      "computer, then try again.";
  static constexpr std::string_view notOnScreen =
      "this user's login session is not the one on the screen. Switch to it on the computer, then "
      "try "
      "again.";
};

// The screen state from the session's facts, in this order: no session,
// another user's session or a login that is not done give unknown; then
// locked, else active gives unlocked, else unknown. The configured screen
// locker running for this user and display gives locked by itself, session
// or not (a locker such as i3lock sets no locked hint).
DesktopLockState screenStateFrom(const std::optional<LoginSessionFacts>& session, uid_t realUser,
                                 bool lockerRunning);

// The same with its reason, and with what the desktop tells (`desktop`,
// when it was asked) where logind knows no session: a known locker running
// gives locked; else the session bus's screen saver, active or not; else the
// X display's saver, locked while a client draws it and unlocked otherwise.
// logind's answer stands wherever it has a session of the user: only it
// knows whether that session is the one on the screen.
ScreenReading screenReadingFrom(const std::optional<LoginSessionFacts>& session, uid_t realUser,
                                bool lockerRunning, const std::optional<DesktopLockFacts>& desktop);

}  // namespace hx::lockeduse
