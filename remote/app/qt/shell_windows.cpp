#include "remote/app/qt/shell_windows.h"

#include <QPointer>
#include <algorithm>

#include "core/protocol/computer_wording.h"
#include "remote/app/qt/chat_window.h"
#include "remote/app/qt/remote_bridge.h"
#include "remote/app/qt/shell_window.h"
#include "remote/app/remote_program.h"
#include "remote/app/shell_window_actions.h"

namespace hx {

namespace {

// The label a new window carries until the computer names itself.
std::string chosenComputerName(const RemoteSnapshot& snapshot) {
  const auto& chosen = snapshot.chat.computerID;
  const auto row = std::ranges::find_if(
      snapshot.computers, [&](const ComputerRow& r) { return chosen && r.id == *chosen; });
  return row == snapshot.computers.end() ? std::string(ComputerWording::fallbackName) : row->name;
}

}  // namespace

ShellWindows::ShellWindows(RemoteBridge& bridge, ChatWindow& chat)
    : QObject(&chat), bridge_(bridge), chat_(chat) {
  chat.onOpenTerminal = [this] { open(); };
  bridge.listen([self = QPointer<ShellWindows>(this)](const RemoteSnapshot& snapshot) {
    if (self) self->present(snapshot);
  });
  if (bridge.current()) present(*bridge.current());
}

void ShellWindows::open() {
  const std::string label = chosenComputerName(bridge_.current().value_or(RemoteSnapshot{}));
  bridge_.post(
      [label](RemoteProgram& program) { ShellWindowActions::open(program.chat(), label); });
}

std::vector<ShellWindow*> ShellWindows::windows() const {
  std::vector<ShellWindow*> out;
  for (const Uuid& id : order_) out.push_back(windows_.at(id));
  return out;
}

ShellWindow* ShellWindows::make(const Uuid& id) {
  auto* window = new ShellWindow(&chat_);
  const auto toChat = [this, id](auto action) {
    bridge_.post([id, action](RemoteProgram& program) { action(program.chat(), id); });
  };
  window->onRun = [toChat](const std::string& command) {
    toChat([command](ProjectChatClient& chat, const Uuid& w) {
      ShellWindowActions::run(chat, w, command);
    });
  };
  window->onStepHistory = [toChat](bool older) {
    toChat([older](ProjectChatClient& chat, const Uuid& w) {
      ShellWindowActions::stepHistory(chat, w, older);
    });
  };
  window->onInterrupt = [toChat] { toChat(&ShellWindowActions::interrupt); };
  window->onActivated = [toChat] { toChat(&ShellWindowActions::bringToFront); };
  window->onClosed = [toChat] { toChat(&ShellWindowActions::close); };
  return window;
}

void ShellWindows::present(const RemoteSnapshot& snapshot) {
  const std::vector<ShellWindowState>& shells = snapshot.chat.shells;
  // Windows the chat no longer lists go, whoever closed them.
  for (auto it = windows_.begin(); it != windows_.end();) {
    const Uuid& id = it->first;
    if (std::ranges::find(shells, id, &ShellWindowState::id) != shells.end()) {
      ++it;
      continue;
    }
    it->second->onClosed = nullptr;
    it->second->deleteLater();
    it = windows_.erase(it);
  }
  order_.clear();
  for (const ShellWindowState& shell : shells) {
    order_.push_back(shell.id);
    auto found = windows_.find(shell.id);
    if (found == windows_.end()) {
      ShellWindow* window = make(shell.id);
      found = windows_.emplace(shell.id, window).first;
      window->present(shell);
      window->show();
      continue;
    }
    found->second->present(shell);
  }
}

}  // namespace hx
