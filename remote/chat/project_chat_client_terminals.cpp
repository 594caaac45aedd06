// Shell windows on the computer: the windows the views draw, the commands
// typed into them, and the host's reports of their shells. A host that keeps
// one shell per connection gets one window per computer, re-used.

#include <algorithm>

#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

ChatPacket terminalPacket(std::string kind, const TerminalSessionState& window) {
  return ChatPacket{
      .kind = std::move(kind), .project = window.project(), .terminalID = window.id()};
}

}  // namespace

bool ProjectChatClient::isActiveTerminal(const TerminalSessionState& window) const {
  const auto host = currentHostID();
  return host && window.hostID() == *host;
}

bool ProjectChatClient::holdsTerminal(const TerminalSessionState& window) const {
  return std::ranges::any_of(terminalWindows.get(),
                             [&](const auto& held) { return held.get() == &window; });
}

std::shared_ptr<TerminalSessionState> ProjectChatClient::openTerminalWindow(
    const std::string& label, const std::optional<std::string>& command) {
  const auto host = currentHostID();
  if (!ready.get() || !host) {
    notice.set(kMacIsOffline);
    return nullptr;
  }
  if (!supportsTerminalWindows_) {
    const auto& windows = terminalWindows.get();
    const auto found = std::find_if(windows.rbegin(), windows.rend(),
                                    [&](const auto& w) { return w->hostID() == *host; });
    if (found != windows.rend()) {
      const std::shared_ptr<TerminalSessionState> reused = *found;
      if (command) runTerminalCommand(*command, *reused);
      return reused;
    }
  }
  std::vector<int> numbers;
  for (const auto& window : terminalWindows.get()) numbers.push_back(window->number());
  auto window = std::make_shared<TerminalSessionState>(nextTerminalWindowNumber(numbers), *host,
                                                       label, project.get(), loop_.wallNow());
  terminalWindows.modify([&](auto& windows) { windows.push_back(window); });
  sendPacket(terminalPacket("shellOpen", *window));
  if (command) runTerminalCommand(*command, *window);
  return window;
}

void ProjectChatClient::runTerminalCommand(const std::string& command,
                                           TerminalSessionState& window) {
  // The window's own limits come first: a dropped command leaves no history.
  if (!isActiveTerminal(window) || !ready.get() || !holdsTerminal(window)) return;
  const auto entry = window.submit(command, loop_.wallNow());
  if (!entry) return;
  ChatPacket exec = terminalPacket("shellExec", window);
  exec.request = entry->id;
  exec.text = entry->command;
  sendPacket(exec);
}

void ProjectChatClient::interruptTerminal(TerminalSessionState& window) {
  if (!ready.get() || !isActiveTerminal(window)) return;
  window.interrupt();
  sendPacket(terminalPacket("shellReset", window));
}

void ProjectChatClient::bringTerminalToFront(const TerminalSessionState& window) {
  const auto& windows = terminalWindows.get();
  if (!windows.empty() && windows.back().get() == &window) return;
  const auto found =
      std::ranges::find_if(windows, [&](const auto& held) { return held.get() == &window; });
  if (found == windows.end()) return;
  std::vector<std::shared_ptr<TerminalSessionState>> reordered = windows;
  auto moved = reordered.begin() + (found - windows.begin());
  std::rotate(moved, moved + 1, reordered.end());
  terminalWindows.set(std::move(reordered));
}

void ProjectChatClient::closeTerminalWindow(const TerminalSessionState& window) {
  if (!holdsTerminal(window)) return;
  // Kept alive until its close is sent: the list may hold the last reference.
  std::shared_ptr<TerminalSessionState> closing;
  terminalWindows.modify([&](auto& windows) {
    std::erase_if(windows, [&](const auto& held) {
      if (held.get() != &window) return false;
      closing = held;
      return true;
    });
  });
  std::set<Uuid>& pending = pendingTerminalCloses_[closing->hostID()];
  pending.insert(closing->id());
  if (!ready.get() || !isActiveTerminal(*closing)) return;
  sendPacket(ChatPacket{.kind = "shellClose", .terminalID = closing->id()});
  if (!supportsTerminalWindows_) pending.erase(closing->id());
}

void ProjectChatClient::closeTerminalWindows(const std::string& hostID) {
  const std::vector<std::shared_ptr<TerminalSessionState>> windows = terminalWindows.get();
  for (const auto& window : windows) {
    if (window->hostID() == hostID) closeTerminalWindow(*window);
  }
}

std::shared_ptr<TerminalSessionState> ProjectChatClient::terminalWindowForPacket(
    const ChatPacket& packet) const {
  const auto host = currentHostID();
  if (!host) return nullptr;
  const auto& windows = terminalWindows.get();
  if (!packet.terminalID && supportsTerminalWindows_) return nullptr;
  const auto found = std::ranges::find_if(windows, [&](const auto& window) {
    return window->hostID() == *host && (!packet.terminalID || window->id() == *packet.terminalID);
  });
  return found == windows.end() ? nullptr : *found;
}

// --- The host's reports ----------------------------------------------------------------

void ProjectChatClient::onShellClosed(const ChatPacket& packet) {
  const auto host = currentHostID();
  if (!packet.terminalID || !host) return;
  if (const auto pending = pendingTerminalCloses_.find(*host);
      pending != pendingTerminalCloses_.end()) {
    pending->second.erase(*packet.terminalID);
  }
}

void ProjectChatClient::onShellState(const ChatPacket& packet) {
  const auto window = terminalWindowForPacket(packet);
  if (!window) return;
  window->applyState(packet.cwd.value_or(""), packet.text.value_or(""), packet.exitCode,
                     packet.request, loop_.wallNow());
}

void ProjectChatClient::onShellOutput(const ChatPacket& packet) {
  if (packet.terminalID) sendPacket(ChatPacket::lineAck(packet));
  const auto window = terminalWindowForPacket(packet);
  if (!window) return;
  // Output for a finished command, or one the window does not list, is late.
  const bool waiting = std::ranges::any_of(window->entries(), [&](const TerminalEntry& entry) {
    return entry.id == packet.request && entry.running;
  });
  if (!waiting) return;
  window->applyOutput(packet.request, packet.cwd.value_or(""), packet.text.value_or(""),
                      packet.exitCode);
}

}  // namespace hx
