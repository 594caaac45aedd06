#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace hx::test {

// A private D-Bus bus with stand-ins for the system services Halvix asks
// over sd-bus: systemd-logind (dbusmock's logind template) and, on demand,
// systemd's unit file states. Sessions are added and changed through
// dbusmock's own interface with dbus-send.
class StandInSystemBus {
 public:
  struct Options {
    // Every user may connect, as to the real system bus; otherwise only
    // the test's own user.
    bool everyUser = false;
  };
  StandInSystemBus() : StandInSystemBus(Options{}) {}
  explicit StandInSystemBus(Options options);
  ~StandInSystemBus();
  StandInSystemBus(const StandInSystemBus&) = delete;
  StandInSystemBus& operator=(const StandInSystemBus&) = delete;

  // False when dbus-daemon, dbus-send or python3-dbusmock is missing;
  // tests then skip with this reason.
  static bool available();
  static constexpr const char* missingReason = "needs dbus-daemon, dbus-send and python3-dbusmock";

  // The bus address, for the code under test.
  const std::string& address() const { return address_; }
  // Its socket.
  std::filesystem::path socketPath() const { return folder_ / "bus"; }

  // A session `id` of `user` on `seat`, active or not (logind's
  // AddSession of the template: class "user", state "active" or "online").
  void addSession(const std::string& id, const std::string& seat, uid_t user, bool active);
  // The session `id` of a person at the computer: `user`'s, active on
  // seat0 and unlocked (LockedHint false).
  void addUnlockedSession(const std::string& id, uid_t user);
  // Sets a property of the session `id` (a dbus-send value such as
  // "variant:boolean:true" or "variant:string:greeter").
  void setSessionProperty(const std::string& id, const std::string& name, const std::string& value);
  // Whether the session's Lock method has been called.
  bool lockCalled(const std::string& id);

  // The inhibitor locks logind holds, each as "what|who|why|mode".
  std::vector<std::string> inhibitors();
  // logind's PrepareForSleep signal (through gdbus: dbus-send cannot build
  // the variant list the mock's EmitSignal takes).
  void emitPrepareForSleep(bool sleeping);

  // Puts dbusmock's NetworkManager on the bus; its manager object has no
  // "Metered" property until setMetered() gives it one.
  void addNetworkManager();
  // Sets the manager's "Metered" (NMMetered: 1 yes, 2 no, 3 guess yes, ...)
  // and signals the change.
  void setMetered(unsigned value);

  // Puts a stand-in systemd manager on the bus that knows `unit` in `state`
  // and fails for every other unit: GetUnitFileState, EnableUnitFiles and
  // DisableUnitFiles (which change the state), Reload, StartUnit, StopUnit.
  void addSystemdManager(const std::string& unit, const std::string& state);
  // Puts dbusmock's systemd template on the bus with `unit` loaded and
  // inactive (GetUnit answers only for it); startUnit makes it active.
  void addSystemdUnit(const std::string& unit);
  void startUnit(const std::string& unit);
  // From now on EnableUnitFiles is refused as polkit refuses an
  // administrator's wrong password.
  void refuseUnitChanges();
  // The changing manager methods called so far, in order.
  std::vector<std::string> systemdCalls();

  // Puts polkit's stand-in on the bus (dbusmock's polkitd): every action is
  // refused until allowed.
  void addPolicyKit();
  void allowActions(const std::vector<std::string>& actions);

  // A file manager stand-in (dbusmock with FileManager1's ShowItems) on
  // this bus, for code that takes it as its session bus; the calls it got,
  // as dbusmock's GetCalls prints them.
  void addFileManager();
  std::string fileManagerCalls();
  // The desktop portal's Settings stand-in on this bus (for code that takes
  // it as its session bus): Read answers "color-scheme" of
  // org.freedesktop.appearance and "enable-animations" of
  // org.gnome.desktop.interface with these values, wrapped twice as older
  // portals do; other keys fail as the portal fails them.
  void addDesktopPortal(unsigned colorScheme, bool enableAnimations);

  // dbusmock's notification daemon (its notification_daemon template) on
  // this bus, for code that takes it as its session bus; the calls it got,
  // as dbusmock's GetCalls prints them.
  void addNotificationDaemon();
  std::string notificationCalls();
  // A desktop's screen saver on this bus (for code that takes it as its
  // session bus): `name` at `path` with `interface`, whose GetActive
  // answers `active` until setScreenSaverActive changes it; without
  // `getActive` it has no such method.
  void addScreenSaver(const std::string& name, const std::string& path,
                      const std::string& interface, bool active, bool getActive = true);
  void setScreenSaverActive(bool active);

  // Runs dbus-send to `destination` with these arguments; its output.
  std::string send(const std::string& arguments,
                   const std::string& destination = "org.freedesktop.login1");

 private:
  bool waitForName(const std::string& name);

  TempFolder folder_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t login_ = -1;
  pid_t systemd_ = -1;
  pid_t polkit_ = -1;
  pid_t networkManager_ = -1;
  bool meteredAdded_ = false;
  pid_t fileManager_ = -1;
  pid_t portal_ = -1;
  pid_t notifications_ = -1;
  pid_t screenSaver_ = -1;
  std::string screenSaverName_;
  std::string screenSaverPath_;
  std::string screenSaverInterface_;
};

}  // namespace hx::test
