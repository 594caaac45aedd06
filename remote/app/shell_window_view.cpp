#include "remote/app/shell_window_view.h"

#include <algorithm>

namespace hx::ShellViews {

ShellWindowView shellWindow(const ShellWindowState& state) {
  ShellWindowView view{.title = "Terminal " + std::to_string(state.number),
                       .prompt = state.cwd + " $"};
  if (!state.hostLabel.empty()) view.title += " — " + state.hostLabel;
  for (const TerminalEntry& entry : state.entries) {
    ShellWindowView::Entry drawn{.output = entry.output};
    if (!entry.command.empty()) drawn.prompt = entry.cwd + " $ " + entry.command;
    if (entry.running) {
      drawn.status = kRunning;
    } else if (entry.exitCode && *entry.exitCode != 0) {
      drawn.status = "Exit " + std::to_string(*entry.exitCode);
    }
    view.entries.push_back(std::move(drawn));
  }
  view.running = std::ranges::any_of(state.entries, &TerminalEntry::running);
  return view;
}

}  // namespace hx::ShellViews
