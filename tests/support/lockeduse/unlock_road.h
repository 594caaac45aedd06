#pragma once

// The system side of a remote unlock with every part real, for the road
// tests that run as root: the locked-use service as root in its systemd
// unit's control group, logind, systemd and polkit on a stand-in system bus,
// i3lock on Xvfb with the unlock PAM module in its stack, the console user
// (uid 65534) with a home of its own, and the test relay.
//
// The installed places the programs insist on (/run/halvix, the guard in
// <prefix>/libexec/halvix, the screen-locker setting, i3lock's PAM stack,
// the system bus socket, the user's home) are made in a private mount
// namespace, so nothing of the machine changes: runInsideNamespaces() runs
// the test again under unshare, in a control group of its own.
//
// The test program defines HX_LOCKEDUSE_PROGRAM, HX_PRIVACY_GUARD_PROGRAM,
// HX_PAM_MODULE and HX_INSTALL_HELPERDIR (this file is built into it).

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/json_codec.h"
#include "platform/lockeduse/screen_locker.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/stand_in_system_bus.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb_display.h"

namespace hx::test {

inline constexpr uid_t kConsoleUser = 65534;

// What keeps this machine from running a road whose host side is
// `hostProgram`, if anything.
std::optional<std::string> unlockRoadMissing(const std::filesystem::path& hostProgram);

// Runs `road` again in private mount and control-group namespaces, in a
// control group of its own, and passes on its outcome; `road` gets that
// control group. Skips when unlockRoadMissing(hostProgram) says why.
void runInsideNamespaces(const std::filesystem::path& hostProgram,
                         const std::function<void(const std::filesystem::path&)>& road);

// Polls `done` every 50 ms for up to 30 s.
bool eventuallyWithin30s(const std::function<bool()>& done);

// A process of the console user's side, speaking JSON lines.
class UserSide {
 public:
  // Runs `argv` as the console user with `environment`, in a new audit
  // session, or with `ownSession` false in this process's.
  UserSide(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
           bool ownSession = true);
  ~UserSide();
  UserSide(const UserSide&) = delete;
  UserSide& operator=(const UserSide&) = delete;

  // Asks the process to end (the destructor waits for it).
  void terminate();
  void send(const Json& command);

  // The next event whose "event" is `name`, with everything before it kept
  // in `seen`; throws after 60 s.
  Json waitFor(const std::string& name);
  // Waits until the unlock lifecycle's latest phase is `phase`.
  void waitForPhase(const std::string& phase);
  // Waits for `name` unless it is among the events seen after the first
  // `from`.
  void waitForSince(std::size_t from, const std::string& name);
  bool sawEvent(const std::string& name) const;

  std::vector<Json> seen;

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffered_;
  std::string phase_;
};

class UnlockRoad {
 public:
  struct Options {
    // The program the service takes as the host (test mode's "host").
    std::filesystem::path hostProgram;
    // i3lock's stack holds the unlock module before its usual refusal.
    bool moduleInStack = true;
    bool service = true;
  };

  UnlockRoad(std::filesystem::path cgroup, Options options);
  ~UnlockRoad();
  UnlockRoad(const UnlockRoad&) = delete;
  UnlockRoad& operator=(const UnlockRoad&) = delete;

  // What starts the locker when logind locks the console session, as a
  // session of the console user runs it.
  std::unique_ptr<UserSide> startSessionLocker();
  // The certification as root runs it; its exit status and what it printed.
  std::pair<int, std::string> certify();
  // Root certifies the machine (a session locker runs meanwhile); throws
  // with the output when it fails.
  void certifyOrThrow();

  // What polkit confirms: the host's two questions, and the device's
  // unlock question when `verify`.
  void allowActions(bool verify);

  lockeduse::ScreenLocker locker() const;
  bool lockerRuns() const;
  // The service's devices.json.
  Json policy() const;

  // The console user's home (its owner), with the relay's authority in
  // relay-ca.pem; a folder `folder` under it, the console user's.
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path userFolder(const std::string& folder) const;
  // Starts the console user's login session in this process: an audit
  // session of the console user, which the programs it starts from then on
  // share (unless they start one of their own), as the programs of a
  // person's desktop do.
  static void startConsoleSession();
  // Copies `program` to `installed` in the namespace's private /usr/local,
  // root's and 0755 with every folder on its way.
  static void install(const std::filesystem::path& program, const std::filesystem::path& installed);
  // The stand-in system bus (also at /run/dbus/system_bus_socket).
  StandInSystemBus& bus() { return bus_; }

  XvfbDisplay xvfb;
  FakeRelay relay;

 private:
  void privateMounts(bool moduleInStack);
  void writeTestMode(const std::filesystem::path& hostProgram);
  void startService();

  std::filesystem::path cgroup_;
  // The service trusts only root's files in root's folders.
  TempFolder temp_;
  std::filesystem::path home_;
  StandInSystemBus bus_;
  pid_t service_ = -1;
};

}  // namespace hx::test
