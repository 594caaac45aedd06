#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/app/remote_unlock_settings.h"

namespace hx {

// The console's `unlock` commands: switch remote unlock on or off, approve
// or remove a device by its name or identifier, restore remote unlock after
// a local unlock, and show the state; changes are printed as they come.
class UnlockConsole {
 public:
  struct Parts {
    std::function<const RemoteUnlockShown&()> shown;
    std::function<void(bool)> setEnabled;
    std::function<void(const std::string& deviceID, bool allowed)> approve;
    std::function<void()> restore;
    // Prints one line.
    std::function<void(const std::string&)> reply;
  };

  explicit UnlockConsole(Parts parts) : parts_(std::move(parts)) {}

  // True when it took the line (the command is `unlock`).
  bool command(const std::string& name, const std::string& argument);
  // Prints what changed between two states.
  void changed(const RemoteUnlockShown& before, const RemoteUnlockShown& now);
  static std::vector<std::pair<std::string, std::string>> help();

 private:
  void status();
  void device(const std::string& verb, const std::string& which);

  Parts parts_;
};

}  // namespace hx
