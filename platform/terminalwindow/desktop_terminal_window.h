#pragma once

#include <list>
#include <optional>
#include <vector>

#include "platform/runtime/child_process.h"
#include "platform/runtime/lifetime.h"
#include "platform/terminalwindow/terminal_window.h"

namespace hx {

// The desktop's terminal emulator: Debian's x-terminal-emulator alternative,
// else xterm, started as `<program> -e <command>` with the host's environment
// (DISPLAY and the rest). A window still open when the launcher goes is
// closed with it.
class DesktopTerminalWindow : public TerminalWindowLauncher {
 public:
  // The terminal programs tried, in order.
  static std::vector<std::string> defaultPrograms() {
    return {"/usr/bin/x-terminal-emulator", "/usr/bin/xterm"};
  }

  explicit DesktopTerminalWindow(EventLoop& loop, Environment environment = currentEnvironment(),
                                 std::vector<std::string> programs = defaultPrograms());

  bool available() const override;
  void open(const std::filesystem::path& command, Failed failed) override;

 private:
  std::optional<std::string> program() const;

  EventLoop& loop_;
  Environment environment_;
  std::vector<std::string> programs_;
  std::list<ChildProcess> windows_;
  Lifetime lifetime_;
};

}  // namespace hx
