#include "platform/terminalwindow/desktop_terminal_window.h"

#include <unistd.h>

#include "platform/runtime/event_loop.h"

namespace hx {

DesktopTerminalWindow::DesktopTerminalWindow(EventLoop& loop, Environment environment,
                                             std::vector<std::string> programs)
    : loop_(loop), environment_(std::move(environment)), programs_(std::move(programs)) {}

std::optional<std::string> DesktopTerminalWindow::program() const {
  for (const auto& candidate : programs_) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return std::string(candidate);
  }
  return std::nullopt;
}

bool DesktopTerminalWindow::available() const { return program().has_value(); }

void DesktopTerminalWindow::open(const std::filesystem::path& command, Failed failed) {
  const auto report = [this, failed](std::string reason) {
    loop_.post(lifetime_.guard([failed, reason] {
      if (failed) failed(reason);
    }));
  };
  const auto terminal = program();
  if (!terminal) return report("No terminal program is installed.");

  ChildProcessOptions options;
  options.program = *terminal;
  options.arguments = {"-e", command.string()};
  options.environment = environment_;
  options.grouping = ChildProcessOptions::Grouping::processGroup;
  try {
    windows_.push_back(ChildProcess::start(loop_, std::move(options)));
  } catch (const ChildProcessError& error) {
    return report(error.what());
  }
  const auto window = std::prev(windows_.end());
  window->onExit(lifetime_.guard([this, window, failed](ExitStatus status) {
    windows_.erase(window);
    if (!status.succeeded() && failed)
      failed("The terminal program ended with " + status.describe() + ".");
  }));
}

}  // namespace hx
