// Shell windows on the computer: the windows the views draw, the commands
// typed into them, and the host's reports of their shells. A host that keeps
// one shell per connection gets one window per computer, re-used.

#include "remote/chat/chat_terminals.h"

#include <algorithm>

namespace hx {

namespace {

ChatPacket terminalPacket(std::string kind, const TerminalSessionState& window) {
  return ChatPacket{
      .kind = std::move(kind), .project = window.project(), .terminalID = window.id()};
}

}  // namespace

ChatTerminals::ChatTerminals(EventLoop& loop, Published<Windows>& windows, Link link)
    : loop_(loop), windows_(windows), link_(std::move(link)) {}

bool ChatTerminals::isActive(const TerminalSessionState& window) const {
  const auto host = link_.hostID();
  return host && window.hostID() == *host;
}

bool ChatTerminals::holds(const TerminalSessionState& window) const {
  return std::ranges::any_of(windows_.get(),
                             [&](const auto& held) { return held.get() == &window; });
}

std::shared_ptr<TerminalSessionState> ChatTerminals::open(
    const std::string& label, const std::optional<std::string>& command) {
  const auto host = link_.hostID();
  if (!link_.ready() || !host) {
    if (link_.showOffline) link_.showOffline();
    return nullptr;
  }
  if (!supportsWindows_) {
    const auto& windows = windows_.get();
    const auto found = std::find_if(windows.rbegin(), windows.rend(),
                                    [&](const auto& w) { return w->hostID() == *host; });
    if (found != windows.rend()) {
      const std::shared_ptr<TerminalSessionState> reused = *found;
      if (command) run(*command, *reused);
      return reused;
    }
  }
  std::vector<int> numbers;
  for (const auto& window : windows_.get()) numbers.push_back(window->number());
  auto window = std::make_shared<TerminalSessionState>(nextTerminalWindowNumber(numbers), *host,
                                                       label, link_.project(), loop_.wallNow());
  windows_.modify([&](auto& windows) { windows.push_back(window); });
  link_.send(terminalPacket("shellOpen", *window));
  if (command) run(*command, *window);
  return window;
}

void ChatTerminals::run(const std::string& command, TerminalSessionState& window) {
  // The window's own limits come first: a dropped command leaves no history.
  if (!isActive(window) || !link_.ready() || !holds(window)) return;
  const auto entry = window.submit(command, loop_.wallNow());
  if (!entry) return;
  ChatPacket exec = terminalPacket("shellExec", window);
  exec.request = entry->id;
  exec.text = entry->command;
  link_.send(exec);
}

void ChatTerminals::interrupt(TerminalSessionState& window) {
  if (!link_.ready() || !isActive(window)) return;
  window.interrupt();
  link_.send(terminalPacket("shellReset", window));
}

void ChatTerminals::bringToFront(const TerminalSessionState& window) {
  const auto& windows = windows_.get();
  if (!windows.empty() && windows.back().get() == &window) return;
  const auto found =
      std::ranges::find_if(windows, [&](const auto& held) { return held.get() == &window; });
  if (found == windows.end()) return;
  std::vector<std::shared_ptr<TerminalSessionState>> reordered = windows;
  auto moved = reordered.begin() + (found - windows.begin());
  std::rotate(moved, moved + 1, reordered.end());
  windows_.set(std::move(reordered));
}

void ChatTerminals::close(const TerminalSessionState& window) {
  if (!holds(window)) return;
  // Kept alive until its close is sent: the list may hold the last reference.
  std::shared_ptr<TerminalSessionState> closing;
  windows_.modify([&](auto& windows) {
    std::erase_if(windows, [&](const auto& held) {
      if (held.get() != &window) return false;
      closing = held;
      return true;
    });
  });
  std::set<Uuid>& pending = pendingCloses_[closing->hostID()];
  pending.insert(closing->id());
  if (!link_.ready() || !isActive(*closing)) return;
  link_.send(ChatPacket{.kind = "shellClose", .terminalID = closing->id()});
  if (!supportsWindows_) pending.erase(closing->id());
}

void ChatTerminals::closeAll(const std::string& hostID) {
  const std::vector<std::shared_ptr<TerminalSessionState>> windows = windows_.get();
  for (const auto& window : windows) {
    if (window->hostID() == hostID) close(*window);
  }
}

std::shared_ptr<TerminalSessionState> ChatTerminals::windowForPacket(
    const ChatPacket& packet) const {
  const auto host = link_.hostID();
  if (!host) return nullptr;
  const auto& windows = windows_.get();
  if (!packet.terminalID && supportsWindows_) return nullptr;
  const auto found = std::ranges::find_if(windows, [&](const auto& window) {
    return window->hostID() == *host && (!packet.terminalID || window->id() == *packet.terminalID);
  });
  return found == windows.end() ? nullptr : *found;
}

std::vector<Uuid> ChatTerminals::windowIDs(const std::string& hostID) const {
  std::vector<Uuid> ids;
  for (const auto& window : windows_.get()) {
    if (window->hostID() == hostID) ids.push_back(window->id());
  }
  return ids;
}

// --- Closes owed to a computer --------------------------------------------------------

void ChatTerminals::holdClose(const std::string& hostID, const Uuid& window) {
  pendingCloses_[hostID].insert(window);
}

void ChatTerminals::sendClose(const Uuid& window) {
  ChatPacket close{.kind = "shellClose"};
  close.terminalID = window;
  link_.send(close);
}

void ChatTerminals::sendClosesOnOpen(const std::string& hostID) {
  if (const auto closes = pendingCloses_.extract(hostID)) {
    for (const Uuid& window : closes.mapped()) sendClose(window);
  }
}

void ChatTerminals::resendClosesAfterCatalog(const std::string& hostID) {
  const auto closes = pendingCloses_.find(hostID);
  if (closes == pendingCloses_.end()) return;
  // A copy: the host's entry may go below.
  for (const Uuid& window : std::set<Uuid>(closes->second)) sendClose(window);
  // A computer without terminal windows never confirms a close.
  if (!supportsWindows_) pendingCloses_.erase(hostID);
}

// --- The host's reports ----------------------------------------------------------------

void ChatTerminals::onShellClosed(const ChatPacket& packet) {
  const auto host = link_.hostID();
  if (!packet.terminalID || !host) return;
  if (const auto pending = pendingCloses_.find(*host); pending != pendingCloses_.end()) {
    pending->second.erase(*packet.terminalID);
  }
}

void ChatTerminals::onShellState(const ChatPacket& packet) {
  const auto window = windowForPacket(packet);
  if (!window) return;
  window->applyState(packet.cwd.value_or(""), packet.text.value_or(""), packet.exitCode,
                     packet.request, loop_.wallNow());
}

void ChatTerminals::onShellOutput(const ChatPacket& packet) {
  if (packet.terminalID) link_.acknowledge(packet.request);
  const auto window = windowForPacket(packet);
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
