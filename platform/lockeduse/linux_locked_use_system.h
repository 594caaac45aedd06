#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/display_server.h"
#include "platform/input/event_sink.h"
#include "platform/lockeduse/locked_use_system.h"
#include "platform/lockeduse/login_manager.h"
#include "platform/lockeduse/screen_locker.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/event_loop.h"

namespace hx::lockeduse {

// The system facts on Linux: the user's logind session (over sd-bus) and the
// configured screen locker for the screen state and the lock (and, where
// logind has no session, what the desktop tells: screen_state_rules.h), the audit
// session from /proc, the kernel's build from uname, the displays from the
// display server with their EDID, and Return through the input sink. Lives
// on the loop (it starts the locker there).
class LinuxLockedUseSystem : public LockedUseSystem {
 public:
  struct Parts {
    // logind's bus; empty for the system bus.
    std::string busAddress;
    // The user whose session counts; the process's real user when absent.
    std::optional<uid_t> user;
    // The X display the user sees (":0"), for the locker.
    std::string displayName;
    // ScreenLocker::load(ScreenLocker::settingPath()) in an installation.
    std::optional<ScreenLocker> locker;
    // Where logind knows no session of the user (a container, a desktop
    // without a systemd seat), the desktop itself is asked when this is set:
    // the screen saver on the session bus, the known lockers and the X
    // display's screen saver. Only for the process's own user, who owns that
    // bus and display.
    struct DesktopSources {
      // The session bus; empty for this process's own.
      std::string sessionBus;
    };
    std::optional<DesktopSources> desktopSources;
    // Both may be missing: the profile is then "unknown", Return not posted.
    display::DisplayServer* displays = nullptr;
    input::EventSink* keys = nullptr;
    // The compatibility lists, read in this order; the first entry that
    // certifies this system counts (compatibilityLists() in an
    // installation).
    std::vector<std::filesystem::path> compatibilityLists;
    // When set, a list counts only when it and every folder above it are
    // this user's and writable by nobody else (the root service's rule).
    std::optional<uid_t> listOwner;
    // Whether certification compares the display profile. The root service
    // sees no display: it leaves the profile to the console user's host,
    // the only program it serves.
    bool certifiesDisplays = true;
  };

  LinuxLockedUseSystem(EventLoop& loop, Parts parts);

  // The system-wide list the certification on this machine writes
  // (<sysconfdir>/halvix, root's), then the list an installation ships
  // (<datadir>/halvix).
  static std::filesystem::path systemCompatibilityList();
  static std::vector<std::filesystem::path> compatibilityLists();

  DesktopLockState screenState() override;
  ScreenReading readScreen() override;
  std::uint32_t auditSessionID() override;
  bool lockScreenAvailable() override;
  void lockScreen() override;
  void postReturnKey(std::int64_t marker) override;
  std::string osBuild() override;
  std::string displayProfile() override;
  std::optional<uid_t> consoleUserID() override;
  bool isCertified() override;

  // The locker this object started has not returned yet: the screen is not
  // surely locked, and the locker ends with this process's loop until then.
  bool lockerStarting() const;

 private:
  uid_t user() const;
  bool lockerRunning() const;
  DesktopLockFacts desktopFacts() const;

  EventLoop& loop_;
  Parts parts_;
  LoginManager login_;
  ChildProcess lockerStart_;
  // The last reason logged, so that a state read every second is logged
  // once.
  std::optional<std::string> lastUnknownReason_;
};

// The audit session of this process from /proc/self/sessionid; 0 when it
// cannot be read or the process has none (the kernel's (u32)-1).
std::uint32_t readAuditSessionID();
// The same for the process `pid`.
std::uint32_t readAuditSessionID(pid_t pid);

}  // namespace hx::lockeduse
