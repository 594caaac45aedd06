#pragma once

// Opening a terminal window on the user's desktop that runs a command file:
// the viewer end of a remote terminal shows there.

#include <filesystem>
#include <functional>
#include <string>

namespace hx {

class TerminalWindowLauncher {
 public:
  using Failed = std::function<void(const std::string& reason)>;

  virtual ~TerminalWindowLauncher() = default;

  // Whether a terminal program is there to open windows with.
  virtual bool available() const = 0;
  // Opens a window running the executable file `command`. `failed` runs at
  // most once, on the loop, when the window could not be opened or its
  // program gave up with an error.
  virtual void open(const std::filesystem::path& command, Failed failed) = 0;
};

}  // namespace hx
