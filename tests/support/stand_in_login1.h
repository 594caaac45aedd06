#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/temp_folder.h"

namespace hx::test {

// A private D-Bus bus with a stand-in for systemd-logind on it (dbusmock's
// logind template), for code that asks login1 over sd-bus. Sessions are
// added and changed through dbusmock's own interface with dbus-send.
class StandInLogin1 {
 public:
  StandInLogin1();
  ~StandInLogin1();
  StandInLogin1(const StandInLogin1&) = delete;
  StandInLogin1& operator=(const StandInLogin1&) = delete;

  // False when dbus-daemon, dbus-send or python3-dbusmock is missing;
  // tests then skip with this reason.
  static bool available();
  static constexpr const char* missingReason = "needs dbus-daemon, dbus-send and python3-dbusmock";

  // The bus address, for the code under test.
  const std::string& address() const { return address_; }

  // A session `id` of `user` on `seat`, active or not (logind's
  // AddSession of the template: class "user", state "active" or "online").
  void addSession(const std::string& id, const std::string& seat, uid_t user, bool active);
  // Sets a property of the session `id` (a dbus-send value such as
  // "variant:boolean:true" or "variant:string:greeter").
  void setSessionProperty(const std::string& id, const std::string& name, const std::string& value);
  // Whether the session's Lock method has been called.
  bool lockCalled(const std::string& id);

  // Runs dbus-send on the bus with these arguments; its output.
  std::string send(const std::string& arguments);

 private:
  TempFolder folder_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t login_ = -1;
};

}  // namespace hx::test
