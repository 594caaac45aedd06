#include "tests/support/stand_in_system_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_paths.h"

extern char** environ;

namespace hx::test {
namespace {

constexpr const char* python = "/usr/bin/python3";

pid_t start(std::vector<std::string> args, std::vector<std::string> extraEnvironment) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  // An extra variable replaces an inherited one of the same name (a program
  // reads the first it finds).
  for (auto& e : extraEnvironment) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(environment,
                  [&](const std::string& inherited) { return inherited.starts_with(name); });
    environment.push_back(std::move(e));
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

bool StandInSystemBus::available() {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access("/usr/bin/dbus-send", X_OK) != 0)
    return false;
  int status = 0;
  runCommand(std::string(python) + " -c 'import dbusmock' 2>/dev/null", &status);
  return status == 0;
}

StandInSystemBus::StandInSystemBus(Options options) {
  address_ = "unix:path=" + (folder_ / "bus").string();
  // A configuration of its own rather than dbus-daemon's session one, which
  // would activate the machine's real services (a desktop portal, say) on
  // this bus. Only its own user may connect, unless every user is to.
  std::ofstream(folder_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>"
      << address_
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
      << (options.everyUser ? "    <allow user=\"*\"/>\n" : "")
      << "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow receive_sender=\"*\"/>\n  "
         "</policy>\n</busconfig>\n";
  // dbus-daemon's system bus lets everyone connect and talk; the folder must too.
  if (options.everyUser) std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
  bus_ = start({"/usr/bin/dbus-daemon", "--config-file=" + (folder_ / "bus.conf").string(),
                "--nofork", "--nopidfile"},
               {});
  login_ = start({python, "-m", "dbusmock", "--template", "logind"},
                 {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
  if (!waitForName("org.freedesktop.login1")) {
    stop(login_);
    stop(bus_);
    throw std::runtime_error("the stand-in login1 did not come up");
  }
  // The template's GetUser adds a number to a text and fails; logind
  // answers with the user's object.
  send(
      "/org/freedesktop/login1 org.freedesktop.DBus.Mock.AddMethod "
      "string:org.freedesktop.login1.Manager "
      "string:GetUser string:u string:o 'string:ret = \"/org/freedesktop/login1/user/%d\" % "
      "args[0]'");
}

bool StandInSystemBus::waitForName(const std::string& name) {
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    const std::string out =
        runCommand("/usr/bin/dbus-send --bus=" + address_ +
                       " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:" +
                       name + " 2>/dev/null",
                   &status);
    if (status == 0 && out.find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void StandInSystemBus::addSystemdManager(const std::string& unit, const std::string& state) {
  systemd_ = start({python, "-m", "dbusmock", "--system", "org.freedesktop.systemd1",
                    "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager"},
                   {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
  if (!waitForName("org.freedesktop.systemd1"))
    throw std::runtime_error("the stand-in systemd did not come up");
  // The unit states live on the mock object; a unit it does not know fails
  // every method with a KeyError.
  const std::string units =
      "units = self.__dict__.setdefault(\"hx_units\", {\"" + unit + "\": \"" + state + "\"}); ";
  const auto method = [&](const std::string& name, const std::string& in, const std::string& out,
                          const std::string& code) {
    send(
        "/org/freedesktop/systemd1 org.freedesktop.DBus.Mock.AddMethod "
        "string:org.freedesktop.systemd1.Manager "
        "string:" +
            name + " 'string:" + in + "' 'string:" + out + "' 'string:" + units + code + "'",
        "org.freedesktop.systemd1");
  };
  method("GetUnitFileState", "s", "s", "ret = units[args[0]]");
  method("EnableUnitFiles", "asbb", "ba(sss)",
         "list(map(units.__getitem__, args[0])); units.update(dict.fromkeys(args[0], "
         "\"enabled\")); ret = (False, [])");
  method("DisableUnitFiles", "asb", "a(sss)",
         "list(map(units.__getitem__, args[0])); units.update(dict.fromkeys(args[0], "
         "\"disabled\")); ret = []");
  method("Reload", "", "", "pass");
  method("StartUnit", "ss", "o", "units[args[0]]; ret = \"/org/freedesktop/systemd1/job/1\"");
  method("StopUnit", "ss", "o", "units[args[0]]; ret = \"/org/freedesktop/systemd1/job/2\"");
}

void StandInSystemBus::addNetworkManager() {
  networkManager_ = start({python, "-m", "dbusmock", "--template", "networkmanager"},
                          {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
  if (!waitForName("org.freedesktop.NetworkManager")) {
    throw std::runtime_error("the stand-in NetworkManager did not come up");
  }
}

void StandInSystemBus::setMetered(unsigned value) {
  const std::string object = "/org/freedesktop/NetworkManager ";
  const std::string property =
      "string:org.freedesktop.NetworkManager string:Metered variant:uint32:";
  if (!std::exchange(meteredAdded_, true)) {
    // Added quietly with a value nobody counts as metered, then set, which
    // signals PropertiesChanged as NetworkManager does.
    send(object + "org.freedesktop.DBus.Mock.AddProperty " + property + "0",
         "org.freedesktop.NetworkManager");
  }
  send(object + "org.freedesktop.DBus.Properties.Set " + property + std::to_string(value),
       "org.freedesktop.NetworkManager");
}

void StandInSystemBus::addSystemdUnit(const std::string& unit) {
  systemd_ = start({python, "-m", "dbusmock", "--template", "systemd"},
                   {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
  if (!waitForName("org.freedesktop.systemd1"))
    throw std::runtime_error("the stand-in systemd did not come up");
  send("/org/freedesktop/systemd1 org.freedesktop.DBus.Mock.AddMockUnit string:" + unit,
       "org.freedesktop.systemd1");
}

void StandInSystemBus::startUnit(const std::string& unit) {
  send("/org/freedesktop/systemd1 org.freedesktop.systemd1.Manager.StartUnit string:" + unit +
           " string:replace",
       "org.freedesktop.systemd1");
}

void StandInSystemBus::addFileManager() {
  fileManager_ = start({python, "-m", "dbusmock", "org.freedesktop.FileManager1",
                        "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"},
                       {"DBUS_SESSION_BUS_ADDRESS=" + address_});
  if (!waitForName("org.freedesktop.FileManager1"))
    throw std::runtime_error("the stand-in file manager did not come up");
  send(
      "/org/freedesktop/FileManager1 org.freedesktop.DBus.Mock.AddMethod "
      "string:org.freedesktop.FileManager1 "
      "string:ShowItems string:ass string: string:",
      "org.freedesktop.FileManager1");
}

void StandInSystemBus::addDesktopPortal(unsigned colorScheme, bool enableAnimations) {
  portal_ = start({python, "-m", "dbusmock", "org.freedesktop.portal.Desktop",
                   "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings"},
                  {"DBUS_SESSION_BUS_ADDRESS=" + address_});
  if (!waitForName("org.freedesktop.portal.Desktop"))
    throw std::runtime_error("the stand-in portal did not come up");
  const std::string values =
      "{(\"org.freedesktop.appearance\", \"color-scheme\"): dbus.UInt32(" +
      std::to_string(colorScheme) +
      ", variant_level=1), (\"org.gnome.desktop.interface\", \"enable-animations\"): "
      "dbus.Boolean(" +
      (enableAnimations ? "True" : "False") + ", variant_level=1)}";
  send(
      "/org/freedesktop/portal/desktop org.freedesktop.DBus.Mock.AddMethod "
      "string:org.freedesktop.portal.Settings "
      "string:Read string:ss string:v 'string:ret = " +
          values + "[(args[0], args[1])]'",
      "org.freedesktop.portal.Desktop");
}

void StandInSystemBus::addNotificationDaemon() {
  notifications_ = start({python, "-m", "dbusmock", "--template", "notification_daemon"},
                         {"DBUS_SESSION_BUS_ADDRESS=" + address_});
  if (!waitForName("org.freedesktop.Notifications"))
    throw std::runtime_error("the stand-in notification daemon did not come up");
}

void StandInSystemBus::addScreenSaver(const std::string& name, const std::string& path,
                                      const std::string& interface, bool active, bool getActive) {
  screenSaver_ = start({python, "-m", "dbusmock", name, path, interface},
                       {"DBUS_SESSION_BUS_ADDRESS=" + address_});
  if (!waitForName(name)) throw std::runtime_error("the stand-in screen saver did not come up");
  screenSaverName_ = name;
  screenSaverPath_ = path;
  screenSaverInterface_ = interface;
  if (getActive) setScreenSaverActive(active);
}

void StandInSystemBus::setScreenSaverActive(bool active) {
  // A method added again replaces the one before.
  send(screenSaverPath_ + " org.freedesktop.DBus.Mock.AddMethod string:" + screenSaverInterface_ +
           " string:GetActive string: string:b 'string:ret = " + (active ? "True" : "False") + "'",
       screenSaverName_);
}

std::string StandInSystemBus::notificationCalls() {
  return send("/org/freedesktop/Notifications org.freedesktop.DBus.Mock.GetCalls",
              "org.freedesktop.Notifications");
}

std::string StandInSystemBus::fileManagerCalls() {
  return send("/org/freedesktop/FileManager1 org.freedesktop.DBus.Mock.GetCalls",
              "org.freedesktop.FileManager1");
}

void StandInSystemBus::refuseUnitChanges() {
  send(
      "/org/freedesktop/systemd1 org.freedesktop.DBus.Mock.AddMethod "
      "string:org.freedesktop.systemd1.Manager "
      "string:EnableUnitFiles string:asbb 'string:ba(sss)' 'string:raise "
      "dbus.exceptions.DBusException("
      "\"Access denied\", name=\"org.freedesktop.DBus.Error.AccessDenied\")'",
      "org.freedesktop.systemd1");
}

std::vector<std::string> StandInSystemBus::systemdCalls() {
  const std::string out = send("/org/freedesktop/systemd1 org.freedesktop.DBus.Mock.GetCalls",
                               "org.freedesktop.systemd1");
  std::map<std::size_t, std::string> byPlace;
  for (const char* name :
       {"EnableUnitFiles", "DisableUnitFiles", "Reload", "StartUnit", "StopUnit"}) {
    for (auto at = out.find(std::string("\"") + name + "\""); at != std::string::npos;
         at = out.find(std::string("\"") + name + "\"", at + 1)) {
      byPlace[at] = name;
    }
  }
  std::vector<std::string> calls;
  for (auto& [at, name] : byPlace) calls.push_back(std::move(name));
  return calls;
}

void StandInSystemBus::addPolicyKit() {
  polkit_ = start({python, "-m", "dbusmock", "--template", "polkitd"},
                  {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
  if (!waitForName("org.freedesktop.PolicyKit1"))
    throw std::runtime_error("the stand-in polkit did not come up");
  // A withdrawn question (CancelCheckAuthorization) ends the questions held
  // by SimulateHang, as polkit ends the one it names.
  send(
      "/org/freedesktop/PolicyKit1/Authority org.freedesktop.DBus.Mock.AddMethod "
      "string:org.freedesktop.PolicyKit1.Authority string:CancelCheckAuthorization string:s "
      "string: "
      "'string:self.ReleaseHangingCalls()'",
      "org.freedesktop.PolicyKit1");
}

void StandInSystemBus::allowActions(const std::vector<std::string>& actions) {
  std::string list;
  for (const auto& a : actions) list += (list.empty() ? "" : ",") + a;
  send("/org/freedesktop/PolicyKit1/Authority org.freedesktop.DBus.Mock.SetAllowed array:string:" +
           list,
       "org.freedesktop.PolicyKit1");
}

StandInSystemBus::~StandInSystemBus() {
  stop(networkManager_);
  stop(fileManager_);
  stop(portal_);
  stop(notifications_);
  stop(screenSaver_);
  stop(polkit_);
  stop(systemd_);
  stop(login_);
  stop(bus_);
}

std::string StandInSystemBus::send(const std::string& arguments, const std::string& destination) {
  int status = 0;
  std::string out =
      runCommand("/usr/bin/dbus-send --bus=" + address_ + " --print-reply --dest=" + destination +
                     " " + arguments + " 2>&1",
                 &status);
  if (status != 0) throw std::runtime_error("dbus-send " + arguments + " failed: " + out);
  return out;
}

void StandInSystemBus::addSession(const std::string& id, const std::string& seat, uid_t user,
                                  bool active) {
  send("/org/freedesktop/login1 org.freedesktop.DBus.Mock.AddSession string:" + id +
       " string:" + seat + " uint32:" + std::to_string(user) + " string:user" +
       std::to_string(user) + " boolean:" + (active ? "true" : "false"));
}

void StandInSystemBus::addUnlockedSession(const std::string& id, uid_t user) {
  addSession(id, "seat0", user, true);
  setSessionProperty(id, "LockedHint", "variant:boolean:false");
}

void StandInSystemBus::setSessionProperty(const std::string& id, const std::string& name,
                                          const std::string& value) {
  send("/org/freedesktop/login1/session/" + id +
       " org.freedesktop.DBus.Properties.Set string:org.freedesktop.login1.Session string:" + name +
       " " + value);
}

std::vector<std::string> StandInSystemBus::inhibitors() {
  const std::string out =
      send("/org/freedesktop/login1 org.freedesktop.login1.Manager.ListInhibitors");
  // Each struct prints its four texts first, one "string \"...\"" line each.
  std::vector<std::string> locks;
  std::size_t at = 0;
  while ((at = out.find("struct {", at)) != std::string::npos) {
    std::string lock;
    for (int field = 0; field < 4; ++field) {
      at = out.find("string \"", at);
      if (at == std::string::npos) return locks;
      at += 8;
      const std::size_t end = out.find('"', at);
      lock += (field ? "|" : "") + out.substr(at, end - at);
      at = end;
    }
    locks.push_back(lock);
  }
  return locks;
}

void StandInSystemBus::emitPrepareForSleep(bool sleeping) {
  int status = 0;
  const std::string out =
      runCommand("/usr/bin/gdbus call --address " + address_ +
                     " --dest org.freedesktop.login1 --object-path /org/freedesktop/login1"
                     " --method org.freedesktop.DBus.Mock.EmitSignal "
                     "org.freedesktop.login1.Manager PrepareForSleep b '[<" +
                     (sleeping ? "true" : "false") + ">]' 2>&1",
                 &status);
  if (status != 0) throw std::runtime_error("PrepareForSleep not emitted: " + out);
}

bool StandInSystemBus::lockCalled(const std::string& id) {
  const std::string calls = send("/org/freedesktop/login1/session/" + id +
                                 " org.freedesktop.DBus.Mock.GetMethodCalls string:Lock");
  return calls.find("uint64") != std::string::npos;
}

}  // namespace hx::test
